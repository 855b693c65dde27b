import pydoc
import re
from pathlib import Path

import pytest

import lumivex
from helpers import COMPLETION, PROGRESS, STAGES, png_size, write_scene

MODULE_DOC = (
    "\n        Pybind11 lumivex plugin\n        -----------------------\n"
    "        .. currentmodule:: lumivex\n        .. autosummary::\n"
    "           :toctree: _generate\n           RenderScene\n           GenerateExample\n"
    "           GenerateTemplate\n           GenerateTemplateNoComment\n    "
)

DOCSTRINGS = {
    "RenderScene": "\n        Render scene described in text_proto file.\n    ",
    "GenerateExample": "\n        Generates a textproto file of a Example scene and saves it to the specified file.\n    ",
    "GenerateTemplate": "\n        Generates an empty Template with comments for a scene.\n    ",
    "GenerateTemplateNoComment": "\n        Generates an empty Template WITHOUT comments for a scene.\n    ",
}

RENDER_JOB_NAMES = ["RenderScene", "GenerateTemplate", "GenerateTemplateNoComment"]


def test_version_is_dev():
    assert lumivex.__version__ == "dev"


def test_public_names_are_the_functions_and_the_version():
    public = sorted(name for name in dir(lumivex) if not name.startswith("_"))
    assert public == sorted([*DOCSTRINGS, "RenderToArray", "Scene", "write_png", "render_frames", "turntable_cameras"])
    assert sorted(lumivex.__all__) == sorted([*public, "__version__"])


def test_module_docstring_and_help():
    assert lumivex.__doc__ == MODULE_DOC
    shown = pydoc.render_doc(lumivex, renderer=pydoc.plaintext)
    assert "DESCRIPTION\n    Pybind11 lumivex plugin\n    -----------------------\n" in shown


@pytest.mark.parametrize("name", DOCSTRINGS)
def test_function_docstring_follows_the_signature(name):
    # The binding library puts its signature line ahead of the docstring.
    doc = getattr(lumivex, name).__doc__
    assert doc.startswith(f"{name}(arg0: str) -> None\n")
    assert DOCSTRINGS[name] in doc


@pytest.mark.parametrize("name", RENDER_JOB_NAMES)
def test_render_job_names_render_the_scene(workdir, capfd, name):
    scene = write_scene(workdir / "scene.txt", 'width: 4 height: 2 saveFile: true fname: "out.png"\n')
    getattr(lumivex, name)(scene)
    out, _ = capfd.readouterr()
    assert re.fullmatch(re.escape(STAGES) + PROGRESS + r"\nSaving file as out\.png\nDone\n" + COMPLETION, out)
    assert png_size("out.png") == (4, 2)


@pytest.mark.parametrize("name", RENDER_JOB_NAMES)
def test_render_job_names_refuse_a_missing_scene_file(workdir, capfd, name):
    with pytest.raises(RuntimeError, match="'absent.txt': No such file or directory"):
        getattr(lumivex, name)(b"absent.txt")
    assert capfd.readouterr().out == "Loading proto file\n"


@pytest.mark.parametrize("name", DOCSTRINGS)
def test_none_is_refused_before_anything_is_printed(workdir, capfd, name):
    with pytest.raises(RuntimeError, match="path"):
        getattr(lumivex, name)(None)
    assert capfd.readouterr() == ("", "")
    assert list(workdir.iterdir()) == []


@pytest.mark.parametrize("name", DOCSTRINGS)
@pytest.mark.parametrize(
    "args", [(42,), (Path("scene.txt"),), (), ("a.txt", "b.txt")], ids=["int", "Path", "none", "two"]
)
def test_other_arguments_are_type_errors(workdir, capfd, name, args):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(lumivex, name)(*args)
    assert capfd.readouterr() == ("", "")
