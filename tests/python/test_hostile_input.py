"""Scene and OBJ files from anywhere: each gives a picture or a clear error, never
a crash, a hang or a damaged file. Every render runs in its own interpreter so
that a crash fails one test instead of ending the run."""
import json
import re
import subprocess
import sys
import textwrap

import pytest

from helpers import png_size

# A picture that the failing cases must leave exactly as it was.
OLD_PICTURE = b"old picture bytes"

# The child's address space is capped well below the machine's memory, so a
# size check that went missing shows as an error here, not as the OOM killer.
RENDER_IN_CHILD = textwrap.dedent(
    """
    import json, resource, sys
    import lumivex
    limit = 8 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        lumivex.RenderScene(sys.argv[1])
        outcome = {"error": None}
    except Exception as e:
        outcome = {"error": type(e).__name__, "message": str(e)}
    print(json.dumps(outcome), file=sys.stderr)
    """
)


def render_in_child(workdir, scene="scene.txt"):
    child = subprocess.run(
        [sys.executable, "-c", RENDER_IN_CHILD, scene],
        cwd=workdir,
        capture_output=True,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr.decode(errors="replace")[-4000:]
    return json.loads(child.stderr.decode(errors="replace").splitlines()[-1])


def files_in(directory):
    return {
        str(p.relative_to(directory)): (p.read_bytes() if p.is_file() else "dir")
        for p in directory.rglob("*")
    }


def scene_text(body, header="width: 4 height: 2 saveFile: true fname: \"out.png\"\n"):
    return (header + body).encode()


def fan_mesh(corners):
    """A convex polygon of the given number of corners as one face line."""
    import math

    lines = [
        f"v {math.cos(2 * math.pi * k / corners):.6f} {math.sin(2 * math.pi * k / corners):.6f} -4"
        for k in range(corners)
    ]
    lines.append("f " + " ".join(str(k + 1) for k in range(corners)))
    return ("\n".join(lines) + "\n").encode()


TRIANGLE_OBJ = b"v -1 -1 -4\nv 1 -1 -4\nv 0 1 -4\nf 1 2 3\n"
GARBAGE = bytes((k * 7919 + (k >> 3)) % 256 for k in range(200_000))
MEGABYTES = 8 << 20

# id, files to create (name -> bytes; None makes a directory), and either the
# picture size or the error type with a pattern its message must match.
CASES = [
    ("nan coordinates", {"scene.txt": scene_text(
        "sphere { position { x: nan y: 0 z: -5 } radius: 1 }\n"
        "triangle { p0 { x: nan y: nan z: nan } p1 { x: 1 y: 0 z: -5 } p2 { x: 0 y: 1 z: -5 } }\n"
        "light { position { x: 0 y: nan z: 0 } intensity: 1 }\n")}, (4, 2)),
    ("infinite coordinates", {"scene.txt": scene_text(
        "sphere { position { x: inf y: -inf z: -5 } radius: 1 }\n"
        "rectangle { p0 { x: -inf y: 0 z: -5 } p1 { x: inf y: 0 z: -5 } p2 { x: inf y: 1 z: -5 }"
        " p3 { x: 0 y: inf z: -5 } material: mirror }\n"
        "light { position { x: inf y: inf z: -inf } intensity: 1 }\n")}, (4, 2)),
    ("huge coordinates", {"scene.txt": scene_text(
        "sphere { position { x: 1e38 y: -1e38 z: -1e38 } radius: 1 material: glass }\n"
        "triangle { p0 { x: -1e38 y: -1e38 z: -5 } p1 { x: 1e38 y: -1e38 z: -5 }"
        " p2 { x: 0 y: 1e38 z: -5 } material: mirror }\n"
        "light { position { x: 1e38 y: 1e38 z: 1e38 } intensity: 1 }\n")}, (4, 2)),
    ("nan, infinite and huge radii", {"scene.txt": scene_text(
        "sphere { position { x: 0 y: 0 z: -5 } radius: nan }\n"
        "sphere { position { x: 1 y: 0 z: -5 } radius: inf material: glass }\n"
        "sphere { position { x: 0 y: 1 z: -5 } radius: 1e38 material: mirror }\n")}, (4, 2)),
    ("negative radius", {"scene.txt": scene_text(
        "sphere { position { x: 0 y: 0 z: -5 } radius: -2 material: glass }\n")}, (4, 2)),
    ("nan, infinite and huge intensities", {"scene.txt": scene_text(
        "sphere { position { x: 0 y: 0 z: -5 } radius: 1 }\n"
        "light { position { x: 1 y: 1 z: 1 } intensity: nan }\n"
        "light { position { x: -1 y: 1 z: 1 } intensity: -inf }\n"
        "light { position { x: 0 y: 5 z: 1 } intensity: 1e38 }\n"
        "ambient_light: inf\n")}, (4, 2)),
    ("zero width", {"scene.txt": scene_text("", 'width: 0 height: 2 saveFile: true fname: "out.png"\n')},
     ("RuntimeError", r"^Cannot save image 'out\.png': the picture is 0 by 2 pixels")),
    ("zero height", {"scene.txt": scene_text("", 'width: 3 height: 0 saveFile: true fname: "out.png"\n')},
     ("RuntimeError", r"^Cannot save image 'out\.png': the picture is 3 by 0 pixels")),
    ("two billion squared", {"scene.txt": scene_text(
        "", 'width: 2000000000 height: 2000000000 saveFile: true fname: "out.png"\n')},
     ("MemoryError", r"^A picture of 2000000000 by 2000000000 pixels needs more than")),
    ("thirty gigabytes", {"scene.txt": scene_text(
        "", 'width: 100000 height: 100000 saveFile: true fname: "out.png"\n')},
     ("MemoryError", r"^A picture of 100000 by 100000 pixels needs more than the 1024 MiB")),
    ("one row of six gigabytes", {"scene.txt": scene_text(
        "", 'width: 2000000000 height: 1 saveFile: false\n')},
     ("MemoryError", r"^A picture of 2000000000 by 1 pixels")),
    ("negative height", {"scene.txt": scene_text(
        "", 'width: 4 height: -2000000000 saveFile: true fname: "out.png"\n')},
     ("RuntimeError", r"^Invalid values for Resize\(x,y\)$")),
    ("megabytes of comment on one scene line", {"scene.txt": scene_text(
        "#" + "x" * MEGABYTES + "\nsphere { position { x: 0 y: 0 z: -5 } radius: 1 }\n")}, (4, 2)),
    ("a hundred thousand spheres on one scene line", {"scene.txt": scene_text(
        "sphere { position { x: 0 y: 0 z: -5 } radius: 1 } " * 100_000 + "\n")}, (4, 2)),
    ("megabytes of string on one scene line", {"scene.txt": scene_text(
        "", 'width: 4 height: 2 saveFile: true fname: "' + "x" * MEGABYTES + '"\n')},
     ("RuntimeError", r"^Failed to write image 'x{100}")),
    ("megabytes on one OBJ line", {
        "scene.txt": scene_text('obj { fname: "mesh.obj" }\n'),
        "mesh.obj": b"#" + b"y" * MEGABYTES + b"\nv " + b"1" * MEGABYTES + b" 0 -4\n" + TRIANGLE_OBJ},
     (4, 2)),
    ("binary scene", {"scene.txt": GARBAGE},
     ("RuntimeError", r"^Failed to read scene file 'scene\.txt': line \d+, column \d+: ")),
    ("garbage after v and f", {
        "scene.txt": scene_text('obj { fname: "mesh.obj" }\n'),
        "mesh.obj": b"".join(b"v " + GARBAGE[k:k + 30] + b"\nf " + GARBAGE[k + 30:k + 60] + b"\n"
                             for k in range(0, 60_000, 60))},
     ("RuntimeError", r"^Invalid face in the \.obj file 'mesh\.obj' at line \d+: ")),
    # Garbage holds no "v " or "f " line start, so the mesh is empty.
    ("binary OBJ", {"scene.txt": scene_text('obj { fname: "mesh.obj" }\n'), "mesh.obj": GARBAGE}, (4, 2)),
    ("UTF-16 OBJ", {
        "scene.txt": scene_text('obj { fname: "mesh.obj" }\n'),
        "mesh.obj": TRIANGLE_OBJ.decode().encode("utf-16")}, (4, 2)),
    ("UTF-16 scene", {"scene.txt": scene_text("").decode().encode("utf-16")},
     ("RuntimeError", r"^Failed to read scene file 'scene\.txt': line 1, column 1: ")),
    ("directory as OBJ", {"scene.txt": scene_text('obj { fname: "adir" }\n'), "adir": None},
     ("RuntimeError", r"^Failed to read the \.obj file 'adir': Is a directory$")),
    ("directory as output", {"scene.txt": scene_text("", 'width: 4 height: 2 saveFile: true fname: "adir"\n'),
                             "adir": None},
     ("RuntimeError", r"^Failed to write image 'adir': Is a directory$")),
    ("output folder missing", {"scene.txt": scene_text("", 'width: 4 height: 2 saveFile: true fname: "no/out.png"\n')},
     ("RuntimeError", r"^Failed to write image 'no/out\.png': No such file or directory$")),
    ("OBJ entry naming the scene itself", {"scene.txt": scene_text('obj { fname: "scene.txt" }\n')}, (4, 2)),
    ("face with five thousand entries", {
        "scene.txt": scene_text('obj { fname: "mesh.obj" }\n'), "mesh.obj": fan_mesh(5000)}, (4, 2)),
    ("a hundred thousand nested braces", {"scene.txt": scene_text("sphere " + "{" * 100_000 + "}" * 100_000)},
     ("RuntimeError", r"^Failed to read scene file 'scene\.txt': line 2, column \d+: ")),
    ("OBJ face naming a vertex far past the end", {
        "scene.txt": scene_text('obj { fname: "mesh.obj" }\n'), "mesh.obj": TRIANGLE_OBJ + b"f 1 2 2147483647\n"},
     ("RuntimeError", r"^Invalid face in the \.obj file 'mesh\.obj' at line 5: vertex 2147483647 does not exist")),
]


@pytest.mark.parametrize("files, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_hostile_input_gives_a_picture_or_a_clear_error(workdir, files, expected):
    (workdir / "out.png").write_bytes(OLD_PICTURE)
    for name, content in files.items():
        if content is None:
            (workdir / name).mkdir()
        else:
            (workdir / name).write_bytes(content)
    before = files_in(workdir)

    outcome = render_in_child(workdir)

    after = files_in(workdir)
    if isinstance(expected[0], int):
        assert outcome["error"] is None, outcome
        assert png_size(workdir / "out.png") == expected
        del before["out.png"], after["out.png"]
    else:
        error, pattern = expected
        assert outcome["error"] == error, outcome
        assert re.search(pattern, outcome["message"]), outcome["message"][:300]
    assert after == before


def test_memory_stays_flat_over_two_hundred_renders(workdir):
    (workdir / "mesh.obj").write_bytes(TRIANGLE_OBJ)
    (workdir / "scene.txt").write_bytes(scene_text(
        "sphere { position { x: 0 y: 0 z: -5 } radius: 1 material: glass }\n"
        'obj { fname: "mesh.obj" material: mirror }\n',
        "width: 160 height: 120 saveFile: false\n"))
    script = textwrap.dedent(
        """
        import os
        import lumivex

        def resident_bytes():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

        for _ in range(20):
            lumivex.RenderScene("scene.txt")
        warm = resident_bytes()
        for _ in range(200):
            lumivex.RenderScene("scene.txt")
        print("GROWTH", resident_bytes() - warm)
        """
    )
    child = subprocess.run([sys.executable, "-c", script], cwd=workdir, capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0, child.stderr
    growth = int(re.search(r"GROWTH (-?\d+)", child.stdout).group(1))
    # Leaking the 57 600-byte frame of each render would add 11 MB.
    assert growth < 4 << 20, growth
