"""The lumivex command, run as a separate process as a shell would run it."""
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from helpers import COMPLETION, DATA_DIR, PROGRESS, STAGES, run_fresh, write_scene

MODULE = [sys.executable, "-m", "lumivex"]
CONSOLE_SCRIPT = [str(Path(sysconfig.get_path("scripts")) / "lumivex")]


def run_command(args, cwd, command=MODULE):
    # Decoded by hand: text mode would turn the progress bar's carriage returns into newlines.
    result = subprocess.run(command + args, cwd=cwd, capture_output=True, timeout=300)
    result.stdout = result.stdout.decode()
    result.stderr = result.stderr.decode()
    return result


def saved_render_output(name):
    return re.escape(STAGES) + PROGRESS + rf"\nSaving file as {re.escape(name)}\nDone\n" + COMPLETION


def picture_scene(workdir, name, picture, width=6, height=4):
    return write_scene(workdir / name, f'width: {width} height: {height} saveFile: true fname: "{picture}"\n')


@pytest.mark.parametrize("command", [MODULE, CONSOLE_SCRIPT], ids=["python -m lumivex", "lumivex"])
def test_both_commands_render_a_scene_as_render_scene_does(workdir, command):
    picture_scene(workdir, "scene.txt", "out.png")
    result = run_command(["scene.txt"], workdir, command)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(saved_render_output("out.png"), result.stdout), result.stdout
    assert result.stderr == ""
    from_command = (workdir / "out.png").read_bytes()

    (workdir / "out.png").unlink()
    run_fresh('import lumivex\nlumivex.RenderScene("scene.txt")\n', workdir)
    assert (workdir / "out.png").read_bytes() == from_command


def test_several_scenes_render_in_order(workdir):
    for n in (1, 2, 3):
        picture_scene(workdir, f"scene{n}.txt", f"out{n}.png", width=n, height=2)
    result = run_command(["scene1.txt", "scene2.txt", "scene3.txt"], workdir)
    assert result.returncode == 0, result.stderr
    expected = "".join(saved_render_output(f"out{n}.png") for n in (1, 2, 3))
    assert re.fullmatch(expected, result.stdout), result.stdout
    assert [size for *size, _ in re.findall(COMPLETION, result.stdout)] == [["1", "2"], ["2", "2"], ["3", "2"]]


def test_a_failing_scene_is_reported_and_the_others_still_render(workdir):
    picture_scene(workdir, "first.txt", "first.png")
    write_scene(workdir / "negative.txt", 'width: -1 height: 2 saveFile: true fname: "negative.png"\n')
    write_scene(workdir / "broken.txt", "width: 4 height: 2 saveFile: true }\n")
    picture_scene(workdir, "last.txt", "last.png")
    result = run_command(["first.txt", "absent.txt", "negative.txt", "broken.txt", "last.txt"], workdir)
    assert result.returncode == 1
    reports = [line for line in result.stderr.splitlines() if line.startswith("lumivex: ")]
    assert reports == [
        "lumivex: Failed to read scene file 'absent.txt': No such file or directory",
        "lumivex: negative.txt: Invalid values for Resize(x,y)",
        "lumivex: Failed to read scene file 'broken.txt': line 1, column 35: Expected identifier, got: }",
    ]
    assert sorted(p.name for p in workdir.glob("*.png")) == ["first.png", "last.png"]
    assert result.stdout.count("Saving file as ") == 2


def test_example_option_writes_the_example_scene(workdir):
    result = run_command(["--example", "example.txt"], workdir)
    assert result.returncode == 0, result.stderr
    assert (workdir / "example.txt").read_bytes() == (DATA_DIR / "example_scene.textproto").read_bytes()


def test_example_option_is_written_before_the_scenes_render(workdir):
    result = run_command(["--example", "example.txt", "example.txt"], workdir)
    assert result.returncode == 0, result.stderr
    assert (workdir / "GeneratedSceneImg.png").is_file()


def test_example_that_cannot_be_written_fails(workdir):
    result = run_command(["--example", "no/such/dir/example.txt"], workdir)
    assert result.returncode == 1
    assert result.stderr.startswith("lumivex: Failed to write")
    assert "'no/such/dir/example.txt'" in result.stderr


@pytest.mark.parametrize(
    "args, status, stream, pattern",
    [
        ([], 2, "stderr", r"usage: lumivex .*\nlumivex: error: give at least one SCENE or --example PATH\n"),
        (["--bogus", "scene.txt"], 2, "stderr", r"usage: lumivex .*\nlumivex: error: unrecognized arguments: --bogus\n"),
        (["--example"], 2, "stderr", r"usage: lumivex .*\nlumivex: error: argument --example: expected one argument\n"),
        (["--version"], 0, "stdout", r"lumivex dev\n"),
        (["--help"], 0, "stdout", r"usage: lumivex \[-h\] \[--example PATH\] \[--version\] \[SCENE \.\.\.\]\n.*--example PATH.*"),
    ],
    ids=["no arguments", "unknown option", "option without value", "version", "help"],
)
def test_usage(workdir, args, status, stream, pattern):
    result = run_command(args, workdir)
    assert result.returncode == status
    assert re.fullmatch(pattern, getattr(result, stream), re.DOTALL), getattr(result, stream)
    assert list(workdir.iterdir()) == []
