"""mypy sees the package's types: the installed stubs and py.typed."""
import subprocess
import sys
import textwrap

# Lines 1 to 9 are right; each later line holds one mistake.
USES = textwrap.dedent(
    """\
    from typing_extensions import assert_type
    import numpy
    import numpy.typing
    import lumivex
    lumivex.RenderScene("scene.txt")
    lumivex.GenerateExample(b"example.txt")
    frame = lumivex.RenderToArray("scene.txt")
    assert_type(frame, numpy.typing.NDArray[numpy.uint8])
    version: str = lumivex.__version__
    lumivex.RenderScene(3)
    lumivex.GenerateTemplate("a.txt", "b.txt")
    lumivex.RenderToArray(path="scene.txt")
    lumivex.GenerateTemplateNoComment(None)
    """
)


def test_mypy_checks_calls_against_the_stubs(tmp_path):
    (tmp_path / "uses.py").write_text(USES)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir", str(tmp_path / "cache"), "uses.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
    )
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert [error.split(":")[1] for error in errors] == ["10", "11", "12", "13"], result.stdout
    assert 'Argument 1 to "RenderScene" has incompatible type "int"' in errors[0]
    assert 'Too many arguments for "GenerateTemplate"' in errors[1]
    assert 'Unexpected keyword argument "path" for "RenderToArray"' in errors[2]
    assert 'Argument 1 to "GenerateTemplateNoComment" has incompatible type "None"' in errors[3]
