import re
from pathlib import Path

import pytest
from PIL import Image

import lumivex
from helpers import COMPLETION, PROGRESS, STAGES, png_size, write_scene

FULL_SCENE = """\
    width: 8
    height: 4
    saveFile: true
    fname: "out.png"
    multiThread: false
    light { position { x: -2 y: 3 z: 1 } intensity: 1.5 }
    sphere { position { x: 0 y: 0 z: -6 } radius: 1 material: glass }
    triangle {
      p0 { x: -1 y: -1 z: -5 } p1 { x: 1 y: -1 z: -5 } p2 { x: 0 y: 1 z: -5 }
      custom_material_enabled: true
      custom_material {
        color { r: 255 g: 128 b: 0 }
        albedo { a0: 0.9 a1: 0.1 a2: 0 a3: 0 }
        specular_comp: 10
        refractive_index: 1
      }
    }
    rectangle {
      p0 { x: 2 y: 0 z: -7 } p1 { x: 2 y: 1 z: -7 } p2 { x: 3 y: 1 z: -7 } p3 { x: 3 y: 0 z: -7 }
      material: mirror
    }
    obj { fname: "mesh.obj" translation { x: 0 y: 0 z: -9 } material: pink_rubber }
    obj { fname: "mesh.obj" }
    show_checkerboard: true
    background_color { r: 10 g: 20 b: 30 }
"""

MESH = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3\nf 1 2 3 4\n"


@pytest.fixture
def full_scene(workdir):
    (workdir / "mesh.obj").write_text(MESH)
    return write_scene(workdir / "scene.txt", FULL_SCENE)


def test_full_scene_prints_every_stage_in_order_and_saves(full_scene, capfd):
    lumivex.RenderScene(full_scene)
    out, err = capfd.readouterr()
    assert re.fullmatch(
        re.escape(STAGES) + PROGRESS + r"\nSaving file as out\.png\nDone\n" + COMPLETION, out
    ), out
    assert err == ""
    assert png_size("out.png") == (8, 4)


def test_path_may_be_given_as_bytes(full_scene, capfd):
    lumivex.RenderScene(full_scene.encode())
    out, _ = capfd.readouterr()
    assert out.startswith(STAGES)
    assert png_size("out.png") == (8, 4)


def test_completion_line_reports_the_scene_size(workdir, capfd):
    scene = write_scene(workdir / "scene.txt", "width: 30 height: 20 saveFile: false\n")
    lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    width, height, _ = re.search(COMPLETION + r"$", out).groups()
    assert (width, height) == ("30", "20")


def test_without_save_file_done_follows_the_last_bar(workdir, capfd):
    scene = write_scene(workdir / "scene.txt", 'width: 4 height: 2 saveFile: false fname: "out.png"\n')
    lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert re.fullmatch(re.escape(STAGES) + PROGRESS + r"Done\n" + COMPLETION, out), out
    assert list(workdir.iterdir()) == [workdir / "scene.txt"]


def test_without_elapsed_time_there_is_no_completion_line(workdir, capfd):
    scene = write_scene(
        workdir / "scene.txt", 'width: 4 height: 2 saveFile: true fname: "out.png" show_elapsed_time: false\n'
    )
    lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert re.fullmatch(re.escape(STAGES) + PROGRESS + r"\nSaving file as out\.png\nDone\n", out), out


def test_multi_thread_flag_changes_nothing(full_scene, workdir):
    lumivex.RenderScene(full_scene)
    single = Path("out.png").read_bytes()
    text = Path(full_scene).read_text().replace("multiThread: false", "multiThread: true")
    lumivex.RenderScene(write_scene(workdir / "scene.txt", text))
    assert Path("out.png").read_bytes() == single


