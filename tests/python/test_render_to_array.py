import itertools
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from PIL import Image

import lumivex
from helpers import COMPLETION, PROGRESS, STAGES, write_scene

DETAILED_SCENE = """\
    width: 40
    height: 30
    saveFile: true
    fname: "out.png"
    light { position { x: -2 y: 3 z: 1 } intensity: 1.5 }
    sphere { position { x: -1 y: 0 z: -6 } radius: 1 material: glass }
    sphere { position { x: 1.5 y: 0.5 z: -7 } radius: 1 material: red_rubber }
    triangle { p0 { x: -3 y: -1 z: -9 } p1 { x: 3 y: -1 z: -9 } p2 { x: 0 y: 3 z: -9 } material: mirror }
    show_checkerboard: true
"""

# 216 lights and facing mirrors make every pixel costly.
MANY_LIGHTS = "".join(
    f"light {{ position {{ x: {x} y: {y} z: {z} }} intensity: 0.02 }}\n"
    for x, y, z in itertools.product((-20, -12, -4, 4, 12, 20), (5, 11, 17, 23, 29, 35), (-30, -20, -10, 0, 10, 20))
)
FACING_MIRRORS = """\
rectangle { p0 { x: -6 y: -4 z: -30 } p1 { x: 6 y: -4 z: -30 } p2 { x: 6 y: 4 z: -30 } p3 { x: -6 y: 4 z: -30 } material: mirror }
rectangle { p0 { x: -6 y: -4 z: 5 } p1 { x: 6 y: -4 z: 5 } p2 { x: 6 y: 4 z: 5 } p3 { x: -6 y: 4 z: 5 } material: mirror }
sphere { position { x: -2 y: 0 z: -12 } radius: 1.5 material: glass }
sphere { position { x: 2 y: 0 z: -14 } radius: 1.5 material: mirror }
show_checkerboard: true
"""


def costly_scene(path, width, height, picture="costly.png"):
    header = f'width: {width} height: {height} saveFile: true fname: "{picture}"\n'
    return write_scene(path, header + MANY_LIGHTS + FACING_MIRRORS)


def decoded_png(path):
    return np.asarray(Image.open(path).convert("RGB"))


def test_array_equals_the_saved_picture(workdir, capfd):
    scene = write_scene(workdir / "scene.txt", DETAILED_SCENE)
    frame = lumivex.RenderToArray(scene)
    out, err = capfd.readouterr()
    assert re.fullmatch(re.escape(STAGES) + PROGRESS + r"\nSaving file as out\.png\nDone\n" + COMPLETION, out), out
    assert err == ""
    assert frame.dtype == np.uint8
    assert frame.shape == (30, 40, 3)
    assert len(np.unique(frame.reshape(-1, 3), axis=0)) > 20, "the scene should give a detailed picture"
    assert np.array_equal(frame, decoded_png("out.png"))


def test_array_and_picture_match_render_scene(workdir):
    scene = write_scene(workdir / "scene.txt", DETAILED_SCENE)
    lumivex.RenderScene(scene)
    from_render_scene = (workdir / "out.png").read_bytes()
    (workdir / "out.png").unlink()
    frame = lumivex.RenderToArray(scene.encode())
    assert (workdir / "out.png").read_bytes() == from_render_scene
    assert np.array_equal(frame, decoded_png("out.png"))


def test_array_outlives_later_renders(workdir):
    scene = write_scene(workdir / "scene.txt", DETAILED_SCENE)
    first = lumivex.RenderToArray(scene)
    expected = decoded_png("out.png")
    write_scene(workdir / "other.txt", DETAILED_SCENE.replace("glass", "mirror").replace('"out.png"', '"other.png"'))
    second = lumivex.RenderToArray("other.txt")
    assert not np.array_equal(first, second)
    assert np.array_equal(first, expected)


@pytest.mark.parametrize("width, height", [(5, 3), (0, 3), (3, 0), (0, 0)])
def test_without_save_file_nothing_is_written(workdir, capfd, width, height):
    scene = write_scene(workdir / "scene.txt", f'width: {width} height: {height} saveFile: false fname: "out.png"\n')
    frame = lumivex.RenderToArray(scene)
    assert frame.shape == (height, width, 3)
    if frame.size:
        # The default background.
        assert (frame == np.array([50, 180, 205], dtype=np.uint8)).all()
    assert "Saving" not in capfd.readouterr().out
    assert [p.name for p in workdir.iterdir()] == ["scene.txt"]


@pytest.mark.parametrize(
    "scene_text, path",
    [
        (None, "absent.txt"),
        ("width: 4 height: 2 saveFile: true }\n", "scene.txt"),
        ('width: -1 height: 2 saveFile: true fname: "out.png"\n', "scene.txt"),
        ('width: 4 height: 2 saveFile: true fname: "out.png"\nobj { fname: "missing.obj" }\n', "scene.txt"),
        ('width: 40000 height: 40000 saveFile: true fname: "out.png"\n', "scene.txt"),
        ('width: 4 height: 2 saveFile: true fname: "no/such/dir/out.png"\n', "scene.txt"),
        (None, None),
        (None, 42),
    ],
    ids=["missing file", "syntax error", "negative width", "missing mesh", "huge frame", "unwritable", "None", "int"],
)
def test_failures_match_render_scene(workdir, capfd, scene_text, path):
    if scene_text is not None:
        write_scene(workdir / path, scene_text)
    outcomes = []
    for function in (lumivex.RenderScene, lumivex.RenderToArray):
        with pytest.raises(Exception) as raised:
            function(path)
        outcomes.append((type(raised.value), str(raised.value), capfd.readouterr()))
    rendered, arrayed = outcomes
    assert rendered[0] in (RuntimeError, MemoryError, TypeError)
    assert arrayed[0] is rendered[0]
    if rendered[0] is TypeError:
        # The message lists the function's own signature.
        assert "incompatible function arguments" in arrayed[1]
    else:
        assert arrayed[1:] == rendered[1:]
    assert not (workdir / "out.png").exists()


