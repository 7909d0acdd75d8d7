"""JointTargets and CartesianTargets against the simulated arm: argument conversion, moves, follow timing,
the stop paths and the released lock. Controls run on backend "robot" (the arm's own controller)."""
import gc
import math
import os
import re
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import korvex
from conftest import _simulator, connect, native_threads

J, C = "joint_targets", "cartesian_targets"
APPLIES = "korvex: {} applies to backend='impedance' only, not to backend='robot'"
STOPPED = ("korvex: this target control was stopped; start a new one with Robot.cartesian_targets() or "
           "Robot.joint_targets().")
ENDED = "korvex target control: the control loop has ended; stop() returns its result."
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
WAIT = 10.0  # s, the bound of every wait on the arm


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.001)


@pytest.fixture(scope="module")
def idle_robot():
    """A robot on which nothing is started: for arguments refused before the start."""
    with _simulator("zk2") as s:
        yield connect(s.address)


@pytest.fixture(params=["zk2", "zk1"])
def any_robot(request):
    with _simulator(request.param) as s:
        yield connect(s.address)


@pytest.fixture
def joints(robot):
    t = robot.joint_targets(backend="robot")
    yield t
    try:
        t.stop()
    except korvex.KorvexError:
        pass


@pytest.fixture
def poses(robot):
    t = robot.cartesian_targets(backend="robot")
    yield t
    try:
        t.stop()
    except korvex.KorvexError:
        pass


OPTION_MESSAGES = [
    (J, dict(fraction=0.0), "korvex: fraction must be positive, got 0"),
    (J, dict(fraction=-0.5), "korvex: fraction must be positive, got -0.5"),
    (J, dict(fraction=math.inf, backend="bogus"), "korvex: fraction must be positive, got inf"),
    (J, dict(fraction=math.nan), "korvex: fraction must be positive, got NaN"),
    (J, dict(backend="Robot"), "korvex: backend must be 'impedance' or 'robot', got \"Robot\""),
    (C, dict(backend="robot", velocity_feedforward=False), APPLIES.format("velocity_feedforward")),
    (J, dict(backend="robot", leash=0.1, joint_stiffness=[1.0] * 7), APPLIES.format("joint_stiffness")),
    (J, dict(backend="robot", torque_cutoff=50.0), APPLIES.format("torque_cutoff")),
    (J, dict(backend="robot", project_joint_gains=True), APPLIES.format("project_joint_gains=True")),
    (C, dict(backend="robot", posture=[0.0] * 7, cartesian_stiffness=500.0), APPLIES.format("cartesian_stiffness")),
    (J, dict(joint_stiffness=1.0),
     "korvex: joint_stiffness takes 7 values (Nm/rad): TypeError: argument 'joint_stiffness': "
     "'float' object cannot be converted to 'Sequence'"),
    (C, dict(cartesian_damping=[1.0] * 5),
     "korvex: cartesian_damping takes 6 values (x, y, z, then three rotational, Ns/m and Nms/rad), "
     "or one float for the three translational entries, got 5 values"),
    (C, dict(cartesian_stiffness=1000.0, torque_limits=[80.0] * 8), "korvex: torque_limits takes 7 values (Nm), got 8 values"),
    (C, dict(posture="0123456"),
     "korvex: posture takes 7 values (rad): TypeError: argument 'posture': Can't extract `str` to `Vec`"),
    (J, dict(leash=[0.1]),
     "korvex: leash takes one float (rad) for joints: TypeError: argument 'leash': must be real number, not list"),
    (C, dict(leash=[0.1]), "korvex: leash takes 2 values (metres, radians), got 1 values"),
    (J, dict(controller_mode="joint"),
     "korvex: controller_mode must be 'joint_impedance' or 'cartesian_impedance', got \"joint\""),
    (C, dict(backend="robot", controller_mode="Cartesian_impedance"),
     "korvex: controller_mode must be 'joint_impedance' or 'cartesian_impedance', got \"Cartesian_impedance\""),
]


