"""Many frames of one scene: in this process, or as tasks on a Dask cluster."""
import contextlib
import errno
import glob
import math
import os
import pickle
import threading
from collections import OrderedDict
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Tuple, Union, overload

import numpy
import numpy.typing

from ._core import Scene, write_png

INSTALL_HINT = "pip install lumivex[distributed]"

# What render_frames passes on to Scene.render for every frame.
RENDER_OPTIONS = ("width", "height", "antialiasing")

Point = Tuple[float, float, float]
Frame = numpy.typing.NDArray[numpy.uint8]
OutputPattern = Union[str, "os.PathLike[str]"]


def require_distributed(what: str) -> Any:
    """The distributed module, or an ImportError that says how to install it."""
    try:
        import distributed
    except ImportError as error:
        raise ImportError(f"{what} needs Dask's distributed scheduler: {INSTALL_HINT}") from error
    return distributed


class _ShippedScene:
    """A scene as it travels to the workers: its pickle (the scene text and the
    bytes of its OBJ files) and a key taken from that content. A worker
    receives it as bytes and builds the scene from them only when it has no
    scene of that content yet."""

    def __init__(self, key: str, data: bytes) -> None:
        self.key = key
        self.data = data

    @classmethod
    def of(cls, scene: Scene) -> "_ShippedScene":
        return cls(scene.content_key, pickle.dumps(scene, protocol=pickle.HIGHEST_PROTOCOL))


# The scenes a worker built last, by content, newest last. They outlive the
# Dask data they came from, which Dask may drop from a worker between two of
# its frames and send again; two let a job beside the one at hand keep its
# scene too.
SCENES_KEPT_PER_WORKER = 2
_built_here: "OrderedDict[str, Scene]" = OrderedDict()
_built_here_lock = threading.Lock()


def _scene_on_worker(shipped: _ShippedScene) -> Scene:
    with _built_here_lock:
        scene = _built_here.get(shipped.key)
        if scene is None:
            scene = pickle.loads(shipped.data)
            _built_here[shipped.key] = scene
            while len(_built_here) > SCENES_KEPT_PER_WORKER:
                _built_here.popitem(last=False)
        _built_here.move_to_end(shipped.key)
        return scene


def _remove_leftovers(name: str) -> None:
    # write_png writes beside name first, under name + ".tmp." and the
    # writer's process id and count, then renames. A worker killed between
    # the two leaves that file; the attempt that writes the frame again
    # removes it.
    for leftover in glob.glob(glob.escape(name) + ".tmp.*"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(leftover)


def _render_frame(scene: Scene, camera: Any, name: Optional[str], options: Dict[str, Any]) -> Any:
    picture = scene.render(camera=camera, **options)
    if name is None:
        return picture
    write_png(name, picture)
    _remove_leftovers(name)
    return name


def _render_shipped_frame(shipped: _ShippedScene, camera: Any, name: Optional[str], options: Dict[str, Any]) -> Any:
    return _render_frame(_scene_on_worker(shipped), camera, name, options)


def frame_names(output: Any, count: int) -> List[str]:
    """The file names the pattern output gives frames 0 to count - 1, after
    checking that they differ and that their folders exist and can be written."""
    pattern = os.fspath(output)
    if not isinstance(pattern, str):
        raise TypeError(f"output must be a str pattern such as 'frames/frame_{{:04d}}.png', not {pattern!r}")
    try:
        names = [pattern.format(index) for index in range(max(count, 2))]
    except (ValueError, IndexError, KeyError, AttributeError) as error:
        raise ValueError(
            f"output pattern {pattern!r} is not a pattern for the frame number, such as "
            f"'frames/frame_{{:04d}}.png': {type(error).__name__}: {error}"
        ) from None
    if len(set(names)) < len(names):
        raise ValueError(
            f"output pattern {pattern!r} gives two frames the same file name; "
            "it needs a field for the frame number, such as {:04d}"
        )
    for folder in sorted({os.path.dirname(name) or os.curdir for name in names[:count]}):
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, f"output folder does not exist (pattern {pattern!r})", folder)
        if not os.access(folder, os.W_OK | os.X_OK):
            raise PermissionError(errno.EACCES, f"output folder cannot be written (pattern {pattern!r})", folder)
    return names[:count]


def _checked_options(render_options: Mapping[str, Any]) -> Dict[str, Any]:
    for option in render_options:
        if option not in RENDER_OPTIONS:
            raise TypeError(
                f"render_frames() got an unexpected keyword argument {option!r}; "
                f"it passes on {', '.join(RENDER_OPTIONS)}"
            )
    return dict(render_options)


