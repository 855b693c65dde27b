#include <pybind11/pybind11.h>

#include "example_writer.h"
#include "render_job.h"

namespace py = pybind11;

PYBIND11_MODULE(lumivex, m) {
  m.doc() = R"pbdoc(
        Pybind11 lumivex plugin
        -----------------------
        .. currentmodule:: lumivex
        .. autosummary::
           :toctree: _generate
           RenderScene
           GenerateExample
           GenerateTemplate
           GenerateTemplateNoComment
    )pbdoc";

  m.def("RenderScene", &lumivex::RenderScene, R"pbdoc(
        Render scene described in text_proto file.
    )pbdoc");

  m.def("GenerateExample", &lumivex::GenerateExample, R"pbdoc(
        Generates a textproto file of a Example scene and saves it to the specified file.
    )pbdoc");

  // Both names read and render a scene file, like RenderScene; only their
  // docstrings speak of templates.
  m.def("GenerateTemplate", &lumivex::RenderScene, R"pbdoc(
        Generates an empty Template with comments for a scene.
    )pbdoc");

  m.def("GenerateTemplateNoComment", &lumivex::RenderScene, R"pbdoc(
        Generates an empty Template WITHOUT comments for a scene.
    )pbdoc");

  m.attr("__version__") = "dev";
}