# A 1 by 1 picture shoots one ray straight down -z from the origin, so the
# pixel shows what the centre of the view hits.
CENTRE_LIGHT = "light { position { x: 0 y: 0 z: 0 } intensity: 1 }\n"
SPHERE_AT_5 = "sphere { position { x: 0 y: 0 z: -6 } radius: 1 material: red_rubber }\n"
TRIANGLE_AT_5 = (
    "triangle { p0 { x: -1 y: -1 z: -5 } p1 { x: 1 y: -1 z: -5 } p2 { x: 0 y: 1 z: -5 }"
    " material: green_rubber }\n"
)
RECTANGLE_AT_5 = (
    "rectangle { p0 { x: -1 y: -1 z: -5 } p1 { x: -1 y: 1 z: -5 } p2 { x: 1 y: 1 z: -5 }"
    " p3 { x: 1 y: -1 z: -5 } material: blue_rubber }\n"
)


def centre_pixel(workdir, body):
    scene = write_scene(workdir / "scene.txt", 'width: 1 height: 1 saveFile: true fname: "px.png"\n' + body)
    lumivex.RenderScene(scene)
    return Image.open("px.png").convert("RGB").getpixel((0, 0))


def brightest_channel(pixel):
    return "rgb"[max(range(3), key=lambda c: pixel[c])]


@pytest.mark.parametrize(
    "shapes, seen",
    [
        # Equally near hits go to the shape built first: spheres, then
        # triangles, then rectangles, whatever the order in the file.
        (RECTANGLE_AT_5 + TRIANGLE_AT_5 + SPHERE_AT_5, "r"),
        (RECTANGLE_AT_5 + TRIANGLE_AT_5, "g"),
        (RECTANGLE_AT_5, "b"),
    ],
)
def test_ties_go_to_spheres_then_triangles_then_rectangles(workdir, shapes, seen):
    assert brightest_channel(centre_pixel(workdir, CENTRE_LIGHT + shapes)) == seen


@pytest.mark.parametrize(
    "background, pixel",
    [
        ("", (50, 180, 205)),
        ("background_color { r: 255 g: 0 b: 0 }\n", (255, 0, 0)),
        ("background_color { r: 510 g: 0 b: 51 }\n", (255, 0, 51)),
    ],
)
def test_background_colour_applies_only_when_given(workdir, background, pixel):
    assert centre_pixel(workdir, background) == pixel


def test_each_obj_entry_is_placed_with_its_own_translation_and_material(workdir):
    (workdir / "mesh.obj").write_text("v -1 -1 0\nv 1 -1 0\nv 0 1 0\nf 1 2 3\n")
    # The untranslated copy sits at z = 0, behind the camera; only the moved
    # one is seen.
    body = CENTRE_LIGHT + (
        'obj { fname: "mesh.obj" material: red_rubber }\n'
        'obj { fname: "mesh.obj" translation { x: 0 y: 0 z: -5 } material: blue_rubber }\n'
    )
    assert brightest_channel(centre_pixel(workdir, body)) == "b"


def test_missing_obj_file_stops_the_job_before_rendering(workdir, capfd):
    scene = write_scene(
        workdir / "scene.txt",
        'width: 4 height: 2 saveFile: true fname: "out.png"\nobj { fname: "missing.obj" }\n',
    )
    with pytest.raises(RuntimeError, match=r"Failed to open the \.obj file"):
        lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert out == STAGES.replace("Rendering\n", "")
    assert not Path("out.png").exists()


@pytest.mark.parametrize(
    "fields, message",
    [
        ("scale: -1", r"scene\.txt': obj\[0\]\.scale is -1; it must be finite and greater than 0"),
        ("rotation { x: 0 y: 0 z: inf }", r"scene\.txt': obj\[0\]\.rotation\.z is inf; it must be"),
        ("smooth: true", r"mesh\.obj' at line 5: normal 2 does not exist \(1 normals\)"),
    ],
)
def test_bad_placement_or_normals_stop_the_job_naming_the_file(workdir, capfd, fields, message):
    (workdir / "mesh.obj").write_text("v 0 0 -5\nv 1 0 -5\nv 0 1 -5\nvn 0 0 1\nf 1//1 2//2 3//1\n")
    scene = write_scene(
        workdir / "scene.txt",
        'width: 4 height: 2 saveFile: true fname: "out.png"\n'
        'obj { fname: "mesh.obj" ' + fields + " }\n",
    )
    with pytest.raises(RuntimeError, match=message):
        lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert out == STAGES.replace("Rendering\n", "")
    assert not Path("out.png").exists()


