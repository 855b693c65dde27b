/*
 * Binds the renderer to Python as the extension module _core and manages the interpreter lock
 * around its long C++ calls. The functions that render from a path, and GenerateExample, run one
 * at a time under job_mutex, while Scene objects keep a loaded scene and take overrides for each
 * render. Where the interpreter lock is let go, arguments have already become C++ values, and
 * results become Python objects only once it is held again. Mappings travel to and from a scene as
 * JSON text.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "example_writer.h"
#include "loaded_scene.h"
#include "png_output.h"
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
  // The first attempt must not block. This thread still holds the interpreter lock, and a
  // RenderToArray call that owns job_mutex needs that lock for its signal check, so waiting here
  // would leave both stuck.
  std::unique_lock<std::mutex> lock(job_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Leaving this block takes the interpreter lock back while job_mutex is held. That cannot
    // deadlock with the other jobs, since none of them blocks on job_mutex while holding the
    // interpreter lock.
    py::gil_scoped_release release;
    lock.lock();
  }
  job(path);
}

// Runs the interpreter's signal handlers. True when one raised, as the default
// SIGINT handler does; its exception stays pending for the caller to raise.
bool signal_handler_raised() {
  // The renderer calls this with the interpreter lock released, so it is taken for the check.
  // Python runs signal handlers on its main thread only; on another thread the check returns 0 and
  // the render goes on. A raised exception is pending for the thread that ran the check, so that
  // must be the thread that later throws error_already_set.
  py::gil_scoped_acquire acquire;
  return PyErr_CheckSignals() != 0;
}

// The array takes the frame's bytes over instead of copying them.
py::array_t<std::uint8_t> frame_array(lumivex::Image& frame) {
  std::unique_ptr<lumivex::Image::Pixels> pixels = std::move(frame.pixels);
  const py::ssize_t width = frame.width;
  const py::ssize_t height = frame.height;
  // The unique_ptr stays the owner until the capsule exists, so the pixels are freed if making the
  // capsule throws. From release() on, the capsule alone deletes them, when the last array that
  // refers to it goes.
  const py::capsule owner(pixels.get(),
                          [](void* bytes) { delete static_cast<lumivex::Image::Pixels*>(bytes); });
  lumivex::Image::Pixels* const bytes = pixels.release();
  // Strides are in bytes, with rows packed: a frame 4 wide and 2 high has shape (2, 4, 3) and
  // strides (12, 3, 1). Passing owner as the base is what stops pybind11 from copying the data.
  return py::array_t<std::uint8_t>({height, width, py::ssize_t{3}},
                                   {3 * width, py::ssize_t{3}, py::ssize_t{1}}, bytes->data(),
                                   owner);
}

py::array_t<std::uint8_t> render_to_array(const char* path) {
  // Declared outside the try block so that the frame outlives the released section: the numpy
  // array may only be made with the interpreter lock held.
  std::optional<lumivex::Image> frame;
  try {
    // Released before waiting for job_mutex, so that the job that owns it can take the interpreter
    // lock. Destruction runs in reverse: job_mutex is unlocked first, then the interpreter lock is
    // taken back, also when an exception passes through.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(job_mutex);
    frame.emplace(lumivex::RenderSceneToImage(path, signal_handler_raised));
  } catch (const lumivex::RenderInterrupted&) {
    // Unwinding has taken the interpreter lock back by now, which error_already_set needs to pick
    // up the exception the signal handler left pending.
    throw py::error_already_set();
  }
  return frame_array(*frame);
}

// A path as str, bytes or os.PathLike, in the file system's encoding.
std::string path_bytes(const py::object& path) {
  // fsencode raises TypeError for other types. The bytes it returns are copied unchanged into the
  // string, so names that are not valid UTF-8 survive.
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// A point as a sequence of three numbers, or a mapping with x, y and z, as
// the mapping the JSON parser reads.
py::object point_mapping(const py::handle& point) {
  // A mapping goes on as it is; whether x, y and z are present is left to the JSON parser.
  if (py::isinstance<py::dict>(point) || py::hasattr(point, "keys"))
    return py::reinterpret_borrow<py::object>(point);
  const py::sequence xyz = py::reinterpret_borrow<py::sequence>(point);
  // A string is a sequence too, so without its own test "abc" would pass as a point of three
  // items.
  if (py::isinstance<py::str>(point) || xyz.size() != 3)
    throw py::value_error(
        "A camera point is a sequence of three numbers or a mapping with x, y "
        "and z, not " +
        py::repr(point).cast<std::string>());
  py::dict mapping;
  mapping["x"] = xyz[0];
  mapping["y"] = xyz[1];
  mapping["z"] = xyz[2];
  return std::move(mapping);
}

// Raises TypeError for values json cannot write, such as a numpy array or a numpy float32; a numpy
// float64 passes, being a Python float as well.
std::string json_text(const py::handle& mapping) {
  return py::module_::import("json").attr("dumps")(mapping).cast<std::string>();
}

// Needs the interpreter lock, so callers run it before they release it. An argument left as None
// sets no override, and sizes are passed on unchecked.
lumivex::RenderOverrides overrides_of(const py::object& camera, std::optional<int> width,
                                      std::optional<int> height, std::optional<int> antialiasing) {
  lumivex::RenderOverrides overrides;
  if (!camera.is_none()) {
    // Converted points go into a new dict, so the caller's camera mapping is never changed. Keys
    // other than the three points are copied as they are, for camera_from_json to judge.
    py::dict fields;
    for (const auto item : py::reinterpret_borrow<py::dict>(py::dict(camera))) {
      const std::string key = py::str(item.first);
      const bool point = key == "position" || key == "look_at" || key == "up";
      fields[item.first] =
          point ? point_mapping(item.second) : py::reinterpret_borrow<py::object>(item.second);
    }
    overrides.camera = lumivex::LoadedScene::camera_from_json(json_text(fields));
  }
  overrides.width = width;
  overrides.height = height;
  overrides.antialiasing = antialiasing;
  return overrides;
}

// Takes no job_mutex, so several threads can be inside scene.render at once, even on the same
// scene. LoadedScene::render has to allow for that.
py::array_t<std::uint8_t> render_scene(const lumivex::LoadedScene& scene, const py::object& camera,
                                       std::optional<int> width, std::optional<int> height,
                                       std::optional<int> antialiasing, bool progress) {
  const lumivex::RenderOverrides overrides = overrides_of(camera, width, height, antialiasing);
  std::optional<lumivex::Image> frame;
  try {
    py::gil_scoped_release release;
    frame.emplace(scene.render(overrides, progress, signal_handler_raised));
  } catch (const lumivex::RenderInterrupted&) {
    throw py::error_already_set();
  }
  return frame_array(*frame);
}

// No signal check is handed over, so a Ctrl-C during the passes takes effect only after they are
// done and control is back in Python.
py::dict render_passes(const lumivex::LoadedScene& scene, const py::object& camera,
                       std::optional<int> width, std::optional<int> height) {
  const lumivex::RenderOverrides overrides = overrides_of(camera, width, height, std::nullopt);
  lumivex::RenderPasses passes;
  {
    py::gil_scoped_release release;
    passes = scene.render_passes(overrides);
  }
  const py::ssize_t w = passes.width;
  const py::ssize_t h = passes.height;
  py::dict arrays;
  // Without a base object these constructors copy, so the arrays stay valid after passes is
  // destroyed. Rows are packed: with w = 4, the depth at row 1, column 2 is element 6, and its
  // normal starts at element 18.
  arrays["depth"] = py::array_t<float>({h, w}, passes.depth.data());
  arrays["normal"] = py::array_t<float>({h, w, py::ssize_t{3}}, passes.normal.data());
  arrays["shape"] = py::array_t<std::int32_t>({h, w}, passes.shape.data());
  return arrays;
}

// The order, text first and then files, is what scene_from_state reads back. OBJ contents go out
// as bytes, since they need not be valid UTF-8.
py::tuple scene_state(const lumivex::LoadedScene& scene) {
  py::dict files;
  for (const auto& file : scene.obj_files()) files[py::str(file.first)] = py::bytes(*file.second);
  return py::make_tuple(scene.to_text(), files);
}

std::unique_ptr<lumivex::LoadedScene> scene_from_state(const py::tuple& state) {
  if (state.size() != 2) throw py::value_error("A scene's state is its text and its OBJ files");
  lumivex::LoadedScene::ObjFiles files;
  for (const auto item : state[1].cast<py::dict>())
    files[item.first.cast<std::string>()] =
        std::make_shared<const std::string>(item.second.cast<std::string>());
  const std::string text = state[0].cast<std::string>();
  // Everything read from the state tuple is in C++ strings by now, so building the scene touches
  // no Python object.
  py::gil_scoped_release release;
  return lumivex::LoadedScene::from_state(text, files);
}

// Worked out once per scene object, and kept with it.
py::object content_key(const py::object& self) {
  // This is the instance's own dict, which exists because the class is bound with dynamic_attr, so
  // storing into it keeps the key. The key is right only while the scene's text and files stay
  // unchanged. Pickling leaves it out, and a restored scene works it out anew.
  const py::dict attributes = self.attr("__dict__");
  if (attributes.contains("_content_key")) return attributes["_content_key"];
  const auto& scene = self.cast<const lumivex::LoadedScene&>();
  const py::object digest = py::module_::import("hashlib").attr("sha256")();
  // Each part goes in after its length, so that no two states run together.
  const auto add = [&digest](const std::string& part) {
    // Parts "ab" and "c" are hashed as "2:ab1:c", parts "a" and "bc" as "1:a2:bc"; without the
    // lengths both would be "abc".
    digest.attr("update")(py::bytes(std::to_string(part.size()) + ":"));
    // The view hands over the bytes without copying a large OBJ file. It is valid only while part
    // lives, which covers this call.
    digest.attr("update")(
        py::memoryview::from_memory(part.data(), static_cast<py::ssize_t>(part.size())));
  };
  add(scene.to_text());
  // The digest follows the order in which obj_files() lists the files, so equal scenes must list
  // them alike to get equal keys.
  for (const auto& file : scene.obj_files()) {
    add(file.first);
    add(*file.second);
  }
  attributes["_content_key"] = digest.attr("hexdigest")();
  return attributes["_content_key"];
}

// Loads without the interpreter lock: reading and building a large mesh
// takes a while.
template <typename Load>
std::unique_ptr<lumivex::LoadedScene> load_released(Load load) {
  // load must not touch Python objects. The callers' lambdas refer to strings in the calling
  // frame, which outlive this call. If load throws, the interpreter lock is taken back before
  // pybind11 turns the exception into a Python one.
  py::gil_scoped_release release;
  return load();
}

void write_png_array(const py::object& path, const py::array& picture) {
  const std::string file = path_bytes(path);
  // Tested before ensure, which may convert: a bool array casts safely to uint8 and would
  // otherwise be written as values 0 and 1.
  if (!picture.dtype().is(py::dtype::of<std::uint8_t>()))
    throw py::type_error("A picture is an array of uint8, not of " +
                         py::str(picture.dtype()).cast<std::string>());
  // The number of axes is tested first, because shape(2) throws an index error on an array with
  // fewer than three.
  if (picture.ndim() != 3 || picture.shape(2) != 3)
    throw py::value_error("A picture is an array of shape (height, width, 3)");
  // Slices, flipped views and column-major arrays are copied into packed rows, the layout handed
  // to write_png; an array already packed is used without a copy.
  const auto contiguous = py::array_t<std::uint8_t, py::array::c_style>::ensure(picture);
  const int height = static_cast<int>(contiguous.shape(0));
  const int width = static_cast<int>(contiguous.shape(1));
  // Declared after contiguous, so it is destroyed first: the interpreter lock is back before the
  // array's reference is dropped. Until then that reference keeps the pixels alive for write_png.
  py::gil_scoped_release release;
  lumivex::write_png(file, contiguous.data(), width, height, 3);
}

}  // namespace

// The name _core must match that of the built extension, since Python looks up the module's init
// function by it.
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

  // The job is a template argument, so each instantiation is a plain function of one path that
  // pybind11 can bind directly. A new job run this way needs the signature void(const char*).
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

  m.def("write_png", &write_png_array, py::arg("path"), py::arg("picture"), R"pbdoc(
        Write a picture as the renderer writes its PNG files.

        picture is a uint8 array of shape (height, width, 3), row 0 at the
        top. The file is replaced atomically: it holds the old picture or the
        new one, never a part. Errors raise RuntimeError.
    )pbdoc");

  // No constructor is bound, so scenes come from the static functions or from unpickling. These
  // return unique_ptr, pybind11's default holder, so the Python object takes over ownership.
  // dynamic_attr is required by content_key, which stores its result on the instance.
  py::class_<lumivex::LoadedScene>(m, "Scene", py::dynamic_attr(), R"pbdoc(
        A scene loaded once and rendered many times.

        Construct one with Scene.from_file, Scene.from_text or
        Scene.from_dict: each reads the scene and its OBJ files at once, and
        raises RuntimeError naming the file and line, or the field, of the
        first error. The hierarchy is built at the first render and kept for
        every later one. Renders use the scene's own ambient_light (0.05 when
        it gives none), write no file and print nothing unless asked.
        Scenes pickle as their text and the bytes of their OBJ files.
    )pbdoc")
      .def_static(
          "from_file",
          [](const py::object& path) {
            // Calls into Python's os module, so it has to run before load_released lets the
            // interpreter lock go.
            const std::string file = path_bytes(path);
            return load_released([&] { return lumivex::LoadedScene::from_file(file); });
          },
          py::arg("path"), R"pbdoc(
        Read the scene file at path (str, bytes or os.PathLike).

        OBJ file names inside the scene are relative to the current directory.
    )pbdoc")
      .def_static(
          "from_text",
          [](const std::string& text) {
            return load_released([&] { return lumivex::LoadedScene::from_text(text); });
          },
          py::arg("text"), R"pbdoc(
        Read a scene written in the text format.
    )pbdoc")
      .def_static(
          "from_dict",
          [](const py::object& mapping) {
            // Serialising walks Python objects and needs the interpreter lock; the load afterwards
            // works on the finished JSON string alone.
            const std::string json = json_text(mapping);
            return load_released([&] { return lumivex::LoadedScene::from_json(json); });
          },
          py::arg("mapping"), R"pbdoc(
        Read a scene from a mapping that mirrors the text format.

        Field names are those of the text format, enum values their names,
        nested messages mappings and repeated fields lists. Every required
        field must be given; errors name the field's path, as in obj[2].
    )pbdoc")
      .def("render", &render_scene, py::arg("camera") = py::none(), py::arg("width") = py::none(),
           py::arg("height") = py::none(), py::arg("antialiasing") = py::none(),
           py::arg("progress") = false, R"pbdoc(
        Render the scene and return the picture.

        The picture is a numpy array of uint8 of shape (height, width, 3),
        row 0 at the top. camera (a mapping with position, look_at, up and
        fov; points as three numbers or mappings with x, y and z), width,
        height and antialiasing replace the scene's own values for this
        render only. progress prints the progress bar. Ctrl-C stops the
        render and raises KeyboardInterrupt.
    )pbdoc")
      .def("render_passes", &render_passes, py::arg("camera") = py::none(),
           py::arg("width") = py::none(), py::arg("height") = py::none(), R"pbdoc(
        For the camera ray through each pixel centre, what it meets first.

        Returns a dict of numpy arrays, row 0 at the top: "depth", float32
        (height, width), the distance along the ray, inf where nothing is hit;
        "normal", float32 (height, width, 3), the normal shading takes, zero
        where nothing is hit; "shape", int32 (height, width), the shape's
        index in the scene's shape list, -1 for the floor and -2 for nothing.
        The arguments are those of render.
    )pbdoc")
      .def_property_readonly("width", &lumivex::LoadedScene::width,
                             "The scene's picture width in pixels.")
      .def_property_readonly("height", &lumivex::LoadedScene::height,
                             "The scene's picture height in pixels.")
      .def_property_readonly("shape_count", &lumivex::LoadedScene::shape_count,
                             "The shapes the renderer lists: spheres, triangles, rectangles and "
                             "the meshes' triangles and rectangles, the floor not.")
      .def_property_readonly(
          "bounds",
          [](const lumivex::LoadedScene& scene) {
            const std::array<lumivex::Vec3f, 2> corners = scene.bounds();
            const auto point = [](const lumivex::Vec3f& p) {
              return py::make_tuple(p.x(), p.y(), p.z());
            };
            return py::make_tuple(point(corners[0]), point(corners[1]));
          },
          "The min and max (x, y, z) corners of every shape; zeros without shapes.")
      .def("to_text", &lumivex::LoadedScene::to_text, R"pbdoc(
        The scene in the text format, which renders as this scene does.
    )pbdoc")
      .def(
          "to_dict",
          [](const lumivex::LoadedScene& scene) {
            // Parsing the JSON text gives plain dicts, lists, strings and numbers, independent of
            // the scene: changing them does not change it.
            return py::module_::import("json").attr("loads")(scene.to_json());
          },
          R"pbdoc(
        The scene as the mapping Scene.from_dict reads: the text format's
        field names, enum values by name, nested messages as dicts and
        repeated fields as lists; fields the scene leaves out are absent.
    )pbdoc")
      .def_property_readonly("content_key", &content_key, R"pbdoc(
        A hex digest of the scene's text and OBJ files' bytes: scenes with
        the same key render the same pictures.
    )pbdoc")
      .def(py::pickle(&scene_state, &scene_from_state));

  m.attr("__version__") = "dev";
}
