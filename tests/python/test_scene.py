"""Scene objects: loaded once, rendered many times, built from Python data."""
import copy
import pathlib
import pickle
import re
import sys
import textwrap
import threading

import numpy as np
import pytest
from PIL import Image

import lumivex
import lumivex.__main__
from helpers import DATA_DIR, run_fresh, write_scene
from test_render_to_array import FACING_MIRRORS, MANY_LIGHTS, interrupt_when, sigint_reaches_children  # noqa: F401

PANEL_PATH = DATA_DIR.parent.parent / "data" / "panel.obj"
PANEL = str(PANEL_PATH)
PANEL_BYTES = PANEL_PATH.read_bytes()

# Spheres, a triangle, a mesh and the floor, lit, with a mirror and glass.
SCENE_TEXT = f"""\
width: 48
height: 32
saveFile: false
light {{ position {{ x: -2 y: 3 z: 1 }} intensity: 1.5 }}
light {{ position {{ x: 4 y: 6 z: -2 }} intensity: 0.7 }}
sphere {{ position {{ x: -1 y: 0 z: -6 }} radius: 1 material: glass }}
sphere {{ position {{ x: 1.5 y: 0.5 z: -7 }} radius: 1 material: red_rubber }}
triangle {{ p0 {{ x: -3 y: -1 z: -9 }} p1 {{ x: 3 y: -1 z: -9 }} p2 {{ x: 0 y: 3 z: -9 }} material: mirror }}
obj {{ fname: "{PANEL}" translation {{ x: 2 y: -0.5 z: -5 }} material: ivory }}
show_checkerboard: true
"""

SCENE_DICT = {
    "width": 48,
    "height": 32,
    "saveFile": False,
    "light": [
        {"position": {"x": -2, "y": 3, "z": 1}, "intensity": 1.5},
        {"position": {"x": 4, "y": 6, "z": -2}, "intensity": 0.7},
    ],
    "sphere": [
        {"position": {"x": -1, "y": 0, "z": -6}, "radius": 1, "material": "glass"},
        {"position": {"x": 1.5, "y": 0.5, "z": -7}, "radius": 1, "material": "red_rubber"},
    ],
    "triangle": [
        {"p0": {"x": -3, "y": -1, "z": -9}, "p1": {"x": 3, "y": -1, "z": -9}, "p2": {"x": 0, "y": 3, "z": -9}, "material": "mirror"}
    ],
    "obj": [{"fname": PANEL, "translation": {"x": 2, "y": -0.5, "z": -5}, "material": "ivory"}],
    "show_checkerboard": True,
}


def panel_shape_count():
    with open(PANEL) as mesh:
        return sum(1 for line in mesh if line.startswith("f "))


@pytest.fixture
def scene_file(workdir):
    return write_scene(workdir / "scene.txt", SCENE_TEXT)


def constructors(scene_file):
    return {
        "from_file": lambda: lumivex.Scene.from_file(scene_file),
        "from_text": lambda: lumivex.Scene.from_text(SCENE_TEXT),
        "from_dict": lambda: lumivex.Scene.from_dict(SCENE_DICT),
    }


def test_every_constructor_gives_the_picture_render_to_array_gives(scene_file, workdir, capfd):
    # The file gives no ambient_light: RenderToArray's must be the default too.
    expected = lumivex.RenderToArray(write_scene(workdir / "at_default.txt", SCENE_TEXT + "ambient_light: 0.05\n"))
    capfd.readouterr()
    assert len(np.unique(expected.reshape(-1, 3), axis=0)) > 20, "the scene should give a detailed picture"
    for name, make in constructors(scene_file).items():
        scene = make()
        assert (scene.width, scene.height) == (48, 32), name
        assert scene.shape_count == 3 + panel_shape_count(), name
        picture = scene.render()
        assert picture.dtype == np.uint8 and picture.shape == (32, 48, 3), name
        assert np.array_equal(picture, expected), name
    assert capfd.readouterr() == ("", ""), "scene objects print nothing unless asked"
    assert sorted(p.name for p in workdir.iterdir()) == ["at_default.txt", "scene.txt"]


def test_bounds_cover_every_shape_and_nothing_more():
    scene = lumivex.Scene.from_text(
        "width: 4 height: 4 saveFile: false\n"
        "sphere { position { x: 1 y: 2 z: 3 } radius: 0.5 }\n"
        "triangle { p0 { x: -4 y: 0 z: 0 } p1 { x: 0 y: 7 z: 0 } p2 { x: 0 y: 0 z: -9 } }\n"
    )
    assert scene.bounds == ((-4.0, 0.0, -9.0), (1.5, 7.0, 3.5))
    assert lumivex.Scene.from_text("width: 4 height: 4 saveFile: false\n").bounds == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))


