from ._core import (
    GenerateExample,
    GenerateTemplate,
    GenerateTemplateNoComment,
    RenderScene,
    RenderToArray,
    __doc__,
    __version__,
)

__all__ = [
    "RenderScene",
    "GenerateExample",
    "GenerateTemplate",
    "GenerateTemplateNoComment",
    "RenderToArray",
    "__version__",
]
