from ._core import (
    GenerateExample,
    GenerateTemplate,
    GenerateTemplateNoComment,
    RenderScene,
    RenderToArray,
    Scene,
    __doc__,
    __version__,
    write_png,
)

__all__ = [
    "RenderScene",
    "GenerateExample",
    "GenerateTemplate",
    "GenerateTemplateNoComment",
    "RenderToArray",
    "Scene",
    "write_png",
    "__version__",
]
