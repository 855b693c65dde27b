"""`lumivex view`: an OBJ file rendered whole in one command, through a scene file."""
import argparse
import math
import os
import tempfile
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

import numpy

from ._core import RenderToArray, Scene

# The names a scene file gives the presets.
MATERIALS = (
    "ivory",
    "red_rubber",
    "green_rubber",
    "blue_rubber",
    "orange_rubber",
    "pink_rubber",
    "red_plastic",
    "black_plastic",
    "mirror",
    "glass",
    "chessboard",
)

# The mesh is scaled so that its largest extent is this, and set on the
# checkerboard, the plane y = -1.
MESH_SIZE = 2.0
FLOOR_Y = -1.0
FOV_DEGREES = 40.0
# The share of the picture's half width and half height the mesh's box may
# fill, seen from the camera.
FRAME_FILL = 0.9
# Steeper views would look along the up direction.
STEEPEST_ELEVATION = 89.0
AMBIENT_LIGHT = 0.05
BACKGROUND = (50, 180, 205)

Vec = Tuple[float, float, float]


@dataclass(frozen=True)
class ViewOptions:
    width: int
    height: int
    antialiasing: int
    material: str
    azimuth: float
    elevation: float
    # The azimuths whose views the camera's distance must fit: a turntable
    # keeps one distance all round.
    framed_azimuths: Tuple[float, ...] = ()


def _float_text(value: float) -> str:
    """The shortest text that reads back as the float32 value rounds to."""
    single = numpy.float32(value)
    text = str(single)
    # A scene reads a number as a double, then rounds it to float: the short
    # form must survive both roundings, or the exact double is written.
    if numpy.float32(float(text)) != single:
        text = repr(float(single))
    return text


def _pos(name: str, p: Vec) -> str:
    x, y, z = (_float_text(c) for c in p)
    return f"{name} {{ x: {x} y: {y} z: {z} }}"


def _on_sphere(centre: Vec, radius: float, azimuth: float, elevation: float) -> Vec:
    """The point radius away from centre, azimuth degrees from +z towards +x and
    elevation degrees above the horizon."""
    a, e = math.radians(azimuth), math.radians(elevation)
    return (
        centre[0] + radius * math.cos(e) * math.sin(a),
        centre[1] + radius * math.sin(e),
        centre[2] + radius * math.cos(e) * math.cos(a),
    )


def _framing_distance(
    corners: "numpy.ndarray", target: "numpy.ndarray", options: ViewOptions, azimuth: float
) -> float:
    """How far from target a camera at azimuth stands for the box corners to
    fill FRAME_FILL of the picture along its tighter side."""
    tan_up = math.tan(math.radians(FOV_DEGREES) * 0.5) * FRAME_FILL
    tan_across = tan_up * options.width / options.height
    towards = numpy.array(_on_sphere((0.0, 0.0, 0.0), 1.0, azimuth, options.elevation))
    forward = -towards
    right = numpy.cross(forward, [0.0, 1.0, 0.0])
    right /= numpy.linalg.norm(right)
    up = numpy.cross(right, forward)

    def fits(distance: float) -> bool:
        offsets = corners - (target + distance * towards)
        along = offsets @ forward
        if numpy.any(along <= 0.0):
            return False
        return bool(
            numpy.all(numpy.abs(offsets @ right) <= tan_across * along)
            and numpy.all(numpy.abs(offsets @ up) <= tan_up * along)
        )

    # The box's bounding sphere always fits from far enough; halving the gap
    # between a distance that fits and one that does not finds the nearest.
    radius = max(float(numpy.max(numpy.linalg.norm(corners - target, axis=1))), 1e-3)
    far = radius / math.sin(math.atan(min(tan_up, tan_across))) * 1.01
    near = 0.0
    for _ in range(50):
        middle = 0.5 * (near + far)
        if fits(middle):
            far = middle
        else:
            near = middle
    return far


