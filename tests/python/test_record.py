"""korvex.record against the simulated arm: the native recording of lockstep motions, the client-side
Recorder, and .npz files that keep every array bit for bit."""
import functools

import numpy as np
import pytest

import korvex
import conftest
from conftest import PATIENT, _simulator, connect
from korvex.record import ERROR_NAMES, ROBOT_MODES, STATE_FIELDS, Recorder, Recording

WAIT = 10.0  # s, the bound of every wait on the arm
wait_until = functools.partial(conftest.wait_until, timeout=WAIT)


@pytest.fixture
def arm(patient_arm):
    return patient_arm[1:]


@pytest.fixture
def sim():
    with _simulator("zk2", **PATIENT) as s:
        yield s


def joint_move(robot, dq0=0.2, recorder_rate=None, **recorder_kwargs):
    """One joint move of the first joint by `dq0` rad, optionally sampled by a client-side Recorder."""
    with robot.joint_targets(backend="robot") as t:
        q = t.target()
        q[0] += dq0
        if recorder_rate is None:
            t.move_to(q)
            wait_until(lambda: abs(t.state().q[0] - q[0]) < 1e-3)
            return None
        with Recorder(t, rate=recorder_rate, **recorder_kwargs) as rec:
            # A starved sampling thread may not have sampled the start yet.
            wait_until(lambda: rec.samples >= 1)
            t.move_to(q)
            wait_until(lambda: abs(t.state().q[0] - q[0]) < 1e-3)
            # A lockstep move can end before a starved sampling thread took its second sample.
            wait_until(lambda: rec.samples >= 2)
    return rec.recording


def test_native_recording_of_a_lockstep_motion_has_every_cycle(arm):
    sim, robot = arm
    recorder = sim.start_recording(capacity=60000)
    seen = joint_move(robot, recorder_rate=200, model=robot.model())
    rec = Recording.from_simulator(recorder, arm=sim.model)
    assert recorder.pending == 0 and recorder.overwritten == 0
    assert len(rec) > 100
    # One state per cycle, sent, with consecutive counters; from the client's first command on, each
    # cycle's command answers the state before it.
    assert np.all(np.diff(rec.counter) == 1) and rec.lost == 0
    assert rec.state_sent.all()
    received = rec["command/received"]
    first = int(np.argmax(received))
    assert first < 10 and received[first:].all()
    np.testing.assert_array_equal(rec["command/message_id"][first:], rec.counter[first:] - 1)
    np.testing.assert_array_equal(rec.time, rec.counter * 0.001)
    assert [ROBOT_MODES[m] for m in rec.robot_mode[[0, -2]]] == ["move", "move"]
    assert rec["command/motion_generation_finished"][-1] and not rec["command/motion_generation_finished"][0]
    # The client's samples are states the arm recorded (as the wire rounds them).
    rows = np.searchsorted(rec.counter, seen.counter)
    assert np.all(rec.counter[rows] == seen.counter)
    np.testing.assert_allclose(seen.q, rec.q[rows], atol=1e-6)
    np.testing.assert_allclose(seen.O_T_EE, rec.O_T_EE[rows], atol=1e-6)
    np.testing.assert_allclose(rec.q[-1, 0] - rec.q[0, 0], 0.2, atol=2e-3)


def test_native_ring_keeps_the_newest_cycles(sim):
    robot = connect(sim.address)
    recorder = sim.start_recording(capacity=100)
    joint_move(robot)
    total = recorder.pending + recorder.overwritten
    assert recorder.pending == 100 and total > 100
    first = Recording.from_simulator(recorder, limit=30)
    rest = Recording.from_simulator(recorder)
    assert (len(first), len(rest), recorder.pending) == (30, 70, 0)
    counters = np.concatenate([first.counter, rest.counter])
    assert np.all(np.diff(counters) == 1)
    assert rest["command/motion_generation_finished"][-1]
    sim.stop_recording()
    joint_move(robot, dq0=-0.2)
    assert recorder.pending == 0


