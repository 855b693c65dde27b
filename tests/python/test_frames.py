"""Many frames of a scene, in this process and on a real local Dask cluster."""
import glob
import math
import os
import pickle
import re
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from distributed import Client, LocalCluster
from PIL import Image

import lumivex
from lumivex.__main__ import SCHEDULER_TIMEOUT_SECONDS

from helpers import write_scene

# A tetrahedron, so that a mesh's bytes travel with the scene.
TETRAHEDRON = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n"

SCENE = """\
width: 32
height: 24
saveFile: false
light { position { x: -2 y: 3 z: 1 } intensity: 1.5 }
sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: glass }
obj { fname: "tetra.obj" translation { x: 0.5 y: -0.5 z: -6.5 } material: red_rubber }
camera { position { x: 0 y: 1 z: 0 } look_at { x: 0 y: 0 z: -6 } }
show_checkerboard: true
"""
SCENE_WITHOUT_MESH = "".join(line for line in SCENE.splitlines(keepends=True) if not line.startswith("obj"))

# 216 lights make each frame take long enough for a worker to die in the middle of it.
MANY_LIGHTS = "".join(
    f"light {{ position {{ x: {x} y: {y} z: {z} }} intensity: 0.02 }}\n"
    for x in (-20, -12, -4, 4, 12, 20)
    for y in (5, 11, 17, 23, 29, 35)
    for z in (-30, -20, -10, 0, 10, 20)
)


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, as one machine of a real cluster would run one."""
    # Any free port for the scheduler's web server: a second test run on the
    # machine would hold the default one.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with Client(cluster) as client:
            yield client


@pytest.fixture
def scene(workdir):
    """The scene with its mesh file gone once it is read: workers must not need it."""
    (workdir / "tetra.obj").write_text(TETRAHEDRON)
    scene = lumivex.Scene.from_file(write_scene(workdir / "scene.txt", SCENE))
    (workdir / "tetra.obj").unlink()
    return scene


def decoded_png(path):
    return np.asarray(Image.open(path).convert("RGB"))


def assert_same_frames(frames_a, frames_b):
    assert len(frames_a) == len(frames_b)
    for a, b in zip(frames_a, frames_b):
        assert a.dtype == b.dtype == np.uint8
        assert a.shape == b.shape
        assert a.tobytes() == b.tobytes()


def test_cluster_frames_equal_in_process_frames_in_camera_order(scene, client):
    cameras = lumivex.turntable_cameras(scene, 6)
    here = lumivex.render_frames(scene, cameras)
    assert len({frame.tobytes() for frame in here}) == 6, "the turntable's views should differ"
    assert_same_frames(lumivex.render_frames(scene, cameras, client=client), here)
    # Options apply to every frame, on the workers as here.
    small = lumivex.render_frames(scene, cameras[:2], width=8, height=6)
    assert [frame.shape for frame in small] == [(6, 8, 3)] * 2
    assert_same_frames(lumivex.render_frames(scene, cameras[:2], client=client, width=8, height=6), small)


def test_equal_cameras_give_equal_frames_in_every_place(scene, client):
    cameras = lumivex.turntable_cameras(scene, 2)
    cameras = [cameras[1], cameras[0], cameras[1], cameras[1]]
    here = lumivex.render_frames(scene, cameras)
    assert_same_frames(lumivex.render_frames(scene, cameras, client=client), here)
    assert here[0].tobytes() == here[2].tobytes() != here[1].tobytes()


@pytest.mark.parametrize("use_cluster", [False, True], ids=["in process", "cluster"])
def test_output_writes_each_frame_and_returns_the_names(scene, client, workdir, use_cluster):
    cameras = lumivex.turntable_cameras(scene, 4)
    (workdir / "frames").mkdir()
    # What a writer killed before its rename leaves; writing the frame again removes it.
    (workdir / "frames" / "tetra_0002.png.tmp.4321.0").write_bytes(b"\x89PNG")
    names = lumivex.render_frames(
        scene, cameras, client=client if use_cluster else None, output="frames/tetra_{:04d}.png"
    )
    assert names == [f"frames/tetra_{n:04d}.png" for n in range(4)]
    assert sorted(os.listdir(workdir / "frames")) == sorted(os.path.basename(name) for name in names)
    assert_same_frames([decoded_png(workdir / name) for name in names], lumivex.render_frames(scene, cameras))


def test_a_worker_killed_in_flight_loses_no_frame_and_leaves_no_partial_file(workdir, client):
    scene = lumivex.Scene.from_text(SCENE_WITHOUT_MESH + MANY_LIGHTS)
    cameras = lumivex.turntable_cameras(scene, 16)
    (workdir / "frames").mkdir()
    outcome = {}

    def render():
        try:
            outcome["names"] = lumivex.render_frames(
                scene, cameras, client=client, output="frames/f_{:02d}.png", width=96, height=72
            )
        except BaseException as error:  # reported by the main thread
            outcome["error"] = error

    rendering = threading.Thread(target=render)
    rendering.start()
    deadline = time.monotonic() + 120
    while not glob.glob(str(workdir / "frames" / "*.png")) and time.monotonic() < deadline:
        time.sleep(0.002)
    busy = [worker for worker, keys in client.processing().items() if keys]
    assert busy, "every frame was done before a worker could be killed"
    (pid,) = client.run(os.getpid, workers=busy[:1]).values()
    os.kill(pid, signal.SIGKILL)
    rendering.join(timeout=300)
    assert "error" not in outcome, outcome.get("error")
    names = outcome["names"]
    assert sorted(os.listdir(workdir / "frames")) == sorted(os.path.basename(name) for name in names)
    here = lumivex.render_frames(scene, cameras, width=96, height=72)
    assert_same_frames([decoded_png(workdir / name) for name in names], here)
    client.wait_for_workers(2, timeout=60)


def built_here():
    """On a worker: the scenes it holds, by content key, as object ids."""
    from lumivex import _frames

    return {key: id(scene) for key, scene in _frames._built_here.items()}


def test_workers_build_a_scene_once_whatever_object_or_call_it_came_from(scene, client):
    cameras = lumivex.turntable_cameras(scene, 6)
    first = lumivex.render_frames(scene, cameras, client=client)
    before = client.run(built_here)
    assert any(scene.content_key in held for held in before.values())
    # The same content from another object, as a worker would rebuild it from the scene's pickle.
    twin = pickle.loads(pickle.dumps(scene))
    assert twin is not scene
    assert_same_frames(lumivex.render_frames(twin, cameras, client=client), first)
    after = client.run(built_here)
    for worker, held in before.items():
        if scene.content_key in held:
            assert after[worker][scene.content_key] == held[scene.content_key]


@pytest.mark.parametrize(
    "pattern, error, message",
    [
        ("frames/frame.png", ValueError, "gives two frames the same file name"),
        ("frames/frame_{name}.png", ValueError, "is not a pattern for the frame number"),
        ("frames/frame_{:q}.png", ValueError, "is not a pattern for the frame number"),
        ("frames/frame_{}_{}.png", ValueError, "is not a pattern for the frame number"),
        ("frames/frame_{:.0}.png", ValueError, "is not a pattern for the frame number"),
        ("nowhere/frame_{:04d}.png", FileNotFoundError, "output folder does not exist"),
        ("frames/{}/frame.png", FileNotFoundError, "output folder does not exist"),
        (b"frames/frame_{}.png", TypeError, "output must be a str pattern"),
    ],
)
@pytest.mark.parametrize("use_cluster", [False, True], ids=["in process", "cluster"])
def test_a_wrong_output_pattern_fails_before_any_frame(scene, client, workdir, pattern, error, message, use_cluster):
    (workdir / "frames").mkdir()
    cameras = lumivex.turntable_cameras(scene, 3)
    with pytest.raises(error, match=message):
        lumivex.render_frames(scene, cameras, client=client if use_cluster else None, output=pattern)
    assert sorted(path.name for path in workdir.iterdir()) == ["frames", "scene.txt"]
    assert list((workdir / "frames").iterdir()) == []


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"scene": SCENE}, TypeError, "scene must be a lumivex.Scene"),
        ({"client": object()}, TypeError, "client must be a dask.distributed.Client"),
        ({"progress": True}, TypeError, "unexpected keyword argument 'progress'"),
    ],
)
def test_wrong_arguments_are_refused(scene, arguments, error, message):
    call = {"scene": scene, "cameras": [None], **arguments}
    with pytest.raises(error, match=message):
        lumivex.render_frames(**call)


def horizontal(point, centre):
    return (point[0] - centre[0], point[2] - centre[2])


@pytest.mark.parametrize(
    "camera, centre, first",
    [
        ("camera { position { x: 3 y: 2 z: 4 } look_at { x: 1 y: 0 z: -6 } fov: 40 }", (1, 0, -6), (3, 2, 4)),
        ("camera { position { x: 3 y: 2 z: 4 } fov: 40 }", (0.5, 0, -6), (3, 2, 4)),
        ("", (0.5, 0, -6), (0, 0, 0)),
    ],
    ids=["look_at", "no look_at", "no camera"],
)
def test_turntable_cameras_circle_the_centre_from_where_the_camera_stands(camera, centre, first):
    # The shapes span (-1, -1, -7) to (2, 1, -5).
    scene = lumivex.Scene.from_text(
        "width: 8 height: 6 saveFile: false\n"
        "sphere { position { x: 0 y: 0 z: -6 } radius: 1 }\n"
        "triangle { p0 { x: 0 y: -1 z: -6 } p1 { x: 2 y: -1 z: -6 } p2 { x: 2 y: -1 z: -5 } }\n" + camera
    )
    n = 8
    cameras = lumivex.turntable_cameras(scene, n)
    assert len(cameras) == n
    assert cameras[0]["position"] == pytest.approx(first)
    radius = math.dist(horizontal(first, centre), (0, 0))
    start = math.atan2(*reversed(horizontal(first, centre)))
    for k, view in enumerate(cameras):
        assert view["look_at"] == pytest.approx(centre)
        assert view["position"][1] == pytest.approx(first[1])
        assert math.dist(horizontal(view["position"], centre), (0, 0)) == pytest.approx(radius)
        # Counter-clockwise seen from above is clockwise in the x-z plane drawn with z down.
        angle = math.atan2(*reversed(horizontal(view["position"], centre))) - start
        assert math.remainder(angle + 2 * math.pi * k / n, 2 * math.pi) == pytest.approx(0, abs=1e-9)
        assert view["up"] == pytest.approx((0, 1, 0))
        assert view["fov"] == pytest.approx(40 if "fov" in camera else 60)


def test_a_turntable_starts_with_the_scenes_own_view(scene):
    (view,) = lumivex.turntable_cameras(scene, 1)
    assert view["position"] == (0, 1, 0)
    assert lumivex.render_frames(scene, [view])[0].tobytes() == scene.render().tobytes()


def test_a_tilted_up_turns_with_the_camera():
    scene = lumivex.Scene.from_text(
        "width: 8 height: 6 saveFile: false\n"
        "camera { position { x: 0 y: 0 z: 0 } look_at { x: 0 y: 0 z: -6 } up { x: 1 y: 1 z: 0 } }\n"
    )
    quarter = lumivex.turntable_cameras(scene, 4)[1]
    assert quarter["position"] == pytest.approx((6, 0, -6))
    assert quarter["up"] == pytest.approx((0, 1, -1))


@pytest.mark.parametrize(
    "scene_text, n, message",
    [
        (SCENE_WITHOUT_MESH, n, "n must be a whole number of cameras, at least 1")
        for n in (0, -1, 2.5, True, "3")
    ]
    + [
        ("width: 8 height: 6 saveFile: false\n", 4, "a scene without shapes has no centre to turn about"),
        (
            "width: 8 height: 6 saveFile: false\n"
            "sphere { position { x: 0 y: 0 z: -6 } radius: 1 }\n"
            "camera { position { x: 0 y: 0 z: -6 } }\n",
            4,
            r"the camera stands at \(0.0, 0.0, -6.0\), the centre the turntable turns about",
        ),
    ],
)
def test_turntable_cameras_refuse_what_gives_no_turntable(scene_text, n, message):
    with pytest.raises(ValueError, match=message):
        lumivex.turntable_cameras(lumivex.Scene.from_text(scene_text), n)


def run_command(args, cwd, timeout=300):
    result = subprocess.run([sys.executable, "-m", "lumivex", *args], cwd=cwd, capture_output=True, timeout=timeout)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


# The bar over frames, drawn again as each frame arrives, and a newline at the end.
FRAME_PROGRESS = r"(\[[=> ]{30}\] \d+/{n} frames\r)+\n"


@pytest.mark.parametrize("cluster", [[], ["--workers", "2"]], ids=["in process", "--workers 2"])
def test_command_renders_a_turntable(workdir, cluster):
    (workdir / "tetra.obj").write_text(TETRAHEDRON)
    write_scene(workdir / "scene.txt", SCENE)
    (workdir / "frames").mkdir()
    result = run_command(["frames", "scene.txt", "--turntable", "5", "--output", "frames/f_{:03d}.png", *cluster], workdir)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(FRAME_PROGRESS.replace("{n}", "5"), result.stdout), result.stdout
    assert result.stdout.endswith("[==============================] 5/5 frames\r\n")
    names = [f"frames/f_{n:03d}.png" for n in range(5)]
    assert sorted(os.listdir(workdir / "frames")) == [os.path.basename(name) for name in names]
    scene = lumivex.Scene.from_file("scene.txt")
    here = lumivex.render_frames(scene, lumivex.turntable_cameras(scene, 5))
    assert_same_frames([decoded_png(workdir / name) for name in names], here)


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_command_gives_up_on_an_unreachable_scheduler_in_bounded_time(workdir):
    write_scene(workdir / "scene.txt", SCENE_WITHOUT_MESH)
    address = f"tcp://127.0.0.1:{closed_port()}"
    started = time.monotonic()
    result = run_command(
        ["frames", "scene.txt", "--turntable", "2", "--output", "f_{}.png", "--scheduler", address], workdir, timeout=120
    )
    elapsed = time.monotonic() - started
    assert result.returncode == 1
    assert f"lumivex: cannot reach the scheduler at {address}: " in result.stderr
    # The wait, and the start of an interpreter that imports Dask.
    assert elapsed < SCHEDULER_TIMEOUT_SECONDS + 20
    assert sorted(path.name for path in workdir.iterdir()) == ["scene.txt"]


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--turntable", "2", "--output", "nowhere/f_{}.png"], 1, "lumivex: [Errno 2] output folder does not exist"),
        (["--turntable", "2", "--output", "f.png"], 1, "lumivex: output pattern 'f.png' gives two frames the same"),
        (["--turntable", "0", "--output", "f_{}.png"], 2, "lumivex frames: error: argument --turntable: give at least 1"),
        (["--output", "f_{}.png"], 2, "the following arguments are required: --turntable"),
        (["--turntable", "2", "--output", "f_{}.png", "--workers", "2", "--scheduler", "tcp://a:1"], 2, "not allowed"),
        (["--turntable", "2", "--output", "f_{}.png", "--workers", "0"], 2, "argument --workers: give at least 1"),
    ],
    ids=["missing folder", "one name", "no frames", "no turntable", "two clusters", "no workers"],
)
def test_command_refuses_wrong_usage_and_writes_nothing(workdir, args, status, message):
    write_scene(workdir / "scene.txt", SCENE_WITHOUT_MESH)
    result = run_command(["frames", "scene.txt", *args], workdir)
    assert result.returncode == status
    assert message in result.stderr
    assert sorted(path.name for path in workdir.iterdir()) == ["scene.txt"]


def test_command_reports_a_scene_that_fails_to_load(workdir):
    write_scene(workdir / "scene.txt", SCENE)
    result = run_command(["frames", "scene.txt", "--turntable", "2", "--output", "f_{}.png"], workdir)
    assert result.returncode == 1
    assert result.stderr.startswith("lumivex: ") and "tetra.obj" in result.stderr
    assert sorted(path.name for path in workdir.iterdir()) == ["scene.txt"]


def test_without_dask_only_the_cluster_paths_fail_and_say_how_to_install_it(workdir):
    write_scene(workdir / "scene.txt", SCENE_WITHOUT_MESH)
    script = textwrap.dedent(
        """\
        import sys
        # Importing either now fails as it does where Dask is not installed.
        sys.modules["distributed"] = sys.modules["dask"] = None
        import lumivex
        from lumivex.__main__ import main
        scene = lumivex.Scene.from_file("scene.txt")
        print(len(lumivex.render_frames(scene, lumivex.turntable_cameras(scene, 2))))
        try:
            lumivex.render_frames(scene, [None], client=object())
        except ImportError as error:
            print(error)
        print(main(["frames", "scene.txt", "--turntable", "2", "--output", "f_{}.png", "--workers", "2"]))
        """
    )
    result = subprocess.run([sys.executable, "-c", script], cwd=workdir, capture_output=True, text=True, timeout=120)
    assert result.stdout.splitlines()[:2] == [
        "2",
        "render_frames with a client needs Dask's distributed scheduler: pip install lumivex[distributed]",
    ]
    assert result.stdout.splitlines()[-1] == "1"
    assert "lumivex: --workers needs Dask's distributed scheduler: pip install lumivex[distributed]" in result.stderr
    assert sorted(path.name for path in workdir.iterdir()) == ["scene.txt"]


def test_command_stops_on_ctrl_c_keeping_the_frames_already_written(workdir):
    larger = SCENE_WITHOUT_MESH.replace("width: 32", "width: 320").replace("height: 24", "height: 240")
    write_scene(workdir / "scene.txt", larger + MANY_LIGHTS)
    (workdir / "frames").mkdir()
    command = subprocess.Popen(
        [sys.executable, "-m", "lumivex", "frames", "scene.txt", "--turntable", "200", "--output", "frames/f_{:03d}.png"],
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    deadline = time.monotonic() + 120
    while not list((workdir / "frames").glob("*.png")) and time.monotonic() < deadline:
        time.sleep(0.01)
    command.send_signal(signal.SIGINT)
    _, stderr = command.communicate(timeout=60)
    assert command.returncode == 130
    assert stderr.decode().endswith("lumivex: interrupted\n")
    written = sorted((workdir / "frames").iterdir())
    assert 0 < len(written) < 200
    assert [path.name for path in written] == [f"f_{n:03d}.png" for n in range(len(written))]
    for path in written:
        assert decoded_png(path).shape == (240, 320, 3)


# Lines 1 to 9 are right; each later line holds one mistake.
TYPED_USES = textwrap.dedent(
    """\
    from typing import List
    from typing_extensions import assert_type
    import numpy
    import numpy.typing
    import lumivex
    scene = lumivex.Scene.from_text("width: 8 height: 6 saveFile: false")
    cameras = lumivex.turntable_cameras(scene, 4)
    assert_type(lumivex.render_frames(scene, cameras, width=4), List[numpy.typing.NDArray[numpy.uint8]])
    assert_type(lumivex.render_frames(scene, cameras, None, "f_{}.png"), List[str])
    lumivex.turntable_cameras(scene, "4")
    names: List[str] = lumivex.render_frames(scene, cameras)
    lumivex.render_frames(scene, cameras, output=b"f_{}.png")
    """
)


def test_mypy_knows_what_render_frames_returns(tmp_path):
    (tmp_path / "uses.py").write_text(TYPED_USES)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), "uses.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert [error.split(":")[1] for error in errors] == ["10", "11", "12"], result.stdout
    assert 'Argument 2 to "turntable_cameras" has incompatible type "str"' in errors[0]
    assert "Incompatible types in assignment" in errors[1]
    assert 'No overload variant of "render_frames" matches' in errors[2]