def view_scene(mesh: str, output: str, options: ViewOptions, bounds: Tuple[Vec, Vec]) -> str:
    """The text of the scene that shows mesh, whose face vertices span bounds,
    and saves the picture as output."""
    lower, upper = bounds
    extent = max(u - l for l, u in zip(lower, upper))
    scale = MESH_SIZE / extent if extent > 0 else 1.0
    centre = [(l + u) * 0.5 for l, u in zip(lower, upper)]
    translation = (-scale * centre[0], FLOOR_Y - scale * lower[1], -scale * centre[2])
    height = scale * (upper[1] - lower[1])
    target = (0.0, FLOOR_Y + height * 0.5, 0.0)
    corners = numpy.array(
        [[x, y, z] for x in (lower[0], upper[0]) for y in (lower[1], upper[1]) for z in (lower[2], upper[2])]
    ) * scale + numpy.array(translation)
    distance = max(
        _framing_distance(corners, numpy.array(target), options, azimuth)
        for azimuth in options.framed_azimuths or (options.azimuth,)
    )
    position = _on_sphere(target, distance, options.azimuth, options.elevation)
    # The lights turn with the camera, so that every side is lit alike.
    key = _on_sphere(target, 20.0, options.azimuth - 45.0, options.elevation + 35.0)
    fill = _on_sphere(target, 20.0, options.azimuth + 70.0, 15.0)
    r, g, b = BACKGROUND
    lines = [
        f"# lumivex view of {mesh}; render it again with: lumivex SCENE",
        f"width: {options.width}",
        f"height: {options.height}",
        "saveFile: true",
        f"fname: {_quoted(output)}",
        "show_checkerboard: true",
        f"background_color {{ r: {r} g: {g} b: {b} }}",
        f"ambient_light: {_float_text(AMBIENT_LIGHT)}",
        f"antialiasing: {options.antialiasing}",
        "triangle_normals: toward_ray",
        f"camera {{ {_pos('position', position)} {_pos('look_at', target)} "
        f"up {{ x: 0 y: 1 z: 0 }} fov: {_float_text(FOV_DEGREES)} }}",
        f"light {{ {_pos('position', key)} intensity: 1.3 }}",
        f"light {{ {_pos('position', fill)} intensity: 0.6 }}",
        f"obj {{ fname: {_quoted(mesh)} material: {options.material} "
        f"scale: {_float_text(scale)} {_pos('translation', translation)} smooth: true }}",
    ]
    return "\n".join(lines) + "\n"


def _quoted(text: str) -> str:
    escaped = text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
    return f'"{escaped}"'


def numbered(path: str, frame: int) -> str:
    """path with _000, _001, ... before its extension."""
    stem, extension = os.path.splitext(path)
    return f"{stem}_{frame:03d}{extension}"


@dataclass(frozen=True)
class Frame:
    mesh: str
    output: str
    scene_path: Optional[str]
    options: ViewOptions


def _size(text: str) -> Tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WxH, such as 800x600, not {text!r}") from None
    if width <= 0 or height <= 0:
        raise argparse.ArgumentTypeError(f"width and height must be positive, not {text!r}")
    return width, height


