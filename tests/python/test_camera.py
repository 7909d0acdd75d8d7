"""Cameras of a scene: images and depth rendered offscreen, checked against where the scene's bodies are."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvex.sim

mujoco = pytest.importorskip("mujoco")

W, H = 320, 240
CUBES = {"red_cube": (0, 1, 2), "green_cube": (1, 0, 2), "blue_cube": (2, 0, 1)}  # dominant channel first


def project(sim, camera, point):
    """Pixel (row, column) of a base-frame point in the named camera's image, and its depth [m]."""
    m = mujoco.MjModel.from_xml_string(sim.mjcf())
    d = mujoco.MjData(m)
    d.qpos[:] = sim.qpos()
    mujoco.mj_forward(m, d)
    cam = d.cam(camera)
    v = cam.xmat.reshape(3, 3).T @ (np.asarray(point) - cam.xpos)  # a camera looks along its -z
    f = H / 2 / np.tan(np.radians(m.cam(camera).fovy[0]) / 2)
    return (int(round(H / 2 - f * v[1] / -v[2])), int(round(W / 2 + f * v[0] / -v[2]))), -v[2]


def test_the_scene_camera_shows_the_arm_and_the_cubes():
    sim = korvex.sim.ArmSimulator("zk2", scene="tabletop")
    rgb, depth = sim.render("scene", W, H, depth=True)
    assert rgb.shape == (H, W, 3) and rgb.dtype == np.uint8
    assert depth.shape == (H, W) and depth.dtype == np.float32
    empty = korvex.sim.ArmSimulator("zk2", scene="empty").render("scene", W, H)
    for name, (strong, *weak) in CUBES.items():
        (r, c), distance = project(sim, "scene", sim.objects[name][:3, 3])
        assert np.abs(rgb[r, c].astype(int) - empty[r, c]).sum() > 50, name  # not there without the cube
        assert rgb[r, c, strong] > 1.5 * max(rgb[r, c, weak]), (name, rgb[r, c])
        assert distance - 0.05 < depth[r, c] < distance, name  # its near face, a few cm before its centre
    # The arm stands in both scenes: its elbow (joint 4) looks the same, at its own distance.
    (r, c), distance = project(sim, "scene", sim.frame_poses()[3][:3, 3])
    np.testing.assert_array_equal(rgb[r, c], empty[r, c])
    assert rgb[r, c].min() > 40 and np.ptp(rgb[r, c]) < 10, rgb[r, c]  # grey, not the black background
    assert distance - 0.1 < depth[r, c] < distance  # the links' surface around it
    # Another thread gets the same image: every image is drawn on the one render thread.
    seen = []
    worker = threading.Thread(target=lambda: seen.append(sim.render("scene", W, H)), name="korvex-test-render")
    worker.start()
    worker.join(60)
    assert seen and np.array_equal(seen[0], rgb)


def test_render_refuses_what_it_cannot_draw():
    sim = korvex.sim.ArmSimulator("zk2", scene="tabletop")
    cases = [
        (("wrist", 64, 48), ValueError, 'no camera named "wrist" in the scene (it has "scene", "hand")'),
        (("scene", 0, 48), ValueError, "image width must be 1 to 4096 pixels, got 0"),
        (("scene", 64, 4097), ValueError, "image height must be 1 to 4096 pixels, got 4097"),
        (("scene", 6.4, 48), ValueError, "image width must be 1 to 4096 pixels, got 6.4"),
        (("scene", True, 48), ValueError, "image width must be 1 to 4096 pixels, got True"),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as e:
            sim.render(*args)
        assert str(e.value) == "korvex-sim: " + message
    with pytest.raises(RuntimeError, match=r'rendering needs a scene: ArmSimulator\(..., scene="tabletop"\)'):
        korvex.sim.ArmSimulator("zk2").render()
    assert sim.render("hand", 1, 1).shape == (1, 1, 3)  # the smallest image, after the refusals


def test_a_display_back_end_chosen_before_korvex_is_named():
    # MuJoCo imported first without MUJOCO_GL picks GLFW, which needs a display.
    code = ("import mujoco, korvex.sim\n"
            "try:\n korvex.sim.ArmSimulator('zk2', scene='empty').render('scene', 8, 8)\n"
            "except RuntimeError as e:\n print(e)")
    env = {k: v for k, v in os.environ.items() if k not in ("MUJOCO_GL", "DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=env)
    assert "korvex-sim: cannot render offscreen with MuJoCo's glfw back end" in done.stdout, done.stdout + done.stderr
    assert "set MUJOCO_GL=egl before MuJoCo is first imported" in done.stdout
