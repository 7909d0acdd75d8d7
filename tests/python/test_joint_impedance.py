"""Joint targets on the default backend, "impedance": korvex computes the joint torques against the
simulated arm in lockstep, on both arm models."""

import re

import numpy as np
import pytest

import korvex
from conftest import wait_until

FROZEN = ("korvex target control: the measured pose strayed further than max_deviation (or max_angular_deviation) "
          "from the start; the target was frozen where the command was and the motion finished from rest.")
MARGIN = 0.05  # rad, the default joint_position_margin


@pytest.fixture
def arm(patient_arm):
    return patient_arm[1:]


@pytest.mark.parametrize("offset", [
    [0.2, -0.15, 0.1, 0.15, -0.1, 0.2, 0.3],
    [-0.4, 0.3, -0.3, -0.2, 0.4, -0.3, -0.5],
])
def test_move_to_settles_and_stop_returns_none(arm, offset):
    sim, robot = arm
    t = robot.joint_targets()
    start = t.target()
    np.testing.assert_allclose(start, robot.read_once().q, atol=1e-6)  # anchored where the arm is
    target = start + offset
    t.move_to(target)
    wait_until(lambda: np.abs(t.state().q - target).max() < 0.01)
    assert t.stop() is None
    assert not t.running
    np.testing.assert_allclose(robot.read_once().q, target, atol=0.01)


def test_target_checks_keep_the_margin(arm):
    sim, robot = arm
    with robot.joint_targets() as t:
        target = t.target()
        target[0] = 10.0
        with pytest.raises(korvex.KorvexError, match=f"outside .* \\({MARGIN} rad inside the arm's limits\\)"):
            t.move_to(target)


def test_push_beyond_max_deviation_freezes(arm):
    sim, robot = arm
    t = robot.joint_targets(max_deviation=0.1)
    start = t.target()
    sim.push(tau=[0, 0, 0, 0, 0, 0, 8.0], duration_ms=-1)  # beyond what joint 7's stiffness holds within 0.1 rad
    wait_until(lambda: abs(t.state().q[6] - start[6]) > 0.1)
    sim.push(tau=[0.0] * 7, duration_ms=0)
    with pytest.raises(korvex.ControlException) as raised:
        t.stop()
    assert str(raised.value) == FROZEN
    note = re.match(r"^measured deviation from the start: ([0-9.]+) rad at joint 7, beyond max_deviation = 0.1 rad; "
                    r"for targets that far from the start, raise max_deviation \(a keyword of Robot.joint_targets\(\)\) "
                    r"or start a new control nearer to them$", raised.value.__notes__[0])
    assert note and float(note.group(1)) > 0.1
    assert not t.running


def bounds(robot, name):
    """Each joint's bound on `name`, as the refusal of an absurd value states it."""
    out = []
    for j in range(7):
        gains = [0.0] * 7
        gains[j] = 1e9
        with pytest.raises(korvex.KorvexError, match=rf"^target control: {name}\[{j}\] must be at most") as e:
            robot.joint_targets(**{name: gains})
        out.append(float(str(e.value).split("must be at most ")[1].split(" ")[0]))
    return out


def test_gains_at_their_bounds_hold(arm):
    # The bounds keep half of what the loop holds with a cycle of delay; the simulated arm, which has none,
    # first reflexes at about four times them.
    sim, robot = arm
    stiffness, damping = bounds(robot, "joint_stiffness"), bounds(robot, "joint_damping")
    with robot.joint_targets(joint_stiffness=stiffness, joint_damping=damping) as t:
        target = t.target() + 0.05
        t.move_to(target)
        wait_until(lambda: np.abs(t.state().q - target).max() < 0.002)
    assert robot.read_once().robot_mode == "idle"  # no reflex
