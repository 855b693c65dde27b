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
from ._frames import render_frames, turntable_cameras

__all__ = [
    "RenderScene",
    "GenerateExample",
    "GenerateTemplate",
    "GenerateTemplateNoComment",
    "RenderToArray",
    "Scene",
    "write_png",
    "render_frames",
    "turntable_cameras",
    "__version__",
]
