"""Cartesian targets on the default backend, "impedance": korvex solves the inverse kinematics and computes
the joint torques against the simulated arm in lockstep, on both arm models."""
import re
import time

import numpy as np
import pytest

import korvex
from conftest import WAIT, wait_until

FROZEN = ("korvex target control: the measured pose strayed further than max_deviation (or max_angular_deviation) "
          "from the start; the target was frozen where the command was and the motion finished from rest.")
SETTLE = 0.001  # m and rad, the default settle tolerance
MARGIN = 0.05  # rad, the default joint_position_margin
SPRING_BAND = MARGIN - 0.02  # rad from a limit: the last part of a joint's range
# The arms' joint limits, lower and upper.
LIMITS = {
    "zk2": (np.array([-2.7501, -1.7918, -2.9065, -3.0481, -2.8101, 0.54092, -3.0196]),
            np.array([2.7501, 1.7918, 2.9065, -0.1458, 2.8101, 4.5205, 3.0196])),
    "zk1": (np.array([-2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973]),
            np.array([2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973])),
}


@pytest.fixture
def arm(patient_arm):
    name, s, robot = patient_arm
    return name, s, robot, robot.model()


def rotation_vector(R):
    angle = np.arccos(np.clip((np.trace(R) - 1) / 2, -1.0, 1.0))
    if angle < 1e-12:
        return np.zeros(3)
    axis = np.array([R[2, 1] - R[1, 2], R[0, 2] - R[2, 0], R[1, 0] - R[0, 1]]) / (2 * np.sin(angle))
    return angle * axis


def rotation(q):
    x, y, z, w = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def errors(model, state, target):
    """Position and angle error of the `ee` frame, by the model's kinematics of the measured joints."""
    pose = model.pose("ee", state.q, state.F_T_EE)
    return (np.linalg.norm(pose[:3, 3] - target[:3]),
            np.linalg.norm(rotation_vector(rotation(target[3:]) @ pose[:3, :3].T)))


def settled(model, t, target):
    return max(errors(model, t.state(), target)) < SETTLE


def turned(q, rotvec):
    """Quaternion (x, y, z, w) of exp(rotvec) * R(q)."""
    angle = np.linalg.norm(rotvec)
    axis = rotvec / angle
    a = np.concatenate([np.sin(angle / 2) * axis, [np.cos(angle / 2)]])
    (ax, ay, az, aw), (bx, by, bz, bw) = a, q
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


@pytest.mark.parametrize("move", ["position", "quaternion", "rotation vector"])
def test_moves_settle_on_the_target(arm, move):
    name, sim, robot, model = arm
    t = robot.cartesian_targets()
    start = t.target()
    np.testing.assert_allclose(t.target_pose(), robot.read_once().O_T_EE, atol=1e-6)  # anchored on the arm
    offset = np.array([0.04, -0.05, 0.03])
    if move == "position":
        t.move_to(start[:3] + offset)  # keeps the orientation
    elif move == "quaternion":
        t.move_to(np.concatenate([start[:3] + offset, turned(start[3:], np.array([0.1, -0.15, 0.2]))]))
    else:
        t.move_by(np.concatenate([-offset, [0.0, 0.0, -0.3]]))
    target = t.target()
    wait_until(lambda: settled(model, t, target))
    assert t.stop() is None
    assert not t.running
    position, angle = errors(model, robot.read_once(), target)
    assert position < SETTLE and angle < SETTLE, (position, angle)


def test_follow_of_a_circle_settles_on_its_last_row(arm):
    name, sim, robot, model = arm
    radius, rows, dt = 0.03, 100, 0.02
    with robot.cartesian_targets() as t:
        centre = t.target()[:3] - [radius, 0.0, 0.0]
        angles = np.linspace(0.0, 2 * np.pi, rows)
        chunk = centre + radius * np.column_stack([np.cos(angles), np.sin(angles), np.zeros(rows)])
        t.follow(chunk, dt=dt)
        wait_until(lambda: np.allclose(t.target()[:3], chunk[-1], atol=1e-12), timeout=WAIT + rows * dt)
        target = t.target()
        wait_until(lambda: settled(model, t, target))
        assert t.stop() is None
    position, angle = errors(model, robot.read_once(), target)
    assert position < SETTLE and angle < SETTLE, (position, angle)


def test_target_out_of_reach_goes_as_far_as_it_can_and_stops_on_the_stall(arm):
    name, sim, robot, model = arm
    lower, upper = LIMITS[name]
    t = robot.cartesian_targets(max_deviation=2.0, max_angular_deviation=3.0)  # nothing freezes on the way
    start = t.target()
    target = start.copy()
    target[:3] += [-0.9, 0.0, 0.0]  # behind the base: joints meet their limits on the way
    t.move_to(target)
    closest, seen, older = np.inf, [], 0
    deadline = time.monotonic() + WAIT
    while True:  # until the distance left changed by less than 0.1 mm over 0.5 s of arm time
        assert time.monotonic() < deadline, "the arm did not come to rest"
        s = t.state()
        closest = min(closest, (s.q - lower).min(), (upper - s.q).min())
        seen.append((s.time, np.linalg.norm(model.pose("ee", s.q, s.F_T_EE)[:3, 3] - target[:3])))
        while older + 1 < len(seen) and seen[-1][0] - seen[older + 1][0] >= 0.5:
            older += 1
        if seen[-1][0] - seen[older][0] >= 0.5 and abs(seen[-1][1] - seen[older][1]) < 1e-4:
            break
        time.sleep(0.001)
    assert seen[-1][1] < 0.9 - 0.3  # went well towards it
    stopping = t.state().time
    assert t.stop() is None
    # The follower's cap on stopping is 5 s of arm time; the stall ends it far sooner.
    assert robot.read_once().time - stopping < 2.0
    assert closest > SPRING_BAND


# Pushes below the arm's collision thresholds, beyond what the leashed spring holds.
@pytest.mark.parametrize("limit, options, push", [
    (dict(max_deviation=0.05), dict(cartesian_stiffness=200.0), dict(wrench=[0.0, 15.0, 0.0, 0.0, 0.0, 0.0])),
    (dict(max_angular_deviation=0.1), {}, dict(wrench=[0.0, 0.0, 0.0, 0.0, 0.0, 5.0])),
])
def test_push_beyond_the_deviation_limit_freezes(arm, limit, options, push):
    name, sim, robot, model = arm
    t = robot.cartesian_targets(**limit, **options)
    start = t.target_pose()
    sim.push(duration_ms=-1, **push)

    def strayed():
        pose = t.state().O_T_EE
        if "max_deviation" in limit:
            return np.linalg.norm(pose[:3, 3] - start[:3, 3]) > limit["max_deviation"]
        return np.linalg.norm(rotation_vector(pose[:3, :3] @ start[:3, :3].T)) > limit["max_angular_deviation"]

    wait_until(strayed)
    sim.push(wrench=[0.0] * 6, duration_ms=0)
    with pytest.raises(korvex.ControlException) as raised:
        t.stop()
    assert str(raised.value) == FROZEN
    keyword, unit = ("max_deviation", "m") if "max_deviation" in limit else ("max_angular_deviation", "rad")
    note = re.match(r"^measured deviation from the start: ([0-9.]+) %s, beyond %s = %s %s; .* \(a keyword of "
                    r"Robot.cartesian_targets\(\)\)" % (unit, keyword, limit[keyword], unit), raised.value.__notes__[0])
    assert note and float(note.group(1)) > limit[keyword]
    assert not t.running