def test_native_recording_of_a_reflex_ends_with_the_reflex(sim):
    robot = connect(sim.address)
    recorder = sim.start_recording()
    t = robot.joint_targets(backend="robot")
    wait_until(lambda: recorder.pending > 50)
    sim.trigger_reflex(["joint_reflex", "cartesian_reflex"])
    wait_until(lambda: not t.running)
    with pytest.raises(korvex.ControlException):
        t.stop()
    rec = Recording.from_simulator(recorder)
    last = rec.last_motion_errors[-1]
    assert ROBOT_MODES[rec.robot_mode[-1]] == "reflex"
    assert [ERROR_NAMES[i] for i in np.flatnonzero(last)] == ["joint_reflex", "cartesian_reflex"]
    assert not rec.last_motion_errors[:-1].any()


def test_client_recorder_samples_a_target_control(sim):
    robot = connect(sim.address)
    model = robot.model()
    rec = joint_move(robot, recorder_rate=500, model=model)
    assert len(rec) >= 2 and rec.meta["source"] == "JointTargets"
    assert np.all(np.diff(rec.stamp) > 0) and np.all(np.diff(rec.counter.astype(np.int64)) >= 0)
    np.testing.assert_array_equal(rec.counter, np.round(rec.time * 1000))
    # The target in joints and, through the model, as the end effector's pose.
    np.testing.assert_allclose(rec.target[-1, 0] - rec.target[0, 0], 0.2, atol=1e-12)
    F_T_EE = rec.F_T_EE[-1]
    np.testing.assert_allclose(rec.target_pose[-1], model.pose("ee", rec.target[-1], F_T_EE), atol=1e-12)
    state = robot.read_once()
    for name, shape in STATE_FIELDS:
        assert getattr(rec, name).shape == (len(rec), *shape), name
    np.testing.assert_allclose(rec.F_T_EE[-1], state.F_T_EE)


def test_client_recorder_keeps_the_newest_samples_of_a_robot(sim):
    robot = connect(sim.address)
    with Recorder(robot, rate=1000, capacity=5) as recorder:
        wait_until(lambda: recorder.samples >= 12)
    rec = recorder.recording
    assert len(rec) == 5 and rec.meta["source"] == "Robot" and "target" not in rec
    assert np.all(np.diff(rec.stamp) > 0)
    assert recorder.bytes == sum(a.nbytes for a in rec.fields.values())


@pytest.mark.parametrize("rate, capacity", [(0, None), (-1, None), (float("nan"), None), (2000, None), (10, 0)])
def test_client_recorder_refuses_bad_arguments(rate, capacity):
    with pytest.raises(ValueError, match="korvex: (rate|capacity) must"):
        Recorder(object(), rate=rate, capacity=capacity)


def test_saved_recordings_load_bit_for_bit(sim, tmp_path):
    robot = connect(sim.address)
    recorder = sim.start_recording()
    client = joint_move(robot, recorder_rate=200)
    native = Recording.from_simulator(recorder, arm="zk2")
    for name, rec in [("native", native), ("client", client)]:
        loaded = Recording.load(rec.save(tmp_path / f"{name}.npz"))
        assert loaded.meta == rec.meta
        assert loaded.fields.keys() == rec.fields.keys()
        for key, a in rec.fields.items():
            b = loaded[key]
            assert (b.dtype, b.shape) == (a.dtype, a.shape), key
            assert b.tobytes() == a.tobytes(), key


def test_client_recorder_waits_for_the_move_and_ends_quietly_on_a_stop(sim):
    robot = connect(sim.address)
    with robot.joint_targets(backend="robot") as t:
        goal = t.target() + [0.2, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]
        with Recorder(t, rate=500) as moved:
            t.move_to(goal)  # leaving the block waits until the arm has settled there
        np.testing.assert_allclose(moved.recording.q[-1], goal, atol=0.01)
        assert len(moved.recording) >= 2
        with Recorder(t, rate=500) as stopped:
            t.stop()
    assert stopped.recording is not None and not t.running
