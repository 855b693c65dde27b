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
