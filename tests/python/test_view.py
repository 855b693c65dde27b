"""`lumivex view MESH.obj`: a mesh rendered whole without a scene file."""
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy
import pytest

import lumivex
from lumivex import _view as view
from lumivex.__main__ import main
from helpers import png_size, run_fresh

SHARED_DATA = Path(os.environ.get("LUMIVEX_SHARED_DATA_DIR", Path(__file__).parents[2] / "../shared/data"))

# A box 200 mm tall, far from the origin as files in millimetres often are:
# a quad for the bottom, triangles for the sides, and a vertex no face uses,
# which must not count towards the mesh's size.
MILLIMETRE_BOX = """\
v 5000 300 -40
v 5120 300 -40
v 5120 300 40
v 5000 300 40
v 5060 500 0
v -90000 0 0
f 1 2 3 4
f 1 2 5
f 2 3 5
f 3 4 5
f 4 1 5
"""


def write_box(directory, name="box.obj"):
    path = Path(directory) / name
    path.write_text(MILLIMETRE_BOX)
    return path


def scene_numbers(text, prefix):
    """The x, y and z of the message prefix, such as 'camera { position'."""
    match = re.search(re.escape(prefix) + r" \{ x: (\S+) y: (\S+) z: (\S+) \}", text)
    assert match, (prefix, text)
    return numpy.array([float(v) for v in match.groups()], dtype=numpy.float64)


def scene_number(text, name):
    match = re.search(rf"\b{name}: (\S+)", text)
    assert match, (name, text)
    return float(match.group(1))


def projected_corners(scene_text, lower, upper):
    """Where the corners of the placed box fall in the picture, in pixels
    from its centre, and the picture's half width and half height."""
    scale = scene_number(scene_text, "scale")
    translation = scene_numbers(scene_text, "translation")
    position = scene_numbers(scene_text, "camera { position")
    target = scene_numbers(scene_text, "look_at")
    fov = math.radians(scene_number(scene_text, "fov"))
    width, height = scene_number(scene_text, "width"), scene_number(scene_text, "height")
    forward = (target - position) / numpy.linalg.norm(target - position)
    right = numpy.cross(forward, [0.0, 1.0, 0.0])
    right /= numpy.linalg.norm(right)
    up = numpy.cross(right, forward)
    depth = height / (2 * math.tan(fov / 2))
    corners = []
    for x in (lower[0], upper[0]):
        for y in (lower[1], upper[1]):
            for z in (lower[2], upper[2]):
                v = scale * numpy.array([x, y, z]) + translation - position
                along = v @ forward
                assert along > 0, "a corner behind the camera"
                corners.append((depth * (v @ right) / along, depth * (v @ up) / along))
    return corners, width / 2, height / 2


@pytest.mark.parametrize(
    "size, azimuth, elevation",
    [("64x48", -30, 20), ("200x30", 0, 0), ("30x200", 135, 60), ("50x50", 250, -10)],
)
def test_the_mesh_is_scaled_to_two_set_on_the_floor_and_seen_whole(workdir, size, azimuth, elevation):
    write_box(workdir)
    args = ["view", "box.obj", "--size", size, "--antialiasing", "1", "--scene", "box.textproto"]
    assert main(args + ["--azimuth", str(azimuth), "--elevation", str(elevation)]) == 0
    text = (workdir / "box.textproto").read_text()
    lower, upper = numpy.array([5000, 300, -40.0]), numpy.array([5120, 500, 40.0])
    scale = scene_number(text, "scale")
    translation = scene_numbers(text, "translation")
    placed_lower, placed_upper = scale * lower + translation, scale * upper + translation
    assert max(placed_upper - placed_lower) == pytest.approx(2.0)
    assert placed_lower[1] == pytest.approx(-1.0)
    assert placed_lower[0] + placed_upper[0] == pytest.approx(0.0, abs=1e-6)
    corners, half_width, half_height = projected_corners(text, lower, upper)
    for across, above in corners:
        assert abs(across) < half_width and abs(above) < half_height, corners
    assert png_size(workdir / "box.png") == tuple(int(n) for n in size.split("x"))


def test_the_scene_written_renders_the_same_bytes_in_a_fresh_process(workdir):
    write_box(workdir)
    assert main(["view", "box.obj", "--size", "40x30", "--antialiasing", "2", "--scene", "box.textproto"]) == 0
    picture = (workdir / "box.png").read_bytes()
    text = (workdir / "box.textproto").read_text()
    assert 'fname: "box.obj"' in text and 'fname: "box.png"' in text
    for field in ("ambient_light", "background_color", "antialiasing: 2", "camera", "toward_ray", "smooth: true"):
        assert field in text
    (workdir / "box.png").unlink()
    # A scene rendered before with another ambient level must not carry over.
    (workdir / "bright.txt").write_text("width: 2 height: 2 saveFile: false ambient_light: 0.9\n")
    run_fresh('import lumivex\nlumivex.RenderScene("bright.txt")\nlumivex.RenderScene("box.textproto")\n', workdir)
    assert (workdir / "box.png").read_bytes() == picture


