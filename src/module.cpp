#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "example_writer.h"
#include "render_job.h"

namespace py = pybind11;

namespace {

// Jobs share the process-wide ambient level, so two must never overlap.
// RenderToArray lets go of the interpreter lock while it renders, so that
// lock alone no longer keeps them apart.
std::mutex job_mutex;

// For the functions that hold the interpreter lock for the whole call. When a
// RenderToArray call is under way they wait for it with the interpreter lock
// released, since that call takes it to look for Ctrl-C.
template <void (*job)(const char*)>
void run_holding_interpreter_lock(const char* path) {
  std::unique_lock<std::mutex> lock(job_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    py::gil_scoped_release release;
    lock.lock();
  }
  job(path);
}

// Runs the interpreter's signal handlers. True when one raised, as the default
// SIGINT handler does; its exception stays pending for the caller to raise.
bool signal_handler_raised() {
  py::gil_scoped_acquire acquire;
  return PyErr_CheckSignals() != 0;
}

py::array_t<std::uint8_t> render_to_array(const char* path) {
  std::unique_ptr<lumivex::Image::Pixels> pixels;
  py::ssize_t width = 0;
  py::ssize_t height = 0;
  try {
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(job_mutex);
    lumivex::Image frame = lumivex::RenderSceneToImage(path, signal_handler_raised);
    pixels = std::move(frame.pixels);
    width = frame.width;
    height = frame.height;
  } catch (const lumivex::RenderInterrupted&) {
    throw py::error_already_set();
  }
  // The array takes the frame's bytes over instead of copying them.
  const py::capsule owner(pixels.get(),
                          [](void* bytes) { delete static_cast<lumivex::Image::Pixels*>(bytes); });
  lumivex::Image::Pixels* const bytes = pixels.release();
  return py::array_t<std::uint8_t>({height, width, py::ssize_t{3}},
                                   {3 * width, py::ssize_t{3}, py::ssize_t{1}}, bytes->data(),
                                   owner);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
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

  m.def("RenderScene", &run_holding_interpreter_lock<lumivex::RenderScene>, R"pbdoc(
        Render scene described in text_proto file.
    )pbdoc");

  m.def("GenerateExample", &run_holding_interpreter_lock<lumivex::GenerateExample>, R"pbdoc(
        Generates a textproto file of a Example scene and saves it to the specified file.
    )pbdoc");

  // Both names read and render a scene file, like RenderScene; only their
  // docstrings speak of templates.
  m.def("GenerateTemplate", &run_holding_interpreter_lock<lumivex::RenderScene>, R"pbdoc(
        Generates an empty Template with comments for a scene.
    )pbdoc");

  m.def("GenerateTemplateNoComment", &run_holding_interpreter_lock<lumivex::RenderScene>, R"pbdoc(
        Generates an empty Template WITHOUT comments for a scene.
    )pbdoc");

  m.def("RenderToArray", &render_to_array, R"pbdoc(
        Render scene described in text_proto file and return the picture.

        The scene renders and saves as with RenderScene. The picture comes back
        as a numpy array of uint8 of shape (height, width, 3), row 0 at the top.
        Ctrl-C stops the render and raises KeyboardInterrupt.
    )pbdoc");

  m.attr("__version__") = "dev";
}