@pytest.mark.parametrize("method, kwargs, message", OPTION_MESSAGES)
def test_option_messages(idle_robot, method, kwargs, message):
    with pytest.raises(ValueError) as e:
        getattr(idle_robot, method)(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("method, args, kwargs, name", [
    (J, (), dict(fraction=None), "fraction"),
    (J, (), dict(limit_rate=1), "limit_rate"),
    (J, (), dict(backend=b"robot"), "backend"),
    (C, (), dict(max_velocity="fast"), "max_velocity"),
    (C, (), dict(realtime_priority=1.5), "realtime_priority"),
    (C, (), dict(stiffness=1.0), "stiffness"),
    (J, (0.2,), {}, "positional"),
])
def test_binding_layer_rejects_types_and_names(idle_robot, method, args, kwargs, name):
    with pytest.raises(TypeError, match=name):
        getattr(idle_robot, method)(*args, **kwargs)


@pytest.mark.parametrize("method, kwargs, message", [
    (J, dict(backend="robot", realtime_priority=0), "target control: realtime_priority must be within 1..=99, got 0"),
    (C, dict(backend="robot", max_velocity=0.0),
     "otg: limits must be finite and positive and the position finite, got "
     "OtgLimits { max_velocity: 0.0, max_acceleration: 0.5, max_jerk: 20.0 } at 0"),
    # Gains beyond what the 1 kHz loop holds stably on the arm (these drove the simulated arm into a reflex).
    (J, dict(joint_stiffness=[1e9] * 7),
     "target control: joint_stiffness[0] must be at most 20000 Nm/rad, what the 1 kHz loop holds stably on "
     "joint 1 (torque cutoff 100 Hz), got 1000000000"),
    (C, dict(cartesian_stiffness=1e7),
     "target control: cartesian_stiffness[0] must be at most 24000 N/m, what the 1 kHz loop holds stably beside "
     "the joint and rotational gains given (torque cutoff 100 Hz), got 10000000"),
])
def test_start_validation_is_a_korvex_error(idle_robot, method, kwargs, message):
    with pytest.raises(korvex.KorvexError) as e:
        getattr(idle_robot, method)(**kwargs)
    assert (e.value.kind, str(e.value)) == ("invalid_argument", message)


NAN, INF = math.nan, math.inf
JOINT_COUNT = "korvex: a joint target has 7 elements (rad), got {}"
CARTESIAN_COUNT = ("korvex: a Cartesian target has 3 elements (x, y, z in m) or 7 (plus a unit quaternion "
                   "x, y, z, w), got {}")
TARGET_MESSAGES = [
    ("joint", "move_to", ([0.0] * 6,), JOINT_COUNT.format(6)),
    ("joint", "move_by", ([0.0] * 6,), JOINT_COUNT.format(6)),
    ("joint", "move_to", ([NAN] + [0.0] * 5,), "korvex: a target must be finite, got [NaN, 0.0, 0.0, 0.0, 0.0, 0.0]"),
    ("joint", "follow", ([[0.0] * 7, [0.0] * 7, [0.0, 0.0, 0.0]],), None),  # ragged rows: binding layer
    ("joint", "follow", (np.zeros((2, 8)),), JOINT_COUNT.format(8)),
    ("joint", "follow", ([[]],), JOINT_COUNT.format(0)),  # rows without values are rows, not an empty chunk
    ("joint", "follow", (np.zeros((3, 0)),), JOINT_COUNT.format(0)),
    ("joint", "follow", (np.full((1, 7), "0"),), None),  # array elements follow the rules of list elements
    ("joint", "follow", (np.ones((1, 7), dtype=complex),), None),
    ("joint", "follow", ([[0.0] * 7], 0.0), "korvex: dt must be positive seconds, got 0"),
    ("joint", "follow", ([[0.0] * 7], -0.01), "korvex: dt must be positive seconds, got -0.01"),
    ("joint", "follow", ([[0.0] * 7], INF), "korvex: dt must be positive seconds, got inf"),
    ("joint", "follow", ([[0.0] * 7], NAN), "korvex: dt must be positive seconds, got NaN"),
    ("pose", "move_to", ([0.4, 0.0, 0.3, 0.0],), CARTESIAN_COUNT.format(4)),
    ("pose", "move_to", ([0.4, 0.0, 0.3, 0.0, 0.0, 0.0, 0.0],), "korvex: the orientation quaternion has zero length"),
    ("pose", "move_by", ([0.0] * 5,),
     "korvex: a Cartesian delta has 3 elements (dx, dy, dz in m) or 6 (plus a rotation vector in rad), got 5"),
    ("pose", "move_by", ([INF, 0.0, 0.0],), "korvex: a target must be finite, got [inf, 0.0, 0.0]"),
    ("pose", "follow", ([[0.4, 0.0, 0.3], [0.4, 0.0, 0.3, 0.0]],), None),
    ("pose", "follow", ([[0.4, 0.0, 0.3, 0.0, 0.0, 0.0, 0.0]],), "korvex: the orientation quaternion has zero length"),
    ("pose", "follow", (np.zeros((1, 0)),), CARTESIAN_COUNT.format(0)),
    ("pose", "move_to", ("0123456",), None),
]


def test_target_messages_change_nothing(robot):
    for kind, start in (("joint", robot.joint_targets), ("pose", robot.cartesian_targets)):
        with start(backend="robot") as t:
            before = t.target()
            for case_kind, method, args, message in TARGET_MESSAGES:
                if case_kind != kind:
                    continue
                with pytest.raises(TypeError if message is None else ValueError) as e:
                    getattr(t, method)(*args)
                if message is not None:
                    assert str(e.value) == message
            assert np.array_equal(t.target(), before)


def test_second_control_on_one_arm_is_refused(joints, robot):
    with pytest.raises(korvex.KorvexError) as e:
        robot.cartesian_targets(backend="robot")
    assert (e.value.kind, str(e.value)) == (
        "invalid_operation",
        "libkorvex robot: Cannot perform this operation while another control or read operation is running.")
    assert joints.running


def test_a_joint_target_outside_the_limits_is_refused(joints):
    before = joints.target()
    with pytest.raises(korvex.KorvexError, match=r"^target control: the target puts joint 1 at 5 rad, outside \[") as e:
        joints.move_to([5.0] + list(before[1:]))
    assert e.value.kind == "invalid_argument"
    assert np.array_equal(joints.target(), before)


def test_joint_moves_settle_on_the_target(any_robot):
    with any_robot.joint_targets(backend="robot") as t:
        assert t.running and repr(t) == "JointTargets(running=true)"
        start = t.target()
        assert np.allclose(start, t.state().q, atol=1e-3)
        goal = start + [0.1, -0.1, 0.1, 0.1, -0.1, 0.1, 0.2]
        t.move_to(goal)
        t.move_by(np.full(7, 0.05))  # moves the target, wherever the arm is
        goal = goal + 0.05
        assert np.array_equal(t.target(), goal)
    assert not t.running and repr(t) == "JointTargets(running=false)"
    assert np.allclose(any_robot.read_once().q, goal, atol=2e-3)


def quaternion_product(a, b):
    (ax, ay, az, aw), (bx, by, bz, bw) = a, b
    return np.array([aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                     aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz])


def rotation(q):
    x, y, z, w = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def test_cartesian_moves(any_robot):
    with any_robot.cartesian_targets(backend="robot") as t:
        start = t.target()
        pose = t.target_pose()
        assert np.allclose(pose, t.state().O_T_EE, atol=1e-3)
        assert np.allclose(pose[:3, :3], rotation(start[3:]), atol=1e-12) and np.array_equal(pose[:3, 3], start[:3])
        t.move_to(start[:3] + [0.03, 0.0, -0.02])  # 3 elements keep the orientation
        assert np.array_equal(t.target()[3:], start[3:])
        for scale in (2.0, 1e200):  # 7 set it, normalised, however long the quaternion
            t.move_to(np.concatenate([start[:3], scale * start[3:]]))
            assert np.allclose(t.target(), start, atol=1e-15)
        angle = 0.2
        t.move_by([0.0, 0.02, 0.0, 0.0, 0.0, angle])
        turned = quaternion_product([0.0, 0.0, math.sin(angle / 2), math.cos(angle / 2)], start[3:])
        assert np.allclose(t.target(), np.concatenate([start[:3] + [0.0, 0.02, 0.0], turned]), atol=1e-12)
        with pytest.warns(UserWarning, match="beyond max_angular_deviation"):  # taken back below, unreached
            t.move_by([0.0, 0.0, 0.0, 0.0, 0.0, 4e300])  # any finite rotation vector turns by a finite angle
        assert np.isclose(np.linalg.norm(t.target()[3:]), 1.0)
        t.move_by([0.0, 0.0, 0.0, 0.0, 0.0, -4e300])
        assert np.allclose(t.target()[3:], turned, atol=1e-12)
        goal = t.target_pose()
    reached = any_robot.read_once().O_T_EE
    assert np.allclose(reached[:3, 3], goal[:3, 3], atol=2e-3)
    assert np.allclose(reached[:3, :3], goal[:3, :3], atol=5e-3)


def record_targets(t, last, count=None, until=None, timeout=2.0):
    """(time, target) whenever the target differs from the one before (first: `last`), until `count`
    changes, the target `until`, or the timeout. A busy machine may hide some rows from this poller."""
    seen = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        now = t.target()
        if not np.array_equal(now, last):
            seen.append((time.monotonic(), now))
            last = now
        if (count is not None and len(seen) >= count) or (until is not None and np.array_equal(last, until)):
            break
        time.sleep(0.0005)
    return seen


def row_indices(seen, chunk):
    """The chunk row of each seen target, checked to be posted in order."""
    indices = [chunk.tolist().index(list(target)) for _, target in seen]
    assert indices == sorted(set(indices))
    return indices


def rows(start, n, step=0.002):
    return start + np.outer(np.arange(1, n + 1) * step, np.eye(7)[6])


def test_follow_posts_rows_at_their_times(joints):
    start = joints.target()
    chunk = rows(start, 10)
    began = time.monotonic()
    assert joints.follow(chunk) is None  # dt 0.02 by default; returns at once
    assert time.monotonic() - began < 0.1  # the chunk takes 0.18 s; a host stall may take tens of ms
    seen = record_targets(joints, start, until=chunk[-1])
    assert row_indices(seen, chunk)[-1] == 9
    first, last = seen[0][0] - began, seen[-1][0] - began
    assert first < 0.05 and 0.18 <= last < 0.3  # never early; late only by the machine's load


def test_follow_replacement_and_cancels(joints):
    start = joints.target()
    joints.follow(rows(start, 50))
    record_targets(joints, start, count=2)
    second = rows(start, 5, step=-0.002)
    before = joints.target()
    began = time.monotonic()
    joints.follow(second, dt=0.01)  # replaces the first chunk; its row 0 at once
    seen = record_targets(joints, before, until=second[-1])
    assert row_indices(seen, second)[-1] == 4  # no row of the first chunk after the second
    assert seen[0][0] - began < 0.05
    # A refused dt leaves the running follow alone.
    joints.follow(rows(start, 20), dt=0.005)
    with pytest.raises(ValueError):
        joints.follow(rows(start, 3), dt=0.0)
    wait_until(lambda: np.array_equal(joints.target(), rows(start, 20)[-1]))
    # move_to and an empty chunk each stop a follow where it is.
    for cancel in (lambda: joints.move_to(start), lambda: joints.follow(np.empty((0, 7)))):
        before = joints.target()
        joints.follow(rows(start, 30), dt=0.01)
        record_targets(joints, before, count=2)
        cancel()
        held = joints.target()
        time.sleep(0.05)
        assert np.array_equal(joints.target(), held)


def test_a_follow_cut_short_is_reported(joints):
    start = joints.target()
    assert joints.last_follow is None
    joints.follow(rows(start, 3), dt=0.001)
    wait_until(lambda: joints.last_follow["outcome"] == "done")
    assert joints.last_follow == {"outcome": "done", "rows": 3, "posted": 3, "row": None, "reason": None}
    outside = start + np.eye(7)[0] * (3.0 - start[0])  # joint 1 beyond its limit
    with pytest.raises(korvex.KorvexError) as refused:
        joints.move_to(outside)
    chunk = np.vstack([rows(start, 3), outside, rows(start, 2)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        joints.follow(chunk, dt=0.001)
        # The refused row is also far from the start, which warns on its own when the chunk is posted.
        def cuts():
            return [(w.category, str(w.message)) for w in caught if "follow stopped" in str(w.message)]

        wait_until(lambda: joints.target() is not None and cuts())  # the first call after the cut warns
        joints.target()  # once
    assert cuts() == [
        (UserWarning, f"korvex: follow stopped at row 3 of 6 and dropped the rest of the chunk: {refused.value}")]
    assert np.array_equal(joints.target(), chunk[2])  # the rows after the refused one were never posted
    assert joints.last_follow == {"outcome": "cut", "rows": 6, "posted": 3, "row": 3, "reason": str(refused.value)}
    joints.follow(rows(start, 50), dt=0.01)
    joints.move_to(start)
    assert joints.last_follow["outcome"] == "cancelled"


def test_a_large_chunk_is_checked_while_other_threads_run(joints):
    chunk = np.tile(joints.target(), (1_000_000, 1))
    ticks, done = [], threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.01)
        began = time.perf_counter()
        joints.follow(chunk, dt=1.0)
        ended = time.perf_counter()
    finally:
        done.set()
        ticker.join(WAIT)
    # With the interpreter lock held throughout the conversion no tick could land in its middle half.
    quarter = (ended - began) / 4
    assert any(began + quarter < t < ended - quarter for t in ticks)
    assert joints.last_follow["rows"] == 1_000_000


def test_cartesian_follow_rows_keep_or_set_the_orientation(poses):
    start = poses.target()
    up = start[:3] + [0.0, 0.0, 0.01]
    poses.follow([up, up + [0.0, 0.0, 0.01]], dt=0.01)  # (N, 3): the target's orientation stays
    last = np.concatenate([up + [0.0, 0.0, 0.01], start[3:]])
    seen = record_targets(poses, start, until=last)
    assert np.array_equal(seen[-1][1], last)
    flipped = np.concatenate([start[:3], -2 * start[3:]])  # (N, 7): normalised, the same rotation
    poses.follow([flipped], dt=0.01)
    seen = record_targets(poses, last, count=1)
    assert np.allclose(seen[0][1], np.concatenate([start[:3], -start[3:]]), atol=1e-15)


FAR = r"^korvex: this target lies [0-9.]+ {} from the control's start{}, beyond max_deviation = {}: the control will freeze"


def test_targets_beyond_the_freeze_limits_or_the_reach_warn_when_posted(robot):
    # Budgets so small that the arm hardly moves towards the far targets before they are taken back.
    with robot.joint_targets(backend="robot", fraction=1e-3, max_deviation=0.25) as t:
        start = t.target()
        t.move_to(start + [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.2])  # within the limit: no warning
        with pytest.warns(UserWarning, match=FAR.format("rad", " at joint 7", "0.25 rad")):
            t.move_by([0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1])
        with pytest.warns(UserWarning, match=FAR.format("rad", " at joint 2", "0.25 rad")):
            t.follow([start, start + [0.0, -0.26, 0.0, 0.0, 0.0, 0.0, 0.0]], dt=10.0)
        t.move_to(start)
    with robot.cartesian_targets(backend="robot", max_velocity=1e-3, max_angular_velocity=1e-3, max_deviation=0.05,
                                 max_angular_deviation=0.2) as t:
        start = t.target()
        with pytest.warns(UserWarning, match=FAR.format("m", "", "0.05 m")):
            t.move_by([0.0, 0.06, 0.0])
        t.move_to(start[:3])  # keeps the orientation, the start's: no warning
        with pytest.warns(UserWarning, match=r"^korvex: this target is turned [0-9.]+ rad from the control's start, "
                                             r"beyond max_angular_deviation = 0.2 rad: the control will freeze"):
            t.move_by([0.0, 0.0, 0.0, 0.0, 0.0, 0.3])
        with pytest.warns(UserWarning) as warned:
            t.move_to([1.5, 0.0, 0.4])
        reach = [str(w.message) for w in warned if "shoulder" in str(w.message)]
        assert len(reach) == 1 and re.match(r"^korvex: this target lies [0-9.]+ m from the arm's shoulder, "
                                            r"beyond its reach of [0-9.]+ m with this tool: the arm cannot get there$",
                                            reach[0])
        t.move_to(start)


def test_wait_settles_times_out_and_raises_the_controls_error(robot):
    with robot.joint_targets(backend="robot") as t:
        goal = t.target() + [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.1]
        t.move_to(goal)
        with pytest.raises(TimeoutError, match=r"^korvex: the arm did not settle on the target within 0 s; it is "):
            t.wait(timeout=0)
        assert t.wait(tolerance=1e-3, timeout=WAIT) is None
        assert np.abs(t.state().q - goal).max() <= 1e-3
        for kwargs in (dict(tolerance=0.0), dict(timeout=-1.0), dict(timeout=math.nan)):
            with pytest.raises(ValueError):
                t.wait(**kwargs)
    t = robot.joint_targets(backend="robot")
    end_loop(robot, t)
    with pytest.raises(korvex.ControlException) as waited:
        t.wait()
    with pytest.raises(korvex.ControlException) as stopped:  # stop() still reports it
        t.stop()
    assert str(waited.value) == str(stopped.value)
    with pytest.raises(korvex.KorvexError, match="was stopped"):
        t.wait()


def test_stopped_state(joints):
    assert joints.stop() is None
    assert joints.stop() is None  # a second call is a no-op
    assert not joints.running and repr(joints) == "JointTargets(running=false)"
    for call in (lambda: joints.move_to([0.0] * 7), lambda: joints.move_by([0.0] * 7),
                 lambda: joints.follow([[0.0] * 7]), joints.target, joints.state):
        with pytest.raises(korvex.KorvexError) as e:
            call()
        assert (e.value.kind, str(e.value)) == ("invalid_operation", STOPPED)


def test_loop_ended_state(poses, robot):
    robot.stop()  # preempts the motion from outside
    wait_until(lambda: not poses.running)
    assert repr(poses) == "CartesianTargets(running=false)"
    for call in (lambda: poses.move_to([0.4, 0.0, 0.3]), lambda: poses.move_by([0.0, 0.0, 0.01])):
        with pytest.raises(korvex.KorvexError) as e:
            call()
        assert (e.value.kind, str(e.value)) == ("invalid_operation", ENDED)
    assert poses.target().shape == (7,) and poses.state().q.shape == (7,)
    with pytest.raises(korvex.ControlException):
        poses.stop()
    assert poses.stop() is None


def end_loop(robot, t):
    robot.stop()
    wait_until(lambda: not t.running)


def test_exit_with_a_failing_stop(robot):
    with pytest.warns(RuntimeWarning, match=r"^korvex: stop\(\) failed: ") as record:
        with pytest.raises(KeyError, match="from the block"):
            with robot.joint_targets(backend="robot") as t:
                end_loop(robot, t)
                raise KeyError("from the block")
    assert len(record) == 1
    with pytest.raises(korvex.ControlException):  # a block that ends normally raises the stop error
        with robot.joint_targets(backend="robot") as t:
            end_loop(robot, t)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):  # a warning turned error wins over the block's exception
            with robot.joint_targets(backend="robot") as t:
                end_loop(robot, t)
                raise KeyError("from the block")
    with pytest.raises(KeyError):  # a stop that succeeds lets the block's exception through unchanged
        with robot.joint_targets(backend="robot"):
            raise KeyError("from the block")


def test_stop_releases_the_gil(joints):
    joints.move_to(joints.target() + [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.4])  # stop() waits for the arm
    counter = [0]
    done = threading.Event()

    def count():
        while not done.is_set():
            counter[0] += 1

    thread = threading.Thread(target=count, name="korvex-test-counter")
    thread.start()
    try:
        time.sleep(0.01)
        before = counter[0]
        joints.stop()
        during = counter[0] - before
    finally:
        done.set()
        thread.join(WAIT)
    assert during > 1000




def test_drop_without_stop_settles_and_frees_the_arm(robot):
    t = robot.cartesian_targets(backend="robot")
    assert "korvex-py-Carte" in native_threads()  # the kernel keeps 15 characters of the name
    t.move_by([0.0, 0.0, -0.02])
    del t
    gc.collect()
    assert "korvex-py-Carte" not in native_threads()

    def start_again():
        try:
            robot.joint_targets(backend="robot").stop()
            return True
        except korvex.KorvexError as e:
            assert e.kind == "invalid_operation"  # busy while the dropped control settles
            return False

    wait_until(start_again)


@pytest.mark.parametrize("script, model", [("joint_move.py", "zk1"), ("cartesian_move.py", "zk2"),
                                           ("follow_circle.py", "zk2")])
def test_examples_run(script, model):
    result = subprocess.run([sys.executable, str(EXAMPLES / script), "--model", model, "--pacing", "lockstep"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "reached" in result.stdout


# Braking at the default budgets: at most 0.28 rad for a joint of a ZK2 arm, 0.06 m along one axis.
@pytest.mark.parametrize("method, delta, moved, brake", [("joint_targets", [0.0] * 6 + [0.9], 0.3, 0.3),
                                                         ("cartesian_targets", [0.0, 0.0, -0.25], 0.08, 0.07)])
def test_halt_brakes_where_the_arm_is(robot, method, delta, moved, brake):
    def where():
        state = robot.read_once()
        return state.q[6] if method == "joint_targets" else state.O_T_EE[2, 3]

    t = getattr(robot, method)(backend="robot")
    goal = where() + sum(delta)
    t.move_by(delta)
    wait_until(lambda: abs(goal - where()) < abs(sum(delta)) - moved)
    at_halt = where()
    assert t.halt() is None
    assert not t.running and t.halt() is None and t.stop() is None
    rest = where()
    # Braked from the budget's speed, short of the target; the next states show it at rest.
    assert abs(rest - at_halt) < brake and abs(goal - rest) > 0.1 * abs(sum(delta)), (at_halt, rest, goal)
    assert abs(where() - rest) < 1e-4