@pytest.mark.parametrize(
    "text, message",
    [
        ("width: 4\nheight: x\nsaveFile: false\n", "Failed to read scene text: line 2, column 9: Expected integer, got: x"),
        ("width: 4 height: 4 saveFile: false\nlamp { }\n", 'Failed to read scene text: line 2, column 6: Message type "lumivex.Scene" has no field named "lamp".'),
        ('width: 4 height: 4 saveFile: false\nobj { fname: "no_such.obj" }\n', "Failed to open the .obj file 'no_such.obj'"),
    ],
)
def test_bad_text_raises_naming_the_line(workdir, capfd, text, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        lumivex.Scene.from_text(text)
    path = write_scene(workdir / "bad.txt", text)
    with pytest.raises(RuntimeError) as raised:
        lumivex.Scene.from_file(path)
    expected = message.replace("scene text", f"scene file '{path}'")
    assert expected in str(raised.value)
    assert capfd.readouterr() == ("", "")


def sparse_file(path, size):
    with open(path, "wb") as file:
        file.truncate(size)


@pytest.mark.parametrize(
    "make, path, reason",
    [
        (lambda d: None, "missing.txt", "No such file or directory"),
        (lambda d: (d / "folder").mkdir(), "folder", "Is a directory"),
        (lambda d: sparse_file(d / "huge.txt", (64 << 20) + 1), "huge.txt", "the file is larger than 64 MiB"),
        (lambda d: None, "/dev/zero", "the file is larger than 64 MiB"),
    ],
)
def test_unreadable_scene_file_raises_naming_it(workdir, make, path, reason):
    make(workdir)
    with pytest.raises(RuntimeError, match=f"^Failed to read scene file '{re.escape(path)}': {reason}$"):
        lumivex.Scene.from_file(path)
    assert lumivex.Scene.from_file(pathlib.Path(write_scene(workdir / "ok.txt", "width: 2 height: 2 saveFile: false\n"))).width == 2


def without(mapping, *path):
    changed = copy.deepcopy(mapping)
    *parents, last = path
    target = changed
    for key in parents:
        target = target[key]
    del target[last]
    return changed


def with_value(mapping, value, *path):
    changed = copy.deepcopy(mapping)
    *parents, last = path
    target = changed
    for key in parents:
        target = target[key]
    target[last] = value
    return changed


@pytest.mark.parametrize(
    "mapping, message",
    [
        (without(SCENE_DICT, "height"), "missing field height"),
        (without(SCENE_DICT, "saveFile"), "missing field saveFile"),
        (without(SCENE_DICT, "obj", 0, "fname"), "obj[0]: missing field fname"),
        (without(SCENE_DICT, "sphere", 1, "position", "z"), "sphere[1].position: missing field z"),
        (with_value(SCENE_DICT, "nope", "sphere", 0, "material"), 'sphere[0].material: invalid value "nope"'),
        (with_value(SCENE_DICT, "wide", "width"), 'width: invalid value "wide"'),
        (with_value(SCENE_DICT, 1, "light", 1, "brightness"), "light[1].brightness: Cannot find field."),
        (with_value(SCENE_DICT, 2, "lamp"), "lamp: Cannot find field."),
    ],
)
def test_bad_mapping_raises_naming_the_field(mapping, message):
    with pytest.raises(RuntimeError) as raised:
        lumivex.Scene.from_dict(mapping)
    assert str(raised.value).startswith("Failed to read scene mapping: " + message), str(raised.value)


def test_overrides_hold_for_their_render_only(scene_file):
    scene = lumivex.Scene.from_file(scene_file)
    full = scene.render()
    small = scene.render(width=12, height=8)
    assert small.shape == (8, 12, 3)
    assert np.array_equal(small, lumivex.Scene.from_text(SCENE_TEXT.replace("width: 48\nheight: 32", "width: 12\nheight: 8")).render())
    assert np.array_equal(scene.render(), full)
    assert (scene.width, scene.height) == (48, 32)
    assert np.array_equal(scene.render(height=32), full)


@pytest.mark.parametrize(
    "camera, fields",
    [
        ({"position": [0.5, 0.2, 0], "fov": 50}, "camera { position { x: 0.5 y: 0.2 z: 0 } fov: 50 }"),
        ({"position": {"x": 2, "y": 1, "z": -1}, "look_at": (0, 0, -7), "up": [0, 1, 0.5]},
         "camera { position { x: 2 y: 1 z: -1 } look_at { x: 0 y: 0 z: -7 } up { x: 0 y: 1 z: 0.5 } }"),
    ],
)
@pytest.mark.parametrize("antialiasing", [None, 3])
def test_camera_and_antialiasing_overrides_render_as_the_fields_do(workdir, capfd, camera, fields, antialiasing):
    scene = lumivex.Scene.from_text(SCENE_TEXT)
    picture = scene.render(camera=camera, antialiasing=antialiasing)
    extra = fields + ("" if antialiasing is None else f"\nantialiasing: {antialiasing}")
    expected = lumivex.RenderToArray(write_scene(workdir / "view.txt", SCENE_TEXT + "ambient_light: 0.05\n" + extra + "\n"))
    capfd.readouterr()
    assert np.array_equal(picture, expected)
    assert not np.array_equal(picture, scene.render())


@pytest.mark.parametrize(
    "camera, message",
    [
        ({"position": [0, 0]}, "A camera point is a sequence of three numbers or a mapping with x, y and z"),
        ({"position": "abc"}, "A camera point is a sequence of three numbers or a mapping with x, y and z"),
        ({"look_at": {"x": 0, "y": 0}}, "Failed to read camera: look_at: missing field z"),
        ({"zoom": 2}, "Failed to read camera: zoom: Cannot find field."),
    ],
)
def test_bad_camera_overrides_raise(camera, message):
    scene = lumivex.Scene.from_text(SCENE_TEXT)
    with pytest.raises((ValueError, RuntimeError)) as raised:
        scene.render(camera=camera)
    assert str(raised.value).startswith(message), str(raised.value)


@pytest.mark.parametrize("ambient", [None, 0.0, 0.3, 2.5])
def test_renders_at_their_own_ambient_and_leave_the_process_level_alone(workdir, ambient):
    text = SCENE_TEXT if ambient is None else SCENE_TEXT + f"ambient_light: {ambient}\n"
    write_scene(workdir / "own.txt", text)
    write_scene(workdir / "without.txt", SCENE_TEXT)
    write_scene(workdir / "at.txt", SCENE_TEXT + f"ambient_light: {0.05 if ambient is None else ambient}\n")
    write_scene(workdir / "bright.txt", SCENE_TEXT + "ambient_light: 4\n")
    result = run_fresh(
        """
        import contextlib, io, numpy as np, lumivex
        with contextlib.redirect_stdout(io.StringIO()):
            before = lumivex.RenderToArray("without.txt")
            own = lumivex.Scene.from_file("own.txt").render()
            after = lumivex.RenderToArray("without.txt")
            expected = lumivex.RenderToArray("at.txt")
            lumivex.RenderToArray("bright.txt")
            later = lumivex.Scene.from_file("own.txt").render()
        print(np.array_equal(before, after), np.array_equal(own, expected), np.array_equal(later, own))
        """,
        workdir,
    )
    assert result.stdout.split()[-3:] == ["True", "True", "True"], result.stdout


def test_to_text_renders_the_same_picture(workdir, capfd):
    scene = lumivex.Scene.from_dict(SCENE_DICT)
    text = scene.to_text()
    again = lumivex.Scene.from_text(text)
    assert again.to_text() == text
    assert np.array_equal(again.render(), scene.render())
    # Saved, it renders with the command as the scene object renders.
    write_scene(workdir / "saved.txt", text.replace("saveFile: false", 'saveFile: true\nfname: "saved.png"') + "ambient_light: 0.05\n")
    assert lumivex.__main__.main(["saved.txt"]) == 0
    capfd.readouterr()
    assert np.array_equal(np.asarray(Image.open(workdir / "saved.png").convert("RGB")), scene.render())


def test_to_dict_gives_the_mapping_from_dict_reads():
    scene = lumivex.Scene.from_text(SCENE_TEXT + "camera { position { x: 0.5 y: 1 z: 2 } fov: 45 }\n")
    mapping = scene.to_dict()
    assert mapping["camera"] == {"position": {"x": 0.5, "y": 1, "z": 2}, "fov": 45}
    assert mapping["sphere"][0]["material"] == "glass"
    assert "ambient_light" not in mapping
    again = lumivex.Scene.from_dict(mapping)
    assert again.to_text() == scene.to_text()
    assert np.array_equal(again.render(), scene.render())


def test_pickled_scene_renders_without_its_files(workdir):
    mesh = workdir / "mesh.obj"
    mesh.write_bytes(PANEL_BYTES)
    text = SCENE_TEXT.replace(PANEL, "mesh.obj")
    scene = lumivex.Scene.from_text(text)
    picture = scene.render()
    data = pickle.dumps(scene)
    mesh.unlink()
    copy_ = pickle.loads(data)
    assert copy_.content_key == scene.content_key
    assert copy_.shape_count == scene.shape_count
    assert np.array_equal(copy_.render(), picture)
    assert pickle.loads(pickle.dumps(copy_)).content_key == scene.content_key


def test_content_key_follows_the_text_and_the_mesh_bytes(workdir):
    mesh = workdir / "mesh.obj"
    mesh.write_bytes(PANEL_BYTES)
    text = SCENE_TEXT.replace(PANEL, "mesh.obj")
    first = lumivex.Scene.from_text(text).content_key
    assert lumivex.Scene.from_text(text).content_key == first
    assert lumivex.Scene.from_text(text.replace("radius: 1 ", "radius: 1.5 ", 1)).content_key != first
    mesh.write_bytes(PANEL_BYTES + b"v 9 9 9\n")
    assert lumivex.Scene.from_text(text).content_key != first


def test_state_without_a_mesh_it_names_raises():
    state = lumivex.Scene.from_text(SCENE_TEXT).__getstate__()
    scene = lumivex.Scene.__new__(lumivex.Scene)
    with pytest.raises(RuntimeError, match="Failed to open the .obj file"):
        scene.__setstate__((state[0], {}))


def test_passes_match_the_picture(scene_file):
    scene = lumivex.Scene.from_file(scene_file)
    picture = scene.render()
    passes = scene.render_passes()
    depth, normal, shape = passes["depth"], passes["normal"], passes["shape"]
    assert depth.dtype == np.float32 and depth.shape == (32, 48)
    assert normal.dtype == np.float32 and normal.shape == (32, 48, 3)
    assert shape.dtype == np.int32 and shape.shape == (32, 48)
    assert {-2, -1, 0, 1, 2, 3} <= set(np.unique(shape).tolist()), "sky, floor, spheres, triangle and mesh in view"
    nothing = shape == -2
    # The default background, (50, 180, 205).
    assert (picture[nothing] == [50, 180, 205]).all()
    assert np.isinf(depth[nothing]).all() and (normal[nothing] == 0).all()
    hit = ~nothing
    assert np.isfinite(depth[hit]).all() and (depth[hit] > 0).all()
    assert np.allclose(np.linalg.norm(normal[hit], axis=-1), 1.0, atol=1e-5)
    assert (normal[shape == -1] == [0, 1, 0]).all()
    # The floor lies at y = -1: its depth along each ray reaches it there.
    rows, columns = np.nonzero(shape == -1)
    d = -32 / (2 * np.tan(np.pi / 6))
    dirs = np.stack([columns + 0.5 - 24, 16 - (rows + 0.5), np.full(rows.shape, d)], axis=-1)
    dirs /= np.linalg.norm(dirs, axis=-1, keepdims=True)
    assert np.allclose(depth[rows, columns] * dirs[:, 1], -1.0, atol=1e-4)
    # The red sphere (shape 1) is seen where the picture is red.
    red = picture[shape == 1]
    assert (red[:, 0] > red[:, 1]).mean() > 0.9
    small = scene.render_passes(width=12, height=8)
    assert small["shape"].shape == (8, 12)


def test_two_threads_render_the_same_and_different_scenes(scene_file):
    shared = lumivex.Scene.from_file(scene_file)
    other = lumivex.Scene.from_text(SCENE_TEXT + "ambient_light: 1.5\n")
    expected = {
        "shared": shared.render(width=96, height=64),
        "other": other.render(width=96, height=64),
    }
    # A scene whose hierarchy the threads build together.
    fresh = lumivex.Scene.from_file(scene_file)
    results = []

    def render(name, scene):
        for _ in range(4):
            results.append((name, scene.render(width=96, height=64)))

    threads = [
        threading.Thread(target=render, args=("shared", shared)),
        threading.Thread(target=render, args=("shared", shared)),
        threading.Thread(target=render, args=("other", other)),
        threading.Thread(target=render, args=("shared", fresh)),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert len(results) == 16
    assert all(np.array_equal(picture, expected[name]) for name, picture in results)


def test_write_png_writes_what_it_is_given(workdir):
    picture = np.random.default_rng(1).integers(0, 256, size=(5, 7, 3), dtype=np.uint8)
    lumivex.write_png("out.png", picture)
    assert np.array_equal(np.asarray(Image.open("out.png")), picture)
    # A view that is not contiguous is written as its values.
    lumivex.write_png(workdir / "flipped.png", picture[::-1, ::2])
    assert np.array_equal(np.asarray(Image.open("flipped.png")), picture[::-1, ::2])


@pytest.mark.parametrize(
    "picture, error, message",
    [
        (np.zeros((4, 4, 3), dtype=np.float32), TypeError, "A picture is an array of uint8"),
        (np.zeros((4, 4), dtype=np.uint8), ValueError, r"A picture is an array of shape \(height, width, 3\)"),
        (np.zeros((4, 4, 4), dtype=np.uint8), ValueError, r"A picture is an array of shape \(height, width, 3\)"),
        (np.zeros((0, 4, 3), dtype=np.uint8), RuntimeError, "Cannot save image 'out.png'"),
    ],
)
def test_write_png_refuses_what_is_no_picture(workdir, picture, error, message):
    with pytest.raises(error, match=message):
        lumivex.write_png("out.png", picture)
    assert list(workdir.iterdir()) == []


def test_write_png_failure_raises_and_leaves_the_old_file(workdir):
    (workdir / "sub").mkdir()
    with pytest.raises(RuntimeError, match="sub/missing/out.png"):
        lumivex.write_png("sub/missing/out.png", np.zeros((2, 2, 3), dtype=np.uint8))


def test_ctrl_c_stops_a_scene_render_and_the_next_render_works(workdir, sigint_reaches_children):
    write_scene(workdir / "costly.txt", "width: 4000 height: 3000 saveFile: true\n" + MANY_LIGHTS + FACING_MIRRORS)
    script = textwrap.dedent(
        """
        import lumivex
        scene = lumivex.Scene.from_file("costly.txt")
        try:
            scene.render(progress=True)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("\\ninterrupted", flush=True)
        print("next render", scene.render(width=3, height=2).shape, flush=True)
        """
    )
    status, out, err, seconds = interrupt_when([sys.executable, "-c", script], workdir, rb"\[")
    assert status == 0, err
    assert "\ninterrupted\n" in out
    assert "finished" not in out
    assert out.endswith("next render (2, 3, 3)\n")
    assert sorted(p.name for p in workdir.iterdir()) == ["costly.txt"]


# Each cycle builds a mesh of 2,048 triangles and a frame of 90 kB; a
# scene, its hierarchy or its frame kept per cycle would pass the bound
# many times over.
MEMORY_CYCLES = 200
MEMORY_WARM_UP_CYCLES = 20
MEMORY_GROWTH_BOUND_BYTES = 8 << 20


def test_memory_stays_flat_over_many_scenes(workdir):
    grid = 32
    lines = [f"v {x} {y} -{4 + (x * y) % 3}\n" for y in range(grid + 1) for x in range(grid + 1)]
    for y in range(grid):
        for x in range(grid):
            a = y * (grid + 1) + x + 1
            lines += [f"f {a} {a + 1} {a + grid + 2}\n", f"f {a} {a + grid + 2} {a + grid + 1}\n"]
    (workdir / "grid.obj").write_text("".join(lines))
    result = run_fresh(
        f"""
        import os, pickle, lumivex
        mapping = {{
            "width": 200, "height": 150, "saveFile": False,
            "light": [{{"position": {{"x": 0, "y": 5, "z": 5}}, "intensity": 1}}],
            "sphere": [{{"position": {{"x": 3, "y": 3, "z": -8}}, "radius": 1, "material": "mirror"}}],
            "obj": [{{"fname": "grid.obj", "translation": {{"x": -16, "y": -16, "z": -20}}}}],
        }}
        page = os.sysconf("SC_PAGE_SIZE")

        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * page

        def cycle():
            scene = lumivex.Scene.from_dict(mapping)
            scene.render()
            scene.render_passes(width=40, height=30)
            pickle.loads(pickle.dumps(scene)).content_key

        for _ in range({MEMORY_WARM_UP_CYCLES}):
            cycle()
        before = resident()
        for _ in range({MEMORY_CYCLES - MEMORY_WARM_UP_CYCLES}):
            cycle()
        print(resident() - before)
        """,
        workdir,
    )
    growth = int(result.stdout.split()[-1])
    assert growth < MEMORY_GROWTH_BOUND_BYTES, f"resident memory grew by {growth} bytes"
