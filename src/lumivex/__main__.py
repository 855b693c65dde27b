"""The lumivex command: renders scene files from the shell."""
import argparse
import os
import sys
from typing import Optional, Sequence

from . import GenerateExample, RenderToArray, __version__, _view

# What a shell reports for a command that SIGINT ended.
EXIT_INTERRUPTED = 130


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="lumivex",
        description="Renders each scene file to the PNG file it names, as RenderScene does.",
        epilog="File names, on the command line and inside scenes, are relative to the "
        "current directory. Ctrl-C stops at once and writes no picture. "
        "'lumivex view MESH.obj' renders a mesh without a scene file; see 'lumivex view --help' "
        "(a scene file named view is given as ./view).",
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


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command with argv (default: sys.argv[1:]) and returns its exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments[:1] == ["view"]:
        return _run_view(arguments[1:])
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
