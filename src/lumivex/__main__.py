"""The lumivex command: renders scene files from the shell."""
import argparse
import contextlib
import os
import sys
from typing import Any, Optional, Sequence, Tuple, Type

from . import GenerateExample, RenderToArray, Scene, __version__, _view
from ._frames import frame_names, iterate_frames, require_distributed, turntable_cameras

# What a shell reports for a command that SIGINT ended.
EXIT_INTERRUPTED = 130


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="lumivex",
        description="Renders each scene file to the PNG file it names, as RenderScene does.",
        epilog="File names, on the command line and inside scenes, are relative to the "
        "current directory. Ctrl-C stops at once and writes no picture. "
        "'lumivex view MESH.obj' renders a mesh without a scene file; see 'lumivex view --help'. "
        "'lumivex frames SCENE --turntable N --output PATTERN' renders many views of one scene, "
        "here or on a Dask cluster; see 'lumivex frames --help'. A scene file named view or "
        "frames is given as ./view or ./frames.",
    )
    parser.add_argument("scenes", nargs="*", metavar="SCENE", help="a scene file in protobuf text format")
    parser.add_argument("--example", metavar="PATH", help="write the example scene to PATH first")
    parser.add_argument("--version", action="version", version=f"lumivex {__version__}")
    return parser


def _report_failure(path: str, error: Exception) -> None:
    message = str(error)
    # Most messages name the file already, in quotes.
    if f"'{path}'" not in message:
        message = f"{path}: {message}"
    print(f"lumivex: {message}", file=sys.stderr, flush=True)


def _interrupted() -> int:
    # Ends the line the progress bar was drawn on.
    print(flush=True)
    print("lumivex: interrupted", file=sys.stderr, flush=True)
    return EXIT_INTERRUPTED


def _run_view(argv: Sequence[str]) -> int:
    args = _view.parse_arguments(argv)
    failed = False
    try:
        for frame in _view.frames(args):
            try:
                _view.render_frame(frame)
            except (RuntimeError, MemoryError, OSError) as error:
                _report_failure(frame.mesh, error)
                failed = True
    except KeyboardInterrupt:
        return _interrupted()
    return 1 if failed else 0


# How long --scheduler waits for the scheduler to answer.
SCHEDULER_TIMEOUT_SECONDS = 10


def _frames_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="lumivex frames",
        description="Renders a turntable of the scene to numbered PNG files, in this process "
        "or on a Dask cluster.",
        epilog="The scene travels to the workers as its text and the bytes of its OBJ files; "
        "the workers write the frames, so with workers on other machines PATTERN must name a "
        "shared folder. Ctrl-C stops at once; frames already written stay.",
    )
    parser.add_argument("scene", metavar="SCENE", help="a scene file in protobuf text format")
    parser.add_argument(
        "--turntable", type=int, required=True, metavar="N", help="render N views on a circle about the y axis"
    )
    parser.add_argument(
        "--output", required=True, metavar="PATTERN", help="file names of the frames, such as frames/frame_{:04d}.png"
    )
    cluster = parser.add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", metavar="ADDRESS", help="render on the Dask cluster of this scheduler")
    cluster.add_argument(
        "--workers", type=int, metavar="N", help="render on a cluster of N worker processes started for the run"
    )
    return parser


def _draw_frame_progress(done: int, total: int) -> None:
    filled = done * 30 // total
    bar = "".join("=" if k < filled else ">" if k == filled else " " for k in range(30))
    print(f"[{bar}] {done}/{total} frames", end="\r", flush=True)


def _frames_main(argv: Sequence[str]) -> int:
    parser = _frames_parser()
    args = parser.parse_args(argv)
    if args.turntable < 1:
        parser.error("argument --turntable: give at least 1 frame")
    if args.workers is not None and args.workers < 1:
        parser.error("argument --workers: give at least 1 worker")
    try:
        try:
            scene = Scene.from_file(os.fsencode(args.scene))
        except (RuntimeError, MemoryError) as error:
            _report_failure(args.scene, error)
            return 1
        try:
            _render_turntable(scene, args)
        except (RuntimeError, MemoryError, OSError, ValueError, ImportError) as error:
            print(f"lumivex: {error}", file=sys.stderr, flush=True)
            return 1
    except KeyboardInterrupt:
        return _interrupted()
    return 0


def _render_turntable(scene: Scene, args: argparse.Namespace) -> None:
    cameras = turntable_cameras(scene, args.turntable)
    # A wrong pattern fails before a cluster is started or reached.
    frame_names(args.output, len(cameras))
    with contextlib.ExitStack() as stack:
        client: Any = None
        # Dask's failures of a frame: one that each worker it was given to
        # died of, or one the scheduler dropped.
        lost_frames: Tuple[Type[Exception], ...] = ()
        if args.scheduler is not None:
            distributed = require_distributed("--scheduler")
            try:
                client = distributed.Client(args.scheduler, timeout=SCHEDULER_TIMEOUT_SECONDS)
            except OSError as error:
                raise RuntimeError(f"cannot reach the scheduler at {args.scheduler}: {error}") from None
            stack.enter_context(client)
        elif args.workers is not None:
            distributed = require_distributed("--workers")
            # The scheduler's web server always starts; on a port of its own,
            # another cluster on the machine never holds it.
            cluster = stack.enter_context(
                distributed.LocalCluster(
                    n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=":0"
                )
            )
            client = stack.enter_context(distributed.Client(cluster))
        if client is not None:
            lost_frames = (distributed.KilledWorker, distributed.client.FutureCancelledError)
        _draw_frame_progress(0, len(cameras))
        try:
            for done, _ in enumerate(iterate_frames(scene, cameras, client, args.output), start=1):
                _draw_frame_progress(done, len(cameras))
        except lost_frames as error:
            raise RuntimeError(f"{type(error).__name__}: {error}") from None
        print(flush=True)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command with argv (default: sys.argv[1:]) and returns its exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments[:1] == ["view"]:
        return _run_view(arguments[1:])
    if arguments[:1] == ["frames"]:
        return _frames_main(arguments[1:])
    parser = _parser()
    args = parser.parse_args(arguments)
    if not args.scenes and args.example is None:
        parser.error("give at least one SCENE or --example PATH")
    failed = False
    try:
        if args.example is not None:
            try:
                GenerateExample(os.fsencode(args.example))
            except (RuntimeError, MemoryError) as error:
                _report_failure(args.example, error)
                failed = True
        for scene in args.scenes:
            try:
                # Renders and saves as RenderScene does, but Ctrl-C can stop it.
                RenderToArray(os.fsencode(scene))
            except (RuntimeError, MemoryError) as error:
                _report_failure(scene, error)
                failed = True
    except KeyboardInterrupt:
        return _interrupted()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
