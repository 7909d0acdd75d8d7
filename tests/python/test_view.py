"""korvex.view: the scene follows the arm's frame poses (checked through viser's server-side scene), and a
real browser, headless Chromium, shows the arm."""
import base64
import itertools
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import numpy as np
import pytest
from PIL import Image
from websockets.sync.client import connect as websocket_connect

import korvex
import korvex.sim
from conftest import _simulator, connect
from korvex.view import FRAMES, View, capsule

WAIT = 10.0  # s, the bound of every wait on the arm
CHROMIUM_TIMEOUT = 60  # s per page load
SCENE_SETTLE = 2.0  # s of rendering after the scene arrived
BROWSER_ATTEMPTS = 3


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.001)


def update_at_rest(view, targets):
    """Updates the view and returns the state it drew: one read while the arm did not move around it (on a
    loaded host a settled arm still creeps by more than the comparison's tolerance between two reads)."""
    for _ in range(100):
        before = targets.state()
        view.update()
        after = targets.state()
        if np.abs(after.q - before.q).max() < 1e-9:
            return after
    raise AssertionError("the arm did not hold still around an update")


def pose_of(handle):
    """A viser scene node's pose as a 4x4 matrix."""
    w, x, y, z = handle.wxyz
    R = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                  [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                  [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])
    M = np.eye(4)
    M[:3, :3], M[:3, 3] = R, handle.position
    return M


@pytest.mark.parametrize("start, end", [((0, 0, 0), (0, 0, 0.3)), ((0.1, -0.2, 0.3), (0.4, 0.1, 0.0)),
                                        ((0, 0, 0), (0, 0, 0))])
def test_capsule_surrounds_its_segment(start, end):
    vertices, faces = capsule(np.array(start, float), np.array(end, float), 0.05)
    a, b = np.array(start, float), np.array(end, float)
    d = b - a
    t = np.clip(((vertices - a) @ d) / max(d @ d, 1e-12), 0, 1)
    distance = np.linalg.norm(vertices - (a + t[:, None] * d), axis=1)
    np.testing.assert_allclose(distance, 0.05, atol=1e-6)
    assert faces.max() < len(vertices) and faces.shape[1] == 3


@pytest.mark.parametrize("model", ["zk2", "zk1"])
@pytest.mark.parametrize("kind", ["joint_targets", "cartesian_targets"])
def test_scene_follows_a_target_control(model, kind):
    with _simulator(model) as sim:
        robot = connect(sim.address)
        arm = robot.model()
        with getattr(robot, kind)(backend="robot") as t:
            view = View(t, arm, port=0)
            try:
                goal = t.target()
                goal[0 if kind == "joint_targets" else 2] -= 0.1
                t.move_to(goal)
                wait_until(lambda: np.linalg.norm(t.state().dq) < 1e-4 and
                           np.linalg.norm(t.state().O_T_EE[:3, 3] - t.target_pose()[:3, 3]
                                          if kind == "cartesian_targets" else t.state().q - goal) < 1e-3)
                state = update_at_rest(view, t)
                for name in FRAMES:
                    expected = arm.pose(name, state.q, state.F_T_EE, state.EE_T_K)
                    np.testing.assert_allclose(pose_of(view.frames[name]), expected, atol=1e-5, err_msg=name)
                target = t.target_pose() if kind == "cartesian_targets" else arm.pose(
                    "ee", goal, state.F_T_EE, state.EE_T_K)
                np.testing.assert_allclose(pose_of(view.target), target, atol=1e-5)
                assert view.target.visible and view.trail.visible
                assert view.trail.points.shape[1:] == (2, 3)
            finally:
                view.close()


def test_scene_of_a_simulator_shows_its_gripper(sim):
    hand = korvex.sim.GripperSimulator("127.0.0.1", 0)
    with hand, View(sim, gripper=hand, port=0, rate=60) as view:
        wait_until(lambda: view.updates >= 3)
        for name, expected in zip(FRAMES, sim.frame_poses()):
            np.testing.assert_allclose(pose_of(view.frames[name]), expected, atol=1e-6, err_msg=name)
        gap = view.fingers[0].position[1] - view.fingers[1].position[1]
        np.testing.assert_allclose(gap, hand.width + view.fingers[0].dimensions[1], atol=1e-9)