def test_negative_width_fails_when_the_frame_is_built(workdir, capfd):
    scene = write_scene(workdir / "scene.txt", 'width: -1 height: 2 saveFile: true fname: "out.png"\n')
    with pytest.raises(RuntimeError, match=re.escape("Invalid values for Resize(x,y)")):
        lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert out == STAGES.replace("Rendering\n", "")
    assert not Path("out.png").exists()


@pytest.mark.parametrize(
    "body, line, column, reason",
    [
        ("width: 4\nheight: 2\nsaveFile: true\n}\n", 4, 1, "Expected identifier"),
        ("width: 4\nheight: 2\nsaveFile: true\nlight {\n", 5, 1, "Expected identifier"),
        ("width: 4\nheight: 2\nsaveFile: true\nbogus: 1\n", 4, 6, 'no field named "bogus"'),
        ("width: 4\nheight: 2\nsaveFile: true\nsphere { material: gold }\n", 4, 25, '"gold"'),
        ("width: 4\nheight: 2\nsaveFile: yes\n", 4, 1, '"saveFile"'),
        ("width: 4.5\nheight: 2\nsaveFile: true\n", 1, 8, "Expected integer"),
    ],
    ids=["stray brace", "unclosed brace", "unknown field", "unknown enum name", "bool expected", "int expected"],
)
def test_unreadable_scene_raises_and_renders_nothing(workdir, capfd, body, line, column, reason):
    scene = write_scene(workdir / "scene.txt", body)
    with pytest.raises(RuntimeError) as raised:
        lumivex.RenderScene("scene.txt")
    message = str(raised.value)
    assert message.startswith(f"Failed to read scene file 'scene.txt': line {line}, column {column}: ")
    assert reason in message
    out, err = capfd.readouterr()
    assert out == "Loading proto file\n"
    assert err.startswith(f"scene.txt:{line}:{column}: ")
    assert err.endswith("\nFailed to parse scene\n")
    assert list(workdir.iterdir()) == [Path(scene)]


@pytest.mark.parametrize(
    "path, reason", [("absent.txt", "No such file or directory"), ("a_directory", "Is a directory")]
)
def test_scene_file_that_cannot_be_read_names_the_file_and_the_reason(workdir, capfd, path, reason):
    (workdir / "a_directory").mkdir()
    with pytest.raises(RuntimeError, match=f"^Failed to read scene file '{path}': {reason}$"):
        lumivex.RenderScene(path)
    out, err = capfd.readouterr()
    assert out == "Loading proto file\n"
    assert err == f"{path}: {reason}\nFailed to parse scene\n"
    assert [p.name for p in workdir.iterdir()] == ["a_directory"]


def test_missing_required_fields_are_reported_and_defaults_rendered(workdir, capfd):
    # saveFile is required yet declares a default: stored scenes that leave it
    # out still render and save.
    scene = write_scene(workdir / "scene.txt", "width: 4\nheight: 2\nlight { position { x: 1 y: 1 z: 1 } }\n")
    lumivex.RenderScene(scene)
    out, err = capfd.readouterr()
    assert err == f"{scene}: missing required fields: saveFile, light[0].intensity\nFailed to parse scene\n"
    assert re.fullmatch(re.escape(STAGES) + PROGRESS + r"\nSaving file as RenderTest\.png\nDone\n" + COMPLETION, out)
    assert png_size("RenderTest.png") == (4, 2)


def test_failed_save_raises_without_done(workdir, capfd):
    scene = write_scene(workdir / "scene.txt", 'width: 4 height: 2 saveFile: true fname: "no/such/dir/out.png"\n')
    with pytest.raises(RuntimeError, match=r"no/such/dir/out\.png"):
        lumivex.RenderScene(scene)
    out, _ = capfd.readouterr()
    assert out.endswith("\nSaving file as no/such/dir/out.png\n")
    assert "Done" not in out
