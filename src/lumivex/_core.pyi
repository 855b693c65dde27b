"""
        Pybind11 lumivex plugin
        -----------------------
        .. currentmodule:: lumivex
        .. autosummary::
           :toctree: _generate
           RenderScene
           GenerateExample
           GenerateTemplate
           GenerateTemplateNoComment
    """

import os
from typing import Any, Mapping, Sequence

import numpy
import numpy.typing

__version__: str

def RenderScene(path: str | bytes, /) -> None:
    """
        Render scene described in text_proto file.
    """

def GenerateExample(path: str | bytes, /) -> None:
    """
        Generates a textproto file of a Example scene and saves it to the specified file.
    """

def GenerateTemplate(path: str | bytes, /) -> None:
    """
        Generates an empty Template with comments for a scene.
    """

def GenerateTemplateNoComment(path: str | bytes, /) -> None:
    """
        Generates an empty Template WITHOUT comments for a scene.
    """

def RenderToArray(path: str | bytes, /) -> numpy.typing.NDArray[numpy.uint8]:
    """
        Render scene described in text_proto file and return the picture.

        The scene renders and saves as with RenderScene. The picture comes back
        as a numpy array of uint8 of shape (height, width, 3), row 0 at the top.
        Ctrl-C stops the render and raises KeyboardInterrupt.
    """

_Point = Sequence[float] | Mapping[str, float]

def write_png(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], picture: numpy.typing.NDArray[numpy.uint8]) -> None:
    """
        Write a picture as the renderer writes its PNG files.

        picture is a uint8 array of shape (height, width, 3), row 0 at the
        top. The file is replaced atomically: it holds the old picture or the
        new one, never a part. Errors raise RuntimeError.
    """

class Scene:
    """
        A scene loaded once and rendered many times.

        Construct one with Scene.from_file, Scene.from_text or
        Scene.from_dict: each reads the scene and its OBJ files at once, and
        raises RuntimeError naming the file and line, or the field, of the
        first error. The hierarchy is built at the first render and kept for
        every later one. Renders use the scene's own ambient_light (0.05 when
        it gives none), write no file and print nothing unless asked.
        Scenes pickle as their text and the bytes of their OBJ files.
    """

    @staticmethod
    def from_file(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> Scene: ...
    @staticmethod
    def from_text(text: str) -> Scene: ...
    @staticmethod
    def from_dict(mapping: Mapping[str, Any]) -> Scene: ...
    def render(
        self,
        camera: Mapping[str, _Point | float] | None = None,
        width: int | None = None,
        height: int | None = None,
        antialiasing: int | None = None,
        progress: bool = False,
    ) -> numpy.typing.NDArray[numpy.uint8]: ...
    def render_passes(
        self,
        camera: Mapping[str, _Point | float] | None = None,
        width: int | None = None,
        height: int | None = None,
    ) -> dict[str, numpy.typing.NDArray[Any]]: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def shape_count(self) -> int: ...
    @property
    def bounds(self) -> tuple[tuple[float, float, float], tuple[float, float, float]]: ...
    @property
    def content_key(self) -> str: ...
    def to_text(self) -> str: ...
    def to_dict(self) -> dict[str, Any]: ...
    def __getstate__(self) -> tuple[str, dict[str, bytes]]: ...
    def __setstate__(self, state: tuple[str, dict[str, bytes]], /) -> None: ...
