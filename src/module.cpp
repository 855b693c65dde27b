#include <pybind11/pybind11.h>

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

  m.attr("__version__") = "dev";
}
