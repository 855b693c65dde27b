import pytest

import lumivex
from helpers import DATA_DIR, png_size, run_fresh, write_scene

EXPECTED = (DATA_DIR / "example_scene.textproto").read_bytes()


def test_example_file_in_a_fresh_process(tmp_path):
    # Writing twice leaves one copy: the file is replaced, not appended to.
    result = run_fresh(
        """
        import lumivex
        lumivex.GenerateExample("example.txt")
        lumivex.GenerateExample(b"example.txt")
        """,
        tmp_path,
    )
    assert result.stdout == "Done\nDone\n"
    written = (tmp_path / "example.txt").read_bytes()
    assert len(written) == 1357
    assert written == EXPECTED
    assert [p.name for p in tmp_path.iterdir()] == ["example.txt"]


def test_example_exports_the_ambient_level_left_by_earlier_renders(tmp_path):
    write_scene(tmp_path / "bright.txt", "width: 1 height: 1 saveFile: false ambient_light: 0.3\n")
    write_scene(tmp_path / "plain.txt", "width: 1 height: 1 saveFile: false\n")
    run_fresh(
        """
        import lumivex
        lumivex.GenerateExample("before.txt")
        lumivex.RenderScene("bright.txt")
        lumivex.GenerateExample("after_bright.txt")
        lumivex.RenderScene("plain.txt")
        lumivex.GenerateExample("after_plain.txt")
        """,
        tmp_path,
    )
    for name, level in [("before", "0.05"), ("after_bright", "0.3"), ("after_plain", "0.3")]:
        text = (tmp_path / f"{name}.txt").read_text()
        assert text.split("\n\n#Example obj file usage")[0].endswith(f"\nambient_light: {level}"), name


def test_rendering_the_example_gives_a_600_by_300_picture(workdir, capfd):
    lumivex.GenerateExample("example.txt")
    lumivex.RenderScene("example.txt")
    out, err = capfd.readouterr()
    assert err == ""
    assert "\nSaving file as GeneratedSceneImg.png\nDone\nCompleted 600x300 image in " in out
    assert png_size("GeneratedSceneImg.png") == (600, 300)


@pytest.mark.parametrize("target", ["no/such/dir/example.txt", "a_directory"])
def test_unwritable_path_raises_and_leaves_nothing(workdir, capfd, target):
    (workdir / "a_directory").mkdir()
    with pytest.raises(RuntimeError, match=f"^Failed to write scene file '{target}': "):
        lumivex.GenerateExample(target)
    assert capfd.readouterr() == ("", "")
    assert [p.name for p in workdir.iterdir()] == ["a_directory"]
    assert list((workdir / "a_directory").iterdir()) == []