def iterate_frames(
    scene: Scene,
    cameras: Iterable[Any],
    client: Any = None,
    output: Any = None,
    **render_options: Any,
) -> Iterator[Tuple[int, Any]]:
    """Yields (index, frame) as the frames are done: in order without a
    client, in the order they finish with one. Everything is checked before
    the first frame is rendered or submitted."""
    if not isinstance(scene, Scene):
        raise TypeError(f"scene must be a lumivex.Scene, not {type(scene).__name__}")
    cameras = list(cameras)
    options = _checked_options(render_options)
    names: List[Optional[str]] = [None] * len(cameras)
    if output is not None:
        names = list(frame_names(output, len(cameras)))
    if client is None:
        for index, (camera, name) in enumerate(zip(cameras, names)):
            yield index, _render_frame(scene, camera, name, options)
        return
    distributed = require_distributed("render_frames with a client")
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a dask.distributed.Client, not {type(client).__name__}")
    # Once to every worker now; workers that join later fetch it from one
    # that has it. Its Dask key is new for each call, since a key that an
    # earlier call released may still be on its way out.
    shipped_future = client.scatter(_ShippedScene.of(scene), broadcast=True, hash=False)
    # Workers may run in another folder: they get the names whole.
    futures = [
        client.submit(
            _render_shipped_frame, shipped_future, camera, None if name is None else os.path.abspath(name), options
        )
        for camera, name in zip(cameras, names)
    ]
    # Equal cameras and names make equal tasks, which Dask runs once.
    indices: Dict[str, List[int]] = {}
    for index, future in enumerate(futures):
        indices.setdefault(future.key, []).append(index)
    try:
        for future in distributed.as_completed({future.key: future for future in futures}.values()):
            frame = future.result()
            for index in indices[future.key]:
                yield index, frame if output is None else names[index]
    finally:
        client.cancel(futures)
        shipped_future.release()


@overload
def render_frames(
    scene: Scene, cameras: Iterable[Any], client: Any = None, output: None = None, **render_options: Any
) -> List[Frame]: ...


@overload
def render_frames(
    scene: Scene, cameras: Iterable[Any], client: Any, output: OutputPattern, **render_options: Any
) -> List[str]: ...


@overload
def render_frames(
    scene: Scene, cameras: Iterable[Any], client: Any = None, *, output: OutputPattern, **render_options: Any
) -> List[str]: ...


def render_frames(
    scene: Scene,
    cameras: Iterable[Any],
    client: Any = None,
    output: Optional[OutputPattern] = None,
    **render_options: Any,
) -> Union[List[Frame], List[str]]:
    """Renders scene once for each camera and returns the frames in the order
    of cameras: uint8 arrays of shape (height, width, 3), or, when output is a
    pattern such as "frames/frame_{:04d}.png", the names of the PNG files the
    frames were written to (frame i to output.format(i)).

    Each camera is what Scene.render takes; render_options (width, height,
    antialiasing) apply to every frame. Without a client the frames render
    here one after another on one scene, whose hierarchy is built once. With
    a dask.distributed.Client each frame is a task on its cluster: the scene
    travels to every worker once, as its text and the bytes of its OBJ files,
    and each worker builds it once and keeps the last two scenes it built for
    the frames that follow. The workers write the files, atomically, under
    the names made absolute here. Frames lost with a worker are rendered
    again by Dask.
    """
    cameras = list(cameras)
    frames: List[Any] = [None] * len(cameras)
    for index, frame in iterate_frames(scene, cameras, client, output, **render_options):
        frames[index] = frame
    return frames


def _coordinates(message: Mapping[str, Any], field: str, default: Point) -> Point:
    point = message.get(field)
    if point is None:
        return default
    return (float(point["x"]), float(point["y"]), float(point["z"]))


def _turned(point: Point, centre: Point, cos_angle: float, sin_angle: float) -> Point:
    # A turn about the vertical line through centre, as a mesh's y rotation turns it.
    dx = point[0] - centre[0]
    dz = point[2] - centre[2]
    return (centre[0] + cos_angle * dx + sin_angle * dz, point[1], centre[2] - sin_angle * dx + cos_angle * dz)


def turntable_cameras(scene: Scene, n: int) -> List[Dict[str, Any]]:
    """n cameras on a circle about the vertical axis through the scene's centre.

    The centre is the scene camera's look_at or, for a scene without a camera
    or whose camera gives no look_at, the centre of the shapes' bounds. The
    first camera stands where the scene's camera does (the origin without
    one), looks at the centre and keeps the scene camera's up and fov;
    camera k is the first turned by k * 360 / n degrees about the vertical
    line through the centre, counter-clockwise seen from above, so all keep
    its height and its distance from the axis. Each is a mapping that
    Scene.render and render_frames take.
    """
    if isinstance(n, bool) or not isinstance(n, int) or n < 1:
        raise ValueError(f"n must be a whole number of cameras, at least 1, not {n!r}")
    camera = scene.to_dict().get("camera", {})
    position = _coordinates(camera, "position", (0.0, 0.0, 0.0))
    up = _coordinates(camera, "up", (0.0, 1.0, 0.0))
    fov = float(camera.get("fov", 60.0))
    if "look_at" in camera:
        centre = _coordinates(camera, "look_at", position)
    elif scene.shape_count == 0:
        raise ValueError("a scene without shapes has no centre to turn about; give its camera a look_at")
    else:
        low, high = scene.bounds
        centre = ((low[0] + high[0]) / 2, (low[1] + high[1]) / 2, (low[2] + high[2]) / 2)
    if position == centre:
        raise ValueError(f"the camera stands at {centre}, the centre the turntable turns about; give it a look_at")
    origin = (0.0, 0.0, 0.0)
    cameras = []
    for k in range(n):
        angle = 2 * math.pi * k / n
        cos_angle, sin_angle = math.cos(angle), math.sin(angle)
        cameras.append(
            {
                "position": _turned(position, centre, cos_angle, sin_angle) if k else position,
                "look_at": centre,
                "up": _turned(up, origin, cos_angle, sin_angle) if k else up,
                "fov": fov,
            }
        )
    return cameras
