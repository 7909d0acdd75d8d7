"""Loads MuJoCo, whose C library the simulator extension links against, wherever pip put it.

MuJoCo chooses its OpenGL back end when it is first imported: EGL renders the simulator's cameras
offscreen without a display, so it is chosen here unless ``MUJOCO_GL`` says otherwise.
"""
import os
import sys

if sys.platform.startswith("linux"):
    os.environ.setdefault("MUJOCO_GL", "egl")

import mujoco  # type: ignore[import-untyped]  # noqa: E402, F401