def test_turntable_frames_go_round_the_mesh_with_numbered_names(workdir):
    write_box(workdir)
    args = ["view", "box.obj", "--size", "24x16", "--antialiasing", "1", "-o", "spin.png"]
    assert main(args + ["--turntable", "4", "--scene", "spin.textproto"]) == 0
    assert sorted(p.name for p in workdir.glob("spin*.png")) == [f"spin_{k:03d}.png" for k in range(4)]
    scenes = [(workdir / f"spin_{k:03d}.textproto").read_text() for k in range(4)]
    positions = [scene_numbers(text, "camera { position") for text in scenes]
    targets = [scene_numbers(text, "look_at") for text in scenes]
    # Equally far from the mesh, a quarter turn apart about the vertical.
    offsets = [p - t for p, t in zip(positions, targets)]
    for a, b in zip(offsets, offsets[1:] + offsets[:1]):
        assert a[1] == pytest.approx(b[1])
        assert numpy.dot(a[[0, 2]], b[[0, 2]]) == pytest.approx(0.0, abs=1e-5)
    pictures = {(workdir / f"spin_{k:03d}.png").read_bytes() for k in range(4)}
    assert len(pictures) == 4


def test_every_material_offered_is_one_a_scene_accepts(workdir):
    write_box(workdir)
    for material in view.MATERIALS:
        assert main(["view", "box.obj", "--size", "4x3", "--antialiasing", "1", "--material", material]) == 0


def test_a_failing_mesh_is_reported_and_the_others_still_render(workdir):
    (workdir / "models").mkdir()
    write_box(workdir / "models")
    (workdir / "empty.obj").write_text("v 0 0 0\nv 1 0 0\n")
    (workdir / "bad.obj").write_text("v 0 0 0\nf 1 2 3\n")
    result = subprocess.run(
        [sys.executable, "-m", "lumivex", "view", "absent.obj", "empty.obj", "bad.obj", "models/box.obj", "--size", "8x6"],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 1
    reports = [line for line in result.stderr.splitlines() if line.startswith("lumivex: ")]
    assert len(reports) == 3, result.stderr
    for report, name in zip(reports, ["absent.obj", "empty.obj", "bad.obj"]):
        assert f"'{name}'" in report, report
    # The picture lands in the current directory, not beside the mesh.
    assert sorted(str(p.relative_to(workdir)) for p in workdir.rglob("*.png")) == ["box.png"]
    assert list(workdir.rglob("*.textproto")) == []


@pytest.mark.parametrize(
    "args",
    [
        ["box.obj", "--size", "800"],
        ["box.obj", "--size", "0x10"],
        ["box.obj", "--antialiasing", "17"],
        ["box.obj", "--antialiasing", "0"],
        ["box.obj", "--material", "wood"],
        ["box.obj", "--turntable", "0"],
        ["box.obj", "--elevation", "90"],
        ["box.obj", "--elevation", "-95"],
        ["box.obj", "--azimuth", "nan"],
        ["box.obj", "other.obj", "-o", "both.png"],
        ["box.obj", "other.obj", "--scene", "both.textproto"],
    ],
)
def test_options_that_ask_for_no_picture_are_refused_before_any_render(workdir, capsys, args):
    write_box(workdir)
    with pytest.raises(SystemExit) as exit:
        main(["view"] + args)
    assert exit.value.code == 2
    assert "lumivex view" in capsys.readouterr().err
    assert list(workdir.glob("*.png")) == []


def test_help_shows_every_option_with_its_default(workdir):
    result = subprocess.run(
        [sys.executable, "-m", "lumivex", "view", "--help"], cwd=workdir, capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    for option, default in [
        ("--output", "the mesh's file name with .png, in the current directory"),
        ("--size", "800x600"),
        ("--antialiasing", "3"),
        ("--material", "ivory"),
        ("--azimuth", "-30.0"),
        ("--elevation", "20.0"),
        ("--turntable", "one picture"),
        ("--scene", "none"),
    ]:
        assert re.search(re.escape(option) + r"[^(]*\(default: " + re.escape(default) + r"\)", text), option


def test_the_bounds_come_from_the_scenes_own_obj_reader(workdir):
    write_box(workdir)
    (workdir / "negative.obj").write_text("v 1 2 3\nv 4 -5 6\nv -7 8 9\nv 100 100 100\nf -4 -3 -2\n")
    assert view.mesh_bounds("box.obj") == ((5000.0, 300.0, -40.0), (5120.0, 500.0, 40.0))
    assert view.mesh_bounds("negative.obj") == ((-7.0, -5.0, 3.0), (4.0, 8.0, 9.0))
    with pytest.raises(RuntimeError, match="'absent.obj'"):
        view.mesh_bounds("absent.obj")


@pytest.mark.parametrize("name", ["bunny.obj", "dragon_48k.obj"])
def test_the_shared_meshes_render_and_their_scene_gives_the_same_bytes(workdir, name):
    mesh = SHARED_DATA / name
    if not mesh.exists():
        pytest.skip(f"{mesh} is missing")
    assert main(["view", str(mesh), "-o", "mesh.png", "--size", "48x32", "--antialiasing", "1",
                 "--scene", "mesh.textproto"]) == 0
    picture = (workdir / "mesh.png").read_bytes()
    (workdir / "mesh.png").unlink()
    lumivex.RenderScene("mesh.textproto")
    assert (workdir / "mesh.png").read_bytes() == picture
