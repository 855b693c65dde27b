"""Scene files, expected console output and picture checks shared by the tests."""
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

DATA_DIR = Path(__file__).parent / "data"

STAGES = (
    "Loading proto file\n"
    "Loading scene config\n"
    "Loading lights\n"
    "Loading spheres\n"
    "Loading triangles\n"
    "Loading rectangles\n"
    "Loading .obj files\n"
    "Rendering\n"
)
# One or more progress bars, each overwriting the previous one.
PROGRESS = r"(\[[=> ]{30}\] \d+ %\r)+"
COMPLETION = r"Completed (-?\d+)x(-?\d+) image in (\d+) ms\n"


def write_scene(path, body):
    Path(path).write_text(textwrap.dedent(body))
    return str(path)


def png_size(path):
    """Width and height from the IHDR chunk, which must come first."""
    data = Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def run_fresh(script, cwd):
    """Runs script in a new interpreter, for behaviour that depends on process state."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=True,
    )