def _samples(text: str) -> int:
    value = _positive(text)
    if value > 16:
        raise argparse.ArgumentTypeError(f"must be at most 16, not {value}")
    return value


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def parser() -> argparse.ArgumentParser:
    view = argparse.ArgumentParser(
        prog="lumivex view",
        description="Renders each OBJ mesh whole: scaled to a size of 2, set on the "
        "checkerboard and seen from the front, a little to the left and above, under two lights.",
        epilog="The picture is made through a scene file, which --scene keeps: "
        "'lumivex SCENE' renders it again, run from the same directory.",
    )
    view.add_argument("meshes", nargs="+", metavar="MESH.obj", help="a Wavefront OBJ file")
    view.add_argument("-o", "--output", metavar="PNG",
                      help="the picture (default: the mesh's file name with .png, in the current directory)")
    view.add_argument("--size", type=_size, default="800x600", metavar="WxH",
                      help="picture size in pixels (default: %(default)s)")
    view.add_argument("--antialiasing", type=_samples, default=3, metavar="K",
                      help="K x K rays per pixel, 1 to 16 (default: %(default)s)")
    view.add_argument("--material", choices=MATERIALS, default="ivory", metavar="NAME",
                      help="the mesh's material, one of " + ", ".join(MATERIALS) + " (default: %(default)s)")
    view.add_argument("--azimuth", type=float, default=-30.0, metavar="DEGREES",
                      help="how far the camera is turned about the vertical from the front, "
                      "positive to the right (default: %(default)s)")
    view.add_argument("--elevation", type=float, default=20.0, metavar="DEGREES",
                      help="how far the camera is raised above the horizon (default: %(default)s)")
    view.add_argument("--turntable", type=_positive, metavar="N",
                      help="render N frames around the mesh, named as the output with _000, _001, ... "
                      "before its extension (default: one picture)")
    view.add_argument("--scene", metavar="OUT.textproto",
                      help="also write the scene rendered; with --turntable, one per frame, numbered as "
                      "the pictures (default: none)")
    return view


def frames(args: argparse.Namespace) -> List[Frame]:
    """The pictures args ask for, in order."""
    width, height = args.size
    result = []
    for mesh in args.meshes:
        output = args.output or os.path.splitext(os.path.basename(mesh))[0] + ".png"
        count = args.turntable or 1
        azimuths = tuple(args.azimuth + 360.0 * k / count for k in range(count))
        for k, azimuth in enumerate(azimuths):
            options = ViewOptions(
                width=width,
                height=height,
                antialiasing=args.antialiasing,
                material=args.material,
                azimuth=azimuth,
                elevation=args.elevation,
                framed_azimuths=azimuths,
            )
            if args.turntable:
                scene = numbered(args.scene, k) if args.scene else None
                result.append(Frame(mesh, numbered(output, k), scene, options))
            else:
                result.append(Frame(mesh, output, args.scene, options))
    return result


def check_arguments(view: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if not abs(args.elevation) <= STEEPEST_ELEVATION:
        view.error(f"--elevation must lie between -{STEEPEST_ELEVATION:g} and {STEEPEST_ELEVATION:g} degrees")
    if not math.isfinite(args.azimuth):
        view.error("--azimuth must be a finite number of degrees")
    if len(args.meshes) > 1 and (args.output or args.scene):
        view.error("-o/--output and --scene name one mesh's files: give one MESH.obj with them")


def mesh_bounds(mesh: str) -> Tuple[Vec, Vec]:
    """The lower and upper corners of the mesh's faces, read as a scene reads it."""
    scene = Scene.from_text(f"width: 1 height: 1 obj {{ fname: {_quoted(mesh)} }}\n")
    if scene.shape_count == 0:
        raise RuntimeError(f"The .obj file '{mesh}' has no faces to show")
    return scene.bounds


def write_scene(frame: Frame) -> str:
    """Writes the frame's scene and returns its path: the one asked for, or a
    temporary file the caller removes."""
    text = view_scene(frame.mesh, frame.output, frame.options, mesh_bounds(frame.mesh))
    if frame.scene_path is not None:
        with open(frame.scene_path, "w", encoding="utf-8") as file:
            file.write(text)
        return frame.scene_path
    handle, path = tempfile.mkstemp(prefix="lumivex-view-", suffix=".textproto")
    with os.fdopen(handle, "w", encoding="utf-8") as file:
        file.write(text)
    return path


def parse_arguments(argv: Sequence[str]) -> argparse.Namespace:
    view = parser()
    args = view.parse_args(argv)
    check_arguments(view, args)
    return args


def render_frame(frame: Frame) -> None:
    """Renders and saves one picture through its scene file."""
    path = write_scene(frame)
    try:
        # Renders and saves as RenderScene does, but Ctrl-C can stop it.
        RenderToArray(os.fsencode(path))
    finally:
        if frame.scene_path is None:
            os.remove(path)