def test_scene_of_a_robot_at_rest(zk1_sim):
    robot = connect(zk1_sim.address)
    view = View(robot, port=0)
    try:
        state = robot.read_once()
        np.testing.assert_allclose(pose_of(view.frames["ee"]), state.O_T_EE, atol=1e-5)
        assert not view.target.visible
    finally:
        view.close()


def test_scene_of_a_simulator_in_a_scene_draws_its_objects_where_they_are():
    pytest.importorskip("mujoco")
    sim = korvex.sim.ArmSimulator("zk2", scene="tabletop")  # not started: the objects stay where they are put
    with View(sim, port=0) as view:
        assert set(view.objects) == set(sim.objects) == {"red_cube", "green_cube", "blue_cube"}
        red = [s for s in view.shapes if s["body"] == "red_cube"]
        assert len(red) == 1 and red[0]["handle"].dimensions == pytest.approx((0.04, 0.04, 0.04))
        assert red[0]["color"][0] > 200 > 2 * max(red[0]["color"][1:])
        table = [s["handle"].dimensions for s in view.shapes if s["body"] is None and s["type"] == "box"]
        assert pytest.approx((1.3, 1.2, 0.04)) in table
        pose = np.eye(4)
        pose[:3, :3] = [[0, -1, 0], [1, 0, 0], [0, 0, 1]]
        pose[:3, 3] = 0.3, -0.3, 0.2
        sim.set_object_pose("red_cube", pose)
        wait_until(lambda: np.allclose(pose_of(view.objects["red_cube"]), pose, atol=1e-6))


def test_a_target_control_needs_the_model(sim):
    robot = connect(sim.address)
    with robot.joint_targets(backend="robot") as t, pytest.raises(ValueError, match=r"View\(targets, robot.model\(\)\)"):
        View(t, port=0)


# A sanitizer run preloads its runtime into Python; the browser is not ours to instrument.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def chromium():
    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    if exe is None:
        pytest.skip("headless Chromium is not installed (Debian package chromium; scripts/setup installs it)")
    probe = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60, env=BROWSER_ENV)
    if probe.returncode != 0:
        pytest.skip(f"chromium cannot run here: {probe.stderr.strip()[-300:]}")
    return exe


def screenshot(exe, url, path, profile):
    """The page as the browser shows it, taken over the DevTools protocol once the scene has arrived and had time
    to render (the command line's virtual-time screenshot never finishes now and then on a page that keeps
    streaming)."""
    errors = []
    for attempt in range(BROWSER_ATTEMPTS):
        try:
            path.write_bytes(_devtools_screenshot(exe, url, profile / str(attempt)))
            return np.asarray(Image.open(path).convert("RGB"), dtype=np.int16)
        except (AssertionError, OSError, TimeoutError, ValueError, KeyError) as error:
            errors.append(repr(error)[:500])
    pytest.fail("; ".join(errors))


