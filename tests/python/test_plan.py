"""korvex.plan: the planned motion is bit for bit what a joint target control commands, the generator
driven step by step is the same motion, durations against ruckig, and argument errors."""
import functools

import numpy as np
import pytest

import conftest
from conftest import PATIENT, _simulator, connect
from korvex.plan import Generator, joint_limits, plan
from korvex.record import Recording

wait_until = functools.partial(conftest.wait_until, timeout=20.0)


def same_bits(a, b):
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("arm", ["zk2", "zk1"])
def test_plan_is_what_a_joint_target_control_commands(arm):
    with _simulator(arm, **PATIENT) as sim:
        robot = connect(sim.address)
        recorder = sim.start_recording(capacity=100000)
        # Without rate limiting the commands are the generator's positions as they are.
        with robot.joint_targets(backend="robot", limit_rate=False) as t:
            start = t.target()
            goal = start + [0.2, -0.1, 0.15, -0.2, 0.1, 0.3, -0.25]
            planned = plan(start, goal, *joint_limits(arm))
            began = t.state().time
            t.move_to(goal)
            wait_until(lambda: t.state().time > began + planned.duration + 0.05)
        sim.stop_recording()
        rec = Recording.from_simulator(recorder)
    commands = rec["command/q_c"][rec["command/received"]]
    first = np.flatnonzero((commands != start).any(axis=1))[0]  # the cycle that took the target
    assert (commands[:first] == start).all()
    n = len(planned.times)
    assert same_bits(commands[first:first + n - 1], planned.positions[1:])
    assert (commands[first + n - 1:] == goal).all() and len(commands) > first + n


def test_generator_steps_through_the_planned_motion():
    rng = np.random.default_rng(5)
    limits = (rng.uniform(0.5, 2, 3), rng.uniform(1, 5, 3), 40.0)
    position, velocity, acceleration = rng.uniform(-1, 1, 3), [0.3, -0.2, 0.0], [1.0, 0.0, -0.5]
    target = rng.uniform(-1, 1, 3)
    planned = plan(position, target, *limits, velocity=velocity, acceleration=acceleration, period=0.002)
    g = Generator(position, *limits)
    g.set_state(position, velocity, acceleration)
    g.set_target(target)
    assert (g.axes, g.synchronise, g.finished) == (3, True, False)
    assert 0 < g.duration <= planned.duration
    for k in range(1, len(planned.times)):
        assert same_bits(g.step(0.002), planned.positions[k]), k
        assert same_bits(g.velocity, planned.velocities[k]) and same_bits(g.acceleration, planned.accelerations[k])
    assert g.finished and g.duration == 0 and same_bits(g.position, target) and same_bits(g.target, target)
    np.testing.assert_array_equal(planned.times, np.arange(len(planned.times)) * 0.002)
    assert planned.duration == planned.times[-1]
    # Stepping on at rest, or by a step that is not positive, changes nothing.
    for dt in (0.001, 0.0, -1.0, float("nan")):
        assert same_bits(g.step(dt), target)


def test_state_beyond_the_limits_is_clamped_and_the_limits_hold():
    g = Generator([0.0, 0.0], [1.0, 2.0], 3.0, 50.0, synchronise=False)
    g.set_state([0.0, 1.0], [5.0, -5.0], [-9.0, 0.5])
    np.testing.assert_array_equal(g.velocity, [1.0, -2.0])
    np.testing.assert_array_equal(g.acceleration, [-3.0, 0.5])
    g.set_target([2.0, -1.0])
    _, v, a, _ = g.trajectory()
    assert (np.abs(v) <= [1.0, 2.0]).all() and (np.abs(a) <= 3.0).all()
    assert g.finished


def test_durations_within_one_percent_of_ruckigs_time_optimal_ones():
    ruckig = pytest.importorskip("ruckig")
    rng = np.random.default_rng(11)
    limits = joint_limits("zk2")
    for _ in range(10):
        start, goal = rng.uniform(-2.5, 2.5, 7), rng.uniform(-2.5, 2.5, 7)
        planned = plan(start, goal, *limits)
        inp = ruckig.InputParameter(7)
        inp.current_position, inp.target_position = start, goal
        inp.max_velocity, inp.max_acceleration, inp.max_jerk = limits
        trajectory = ruckig.Trajectory(7)
        assert ruckig.Ruckig(7).calculate(inp, trajectory) == ruckig.Result.Working
        assert trajectory.duration <= planned.duration <= 1.01 * trajectory.duration
        assert same_bits(planned.positions[-1], goal)


def test_joint_limits_scale_with_the_fraction():
    full = joint_limits("zk1", 1.0)
    assert all(a.shape == (7,) and (a > 0).all() for a in full)
    for half, whole in zip(joint_limits("zk1", 0.5), full):
        np.testing.assert_array_equal(half, whole * 0.5)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: Generator(np.zeros(8), 1, 1, 1), ValueError, "korvex: position has 1 to 7 elements, got shape [8]"),
        (lambda: Generator([0.0, 0.5], 1, [1, 0], 1), ValueError,
         "otg: limits must be finite and positive and the position finite, got "
         "OtgLimits { max_velocity: 1.0, max_acceleration: 0.0, max_jerk: 1.0 } at 0.5"),
        (lambda: Generator([0.0], 1, 1, [1, 2]), ValueError, "korvex: max_jerk has 1 elements, got shape [2]"),
        (lambda: Generator([0.0, 0.0], 1, 1, 1).set_target([np.nan, 0]), ValueError,
         "otg: target must be finite, got [NaN, 0.0]"),
        (lambda: Generator([0.0, 0.0], 1, 1, 1).set_state([0, 0], [np.inf, 0]), ValueError,
         "otg: state must be finite, got [0.0, 0.0], [inf, 0.0], [0.0, 0.0]"),
        (lambda: plan([0.0], [1.0], 1, 1, 1, period=0.0), ValueError, "korvex: period must be finite and positive, got 0"),
        (lambda: plan([0.0], [1e9], 1, 1, 1), ValueError, "korvex: a motion of "),
        (lambda: plan([0.0], [1.0, 2.0], 1, 1, 1), ValueError, "korvex: target has 1 elements, got shape [2]"),
        (lambda: joint_limits("ZK2"), ValueError, "korvex: arm must be 'zk2' or 'zk1', got \"ZK2\""),
        (lambda: joint_limits("zk2", 0.0), ValueError, "korvex: fraction must be positive, got 0"),
        (lambda: Generator("abc", 1, 1, 1), TypeError, "argument 'position': "),
        (lambda: Generator([0.0], 1, 1, 1, synchronise=1), TypeError, "argument 'synchronise': "),
    ],
)
def test_argument_errors(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert str(e.value).startswith(message)
