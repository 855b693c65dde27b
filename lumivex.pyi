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