def _devtools_screenshot(exe, url, profile):
    # Software WebGL; no first-run, sync, update or reporting traffic: the page is the only address it reaches.
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
             "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-domain-reliability", "--metrics-recording-only",
             "--hide-scrollbars", "--window-size=800,600", "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=0", f"--user-data-dir={profile}"]
    deadline = time.monotonic() + CHROMIUM_TIMEOUT
    browser = subprocess.Popen([exe, *flags, url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env=BROWSER_ENV, start_new_session=True)
    try:
        port_file = profile / "DevToolsActivePort"
        while not (port_file.exists() and port_file.read_text().strip()):
            assert browser.poll() is None, f"the browser ended with {browser.returncode}"
            assert time.monotonic() < deadline, "the browser opened no DevTools port"
            time.sleep(0.05)
        port = int(port_file.read_text().split()[0])
        while True:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as listing:
                pages = [p for p in json.load(listing) if p.get("type") == "page"]
            if pages:
                break
            assert time.monotonic() < deadline, "the browser shows no page"
            time.sleep(0.05)
        with websocket_connect(pages[0]["webSocketDebuggerUrl"], open_timeout=10, max_size=None) as ws:
            ids = itertools.count(1)

            def call(method, **params):
                number = next(ids)
                ws.send(json.dumps({"id": number, "method": method, "params": params}))
                while True:
                    reply = json.loads(ws.recv(timeout=max(0.1, deadline - time.monotonic())))
                    if reply.get("id") == number:
                        assert "error" not in reply, reply
                        return reply["result"]

            # The panel's text comes with the scene over the view's websocket.
            while not call("Runtime.evaluate", expression="document.body !== null && "
                           "document.body.innerText.includes('mode') && document.querySelector('canvas') !== null",
                           returnByValue=True)["result"].get("value"):
                assert time.monotonic() < deadline, "the scene did not arrive"
                time.sleep(0.1)
            time.sleep(SCENE_SETTLE)
            return base64.b64decode(call("Page.captureScreenshot", format="png")["data"])
    finally:
        os.killpg(browser.pid, signal.SIGKILL)  # with its renderer and GPU processes
        browser.wait(timeout=30)


# Two software-rendered page loads: under a loaded host they take far longer than the default per-test limit.
@pytest.mark.timeout(2 * BROWSER_ATTEMPTS * CHROMIUM_TIMEOUT + 60)
def test_browser_shows_the_arm_and_the_scene_tracks_a_move(sim, tmp_path):
    exe = chromium()
    robot = connect(sim.address)
    arm = robot.model()
    with robot.joint_targets(backend="robot") as t:
        view = View(t, arm, port=0)
        try:
            with_arm = screenshot(exe, view.url, tmp_path / "arm.png", tmp_path / "profile")
            for handle in [view.base, *view.frames.values(), view.trail]:
                handle.visible = False
            empty = screenshot(exe, view.url, tmp_path / "empty.png", tmp_path / "profile")
            # The arm stands in the middle of the picture, below the panels.
            changed = np.any(np.abs(with_arm - empty) > 20, axis=2)  # light grey capsules on white
            h, w = changed.shape
            middle = changed[h // 4: 7 * h // 8, w // 4: 3 * w // 4]
            assert middle.sum() > 2000, f"only {middle.sum()} pixels show the arm"
            # After a move the scene's end effector is where the model puts it for the new state.
            goal = t.target()
            goal[0] += 0.3
            t.move_to(goal)
            wait_until(lambda: np.abs(t.state().q - goal).max() < 1e-3 and np.abs(t.state().dq).max() < 1e-4)
            state = update_at_rest(view, t)
            np.testing.assert_allclose(pose_of(view.frames["ee"]), arm.pose("ee", state.q, state.F_T_EE), atol=1e-5)
        finally:
            view.close()


def test_command_line_program_serves_the_view():
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvex.sim", "--no-gripper", "--host", "127.0.0.1", "--port", "0", "--view",
         "--view-port", "0"],
        stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        deadline = time.monotonic() + 60
        while not any("view on" in line for line in lines):
            assert time.monotonic() < deadline and proc.poll() is None, lines
            lines.append(proc.stdout.readline())
        url = next(line for line in lines if "view on" in line).split("view on ")[1].strip()
        assert url.startswith("http://127.0.0.1:")
        import urllib.request

        with urllib.request.urlopen(url, timeout=30) as page:
            assert page.status == 200 and b"<html" in page.read().lower()
    finally:
        proc.terminate()
        assert proc.wait(timeout=20) == 0
        proc.stdout.close()


def test_view_example_serves_and_ends():
    # The example runs a realtime arm: after a host stall of tens of milliseconds the arm may end the
    # motion for missed commands, which says nothing about the view. Only that outcome is tried again.
    for _ in range(3):
        done = subprocess.run([sys.executable, str(Path(__file__).resolve().parents[2] / "examples" / "view.py"),
                               "--seconds", "1", "--port", "0"], capture_output=True, text=True, timeout=120)
        if done.returncode == 0 or "communication_constraints_violation" not in done.stderr:
            break
    assert done.returncode == 0, done.stderr
    assert "open http://127.0.0.1:" in done.stdout
