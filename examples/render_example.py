"""Writes the example scene to the current directory and renders it."""
import os

import lumivex

SCENE_FILE = "example_scene.textproto"
# The example scene names its own picture file.
PICTURE_FILE = "GeneratedSceneImg.png"

lumivex.GenerateExample(SCENE_FILE)
lumivex.RenderScene(SCENE_FILE)
print(f"Scene written to {os.path.abspath(SCENE_FILE)}")
print(f"Picture written to {os.path.abspath(PICTURE_FILE)}")