def longest_quiet_share(call):
    """The longest stretch of call() during which no other Python thread ran,
    as a share of the whole call."""
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.wait(0.001):
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        call()
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join()
    moments = [start] + [t for t in ticks if start < t < end] + [end]
    return max(b - a for a, b in zip(moments, moments[1:])) / (end - start)


@pytest.mark.parametrize(
    "name, releases",
    [("RenderScene", False), ("GenerateTemplate", False), ("GenerateTemplateNoComment", False), ("RenderToArray", True)],
)
def test_only_render_to_array_lets_other_threads_run(workdir, name, releases):
    # Renders for a few tenths of a second on two cores. Around the call
    # itself other threads may get a turn either way.
    scene = costly_scene(workdir / "scene.txt", 160, 120)
    quiet = longest_quiet_share(lambda: getattr(lumivex, name)(scene))
    if releases:
        assert quiet < 0.5
    else:
        assert quiet > 0.8


def test_calls_from_several_threads_never_overlap(workdir, capfd):
    # The ambient level is process-wide: jobs that overlapped would render
    # with each other's level.
    body = "sphere { position { x: 0 y: 0 z: -5 } radius: 2 material: red_rubber }\n"
    write_scene(workdir / "dark.txt", "width: 160 height: 120 saveFile: false ambient_light: 0\n" + body)
    write_scene(workdir / "bright.txt", "width: 160 height: 120 saveFile: false ambient_light: 3\n" + body)
    expected = {name: lumivex.RenderToArray(name) for name in ("dark.txt", "bright.txt")}
    assert not np.array_equal(expected["dark.txt"], expected["bright.txt"])
    capfd.readouterr()

    mismatches = []

    def render_to_arrays(scene):
        for _ in range(4):
            if not np.array_equal(lumivex.RenderToArray(scene), expected[scene]):
                mismatches.append(scene)

    def render_scenes(scene):
        for _ in range(4):
            lumivex.RenderScene(scene)

    threads = [
        threading.Thread(target=render_to_arrays, args=("dark.txt",), daemon=True),
        threading.Thread(target=render_to_arrays, args=("bright.txt",), daemon=True),
        # RenderScene keeps the interpreter lock; it must not deadlock with
        # calls that need it to look for Ctrl-C.
        threading.Thread(target=render_scenes, args=("dark.txt",), daemon=True),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=300)
    assert not any(thread.is_alive() for thread in threads), "the calls deadlocked"
    assert mismatches == []
    # Each job's messages come whole, one job after another.
    job = re.escape(STAGES) + PROGRESS + r"Done\n" + COMPLETION
    assert re.fullmatch(f"({job}){{12}}", capfd.readouterr().out)


# Interruption: a child process renders a frame that takes minutes and is sent
# SIGINT once its rows are rendering.
INTERRUPT_BOUND_SECONDS = 60


@pytest.fixture
def sigint_reaches_children():
    # A shell that starts a run in the background ignores SIGINT there, and
    # children inherit that; with a handler here they start with the default.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def interrupt_when(args, cwd, ready):
    """Starts args, sends SIGINT once its output matches ready, and returns
    the exit status, the output and the seconds from SIGINT to the end."""
    child = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = b""
        deadline = time.monotonic() + 300
        while not re.search(ready, seen, re.DOTALL):
            assert time.monotonic() < deadline, seen
            readable, _, _ = select.select([child.stdout], [], [], 1.0)
            if readable:
                chunk = os.read(child.stdout.fileno(), 4096)
                assert chunk, (seen, child.stderr.read())
                seen += chunk
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=INTERRUPT_BOUND_SECONDS)
        return child.returncode, (seen + out).decode(), err.decode(), time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_ctrl_c_stops_render_to_array_and_the_next_call_works(workdir, sigint_reaches_children):
    costly_scene(workdir / "costly.txt", 4000, 3000)
    write_scene(workdir / "small.txt", 'width: 3 height: 2 saveFile: true fname: "small.png"\n')
    script = textwrap.dedent(
        """
        import lumivex
        try:
            lumivex.RenderToArray("costly.txt")
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("\\ninterrupted", flush=True)
        print("next call", lumivex.RenderToArray("small.txt").shape, flush=True)
        """
    )
    status, out, err, _ = interrupt_when([sys.executable, "-c", script], workdir, rb"Rendering\n\[")
    assert status == 0, err
    assert "\ninterrupted\n" in out
    assert "finished" not in out
    assert "Saving file as costly.png" not in out
    assert out.endswith("next call (2, 3, 3)\n")
    assert sorted(p.name for p in workdir.iterdir()) == ["costly.txt", "small.png", "small.txt"]


def test_ctrl_c_stops_the_command_with_status_130(workdir, sigint_reaches_children):
    write_scene(workdir / "first.txt", 'width: 3 height: 2 saveFile: true fname: "first.png"\n')
    costly_scene(workdir / "costly.txt", 4000, 3000)
    write_scene(workdir / "last.txt", 'width: 3 height: 2 saveFile: true fname: "last.png"\n')
    status, out, err, _ = interrupt_when(
        [sys.executable, "-m", "lumivex", "first.txt", "costly.txt", "last.txt"],
        workdir,
        rb"Rendering\n.*Rendering\n\[",
    )
    assert status == 130
    assert err == "lumivex: interrupted\n"
    assert out.count("Saving file as") == 1
    assert sorted(p.name for p in workdir.iterdir()) == ["costly.txt", "first.png", "first.txt", "last.txt"]
