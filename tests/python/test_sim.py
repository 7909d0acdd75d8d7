"""The simulator as a product: its options, controls and fault injection, seen through a Robot."""
import math
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

import korvex
import korvex.sim
from conftest import connect, wait_until


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"model": "zk3"}, "korvex-sim: unknown arm model zk3 (expected zk2 or zk1)"),
        ({"pacing": "fast"}, "korvex-sim: unknown pacing fast (expected realtime or lockstep)"),
        ({"port": 70000}, "korvex-sim: port must be 0 to 65535, got 70000"),
    ],
)
def test_bad_options_are_value_errors(kwargs, message):
    with pytest.raises(ValueError) as e:
        korvex.sim.ArmSimulator(**kwargs)
    assert str(e.value) == message


def test_address_port_and_version():
    for model, version in (("zk2", 10), ("zk1", 5)):
        with korvex.sim.ArmSimulator(model) as sim:
            host, port = sim.address.split(":")
            assert host == "127.0.0.1" and int(port) == sim.port > 0
            assert sim.kxp_version == version
            assert sim.robot_mode == "Idle"


def test_setting_q_moves_the_arm_and_its_pose():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        robot = connect(sim.address)
        before = robot.read_once()
        q = before.q.copy()
        q[0] += 0.5
        sim.q = q.tolist()
        robot.read_once()  # may still be a state sent before the change
        after = robot.read_once()
        np.testing.assert_allclose(after.q, q, atol=1e-6)
        assert not np.allclose(after.O_T_EE[:3, 3], before.O_T_EE[:3, 3])
        with pytest.raises(ValueError, match="expected a sequence of length 7"):
            sim.q = [0.0] * 6


def test_dropped_and_delayed_states_show_as_gaps():
    with korvex.sim.ArmSimulator("zk2") as sim:
        robot = connect(sim.address)
        first = robot.read_once()
        sim.drop_states(50)
        robot.read_once()  # a state sent before the drop may still be on its way
        second = robot.read_once()
        # The drop skips at least the 50 dropped ids.
        assert second.time - first.time >= 0.050  # seconds
        sim.delay_next_state(100)
        third = robot.read_once()
        assert third.time > second.time


def test_paused_states_time_out_and_end_the_connection():
    with korvex.sim.ArmSimulator("zk1") as sim:
        robot = connect(sim.address)
        sim.pause_states(True)
        with pytest.raises(korvex.KorvexError) as e:
            for _ in range(5):  # a state sent just before the pause may still arrive
                robot.read_once()
        assert e.value.kind == "network" and str(e.value) == "libkorvex: UDP receive: Timeout"
        with pytest.raises(korvex.KorvexError):
            robot.stop()


def test_closed_connection_fails_the_next_command():
    with korvex.sim.ArmSimulator("zk2") as sim, korvex.sim.GripperSimulator(port=0) as hand:
        robot = connect(sim.address)
        gripper = korvex.Gripper(hand.address)
        sim.close_connection()
        hand.close_connection()
        for call in (lambda: robot.set_joint_impedance([1000.0] * 7), gripper.homing):
            with pytest.raises(korvex.KorvexError) as e:
                call()
            assert e.value.kind == "network"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda arm, hand: arm.force_status("Jump", 1), 'korvex-sim: unknown arm command "Jump"'),
        (lambda arm, hand: arm.command_count("move"), 'korvex-sim: unknown arm command "move"'),
        (lambda arm, hand: arm.trigger_reflex(["knee_reflex"]), 'korvex-sim: unknown error flag "knee_reflex"'),
        (lambda arm, hand: hand.force_status("Jump", 0), 'korvex-sim: unknown gripper command "Jump"'),
        (lambda arm, hand: hand.command_count("move"), 'korvex-sim: unknown gripper command "move"'),
    ],
)
def test_fault_injection_rejects_unknown_names(call, message):
    arm, hand = korvex.sim.ArmSimulator(), korvex.sim.GripperSimulator(port=0)
    with pytest.raises(ValueError) as e:
        call(arm, hand)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda arm, hand: arm.drop_states(-1), ValueError, "korvex-sim: drop_states needs a count of 0 or more, got -1"),
        (lambda arm, hand: arm.delay_next_state(-5), ValueError, "korvex-sim: delay_next_state needs 0 to 10000 ms, got -5"),
        (lambda arm, hand: arm.delay_next_state(10001), ValueError,
         "korvex-sim: delay_next_state needs 0 to 10000 ms, got 10001"),
        (lambda arm, hand: setattr(arm, "q", [0.0] * 6 + [math.nan]), ValueError,
         "korvex-sim: q must be finite, got [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, NaN]"),
        (lambda arm, hand: arm.push([math.inf] + [0.0] * 6), ValueError,
         "korvex-sim: tau must be finite, got [inf, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]"),
        (lambda arm, hand: arm.push(None, [math.nan] * 6), ValueError,
         "korvex-sim: wrench must be finite, got [NaN, NaN, NaN, NaN, NaN, NaN]"),
        (lambda arm, hand: arm.start(), RuntimeError, "korvex-sim: the arm simulator is already running on 127.0.0.1:"),
        (lambda arm, hand: hand.start(), RuntimeError, "korvex-sim: the gripper simulator is already running on 127.0.0.1:"),
    ],
)
def test_fault_injection_refuses_bad_arguments_and_changes_nothing(call, error, message):
    with korvex.sim.ArmSimulator(pacing="lockstep") as arm, korvex.sim.GripperSimulator(port=0) as hand:
        q = arm.q
        with pytest.raises(error) as e:
            call(arm, hand)
        assert str(e.value).startswith(message), str(e.value)
        assert arm.q == q and arm.running and hand.running
        robot = connect(arm.address)  # still serving: no state was dropped or delayed for ever
        assert robot.read_once().robot_mode == "idle"


@pytest.mark.parametrize(
    "tau, wrench",
    [([0, 0, 0, 5.0, 0, 0, 0], None), (None, [0, 0, -8.0, 0, 0, 0])],
)
def test_push_leaves_the_part_given_as_none_at_zero(tau, wrench):
    with korvex.sim.ArmSimulator(pacing="lockstep") as sim:
        robot = connect(sim.address)
        sim.push(tau, wrench, 5000)
        robot.read_once()  # a state sent before the push may still be on its way
        state = robot.read_once()
        if wrench is None:  # nothing added to the joint torques
            np.testing.assert_array_equal(state.tau_ext_hat_filtered, tau)
        else:  # a push at the end effector (here the stiffness frame) is estimated as itself
            np.testing.assert_allclose(state.O_F_ext_hat_K, wrench, atol=1e-4)


@pytest.mark.parametrize(
    "tau, wrench",
    [([0, 0, 0, 6.0, 0, 0, -12.0], None), (None, [0, 0, -6.0, 0, 0, 12.0])],
)
def test_contact_and_collision_indicators_follow_the_thresholds(tau, wrench):
    with korvex.sim.ArmSimulator(pacing="lockstep") as sim:
        robot = connect(sim.address)
        robot.set_collision_behavior_simple([4.0] * 7, [10.0] * 7, [4.0] * 6, [10.0] * 6)
        sim.push(tau, wrench, 5000)
        robot.read_once()  # a state sent before the push may still be on its way
        state = robot.read_once()
    tau_ext, pushed = np.abs(state.tau_ext_hat_filtered), np.abs(wrench or [0.0] * 6)
    assert tau_ext.any()
    np.testing.assert_array_equal(state.joint_contact, tau_ext > 4.0)
    np.testing.assert_array_equal(state.joint_collision, tau_ext > 10.0)
    np.testing.assert_array_equal(state.cartesian_contact, pushed > 4.0)
    np.testing.assert_array_equal(state.cartesian_collision, pushed > 10.0)


# The simulated arm's viscous friction [Nm s/rad] and the motor inertia its joints feel [kg m^2].
FRICTION = np.array([1.0, 1.0, 1.0, 1.0, 0.3, 0.3, 0.3])
ARMATURE = np.array([0.4, 0.4, 0.3, 0.3, 0.1, 0.1, 0.1])


def pinocchio_of(sim, state, gravity):
    from test_model import pinocchio_model

    pm = pinocchio_model(sim.description, state.F_T_EE, state.EE_T_K, state.I_total, state.m_total,
                         state.F_x_Ctotal, np.asarray(gravity, dtype=float))
    return pm, pm.createData()


def record(sim, motion):
    from korvex.record import Recording

    recorder = sim.start_recording(capacity=100000)
    motion()
    sim.stop_recording()
    return Recording.from_simulator(recorder)


@pytest.mark.parametrize("model", ["zk2", "zk1"])
def test_states_of_a_pushed_torque_motion_agree_with_pinocchio(model):
    import pinocchio as pin

    push_tau, push_wrench = np.array([0, 0, 0, 3.0, 0, 0, 0]), np.array([2.0, -3.0, 1.0, 0.3, 0.2, -0.1])
    with korvex.sim.ArmSimulator(model, pacing="lockstep", lockstep_deadline_ms=200) as sim:
        robot = connect(sim.address)
        start = robot.read_once()

        def motion():
            with robot.joint_targets() as t:
                t.move_by([0.2, 0, 0, -0.1, 0, 0, 0.3])
                sim.push(push_tau, push_wrench, 300)  # [ms]
                wait_until(lambda: t.state().tau_ext_hat_filtered.any())
                wait_until(lambda: not t.state().tau_ext_hat_filtered.any())

        rec = record(sim, motion)
    pm, pd = pinocchio_of(sim, start, [0, 0, -9.81])
    pz, dz = pinocchio_of(sim, start, [0, 0, 0])
    ee, k = pm.getFrameId("ee"), pm.getFrameId("stiffness")
    assert np.all(np.diff(rec.counter) == 1) and rec.lost == 0
    np.testing.assert_array_equal(rec.time, rec.counter * 0.001)
    assert np.all(rec.control_command_success_rate == 1.0)  # lockstep: every command in time
    v10 = model == "zk2"
    wire = dict(rtol=1e-5, atol=1e-4) if v10 else dict(rtol=1e-9, atol=1e-9)  # version 10 sends floats
    pushed = 0
    for i in range(1, len(rec) - 1):  # the last state is after the motion
        q, dq = rec.q[i], rec.dq[i]
        pin.computeJointJacobians(pm, pd, q)
        pin.updateFramePlacements(pm, pd)
        J = pin.getFrameJacobian(pm, pd, ee, pin.LOCAL_WORLD_ALIGNED)
        J_K = pin.getFrameJacobian(pm, pd, k, pin.LOCAL_WORLD_ALIGNED)
        np.testing.assert_allclose(rec.O_T_EE[i], pd.oMf[ee].homogeneous, **wire)
        np.testing.assert_allclose(rec.elbow[i], [q[2], np.sign(q[3])], **wire)
        # Without a motion generator the desired motion is the measured one; version 5 has a velocity
        # generator instead, held at zero. The end effector and the elbow follow the desired joints.
        if v10:
            np.testing.assert_allclose(rec.q_d[i], q, **wire)
        else:
            np.testing.assert_array_equal(rec.dq_d[i], 0.0)
        pin.computeJointJacobians(pz, dz, rec.q_d[i])
        pin.updateFramePlacements(pz, dz)
        np.testing.assert_allclose(rec.O_T_EE_d[i], dz.oMf[ee].homogeneous, **wire)
        np.testing.assert_allclose(rec.O_T_EE_c[i], rec.O_T_EE_d[i], **wire)
        J_d = pin.getFrameJacobian(pz, dz, ee, pin.LOCAL_WORLD_ALIGNED)
        np.testing.assert_allclose(rec.O_dP_EE_d[i], J_d @ rec.dq_d[i], **wire)
        np.testing.assert_allclose(rec.elbow_d[i], [rec.q_d[i, 2], np.sign(rec.q_d[i, 3])], **wire)
        # The external torque and the wrench at the stiffness frame that explains it.
        tau_ext = rec.tau_ext_hat_filtered[i]
        if tau_ext.any():
            pushed += 1
            np.testing.assert_allclose(tau_ext, push_tau + J.T @ push_wrench, rtol=1e-4, atol=1e-4)
            F = np.linalg.pinv(J_K.T) @ tau_ext
            R = pd.oMf[k].rotation
            np.testing.assert_allclose(rec.O_F_ext_hat_K[i], F, rtol=1e-3, atol=1e-3)
            np.testing.assert_allclose(rec.K_F_ext_hat_K[i], np.r_[R.T @ F[:3], R.T @ F[3:]], rtol=1e-3, atol=1e-3)
        # The applied torque held over the millisecond accelerates the arm as Pinocchio says, with the
        # arm's friction and motor inertia; the torque sensors read the links' inverse dynamics.
        p, dp = rec.q[i - 1], rec.dq[i - 1]
        M = pin.crba(pz, dz, p)
        M = np.triu(M) + np.triu(M, 1).T + np.diag(ARMATURE)
        tau = rec.tau_J_d[i] + tau_ext - pin.rnea(pz, dz, p, dp, np.zeros(7)) - FRICTION * dp
        ddq = (dq - dp) / 0.001
        np.testing.assert_allclose(ddq, np.linalg.solve(M, tau), rtol=1e-2, atol=5e-3)
        np.testing.assert_allclose(rec.tau_J[i], pin.rnea(pm, pd, q, dq, ddq) - tau_ext, rtol=1e-3, atol=5e-3)
        np.testing.assert_allclose(rec.dtau_J[i], (rec.tau_J[i] - rec.tau_J[i - 1]) / 0.001, rtol=1e-3, atol=0.2)
    assert pushed > 250, pushed


def test_reprs_say_what_and_where():
    arm = korvex.sim.ArmSimulator("zk1", host="127.0.0.2", port=41523, pacing="lockstep")
    hand = korvex.sim.GripperSimulator("127.0.0.2", 0)
    assert repr(arm) == 'ArmSimulator(model="zk1", address="127.0.0.2:41523", pacing="lockstep")'
    assert repr(hand) == 'GripperSimulator(address="127.0.0.2:0")'
    with korvex.sim.ArmSimulator() as arm, hand:
        assert repr(arm) == f'ArmSimulator(model="zk2", address="{arm.address}", pacing="realtime")'
        assert repr(hand) == f'GripperSimulator(address="{hand.address}")'


def test_reflex_and_user_stop_modes_and_recovery():
    with korvex.sim.ArmSimulator("zk2") as sim:
        robot = connect(sim.address)
        sim.trigger_reflex(["joint_reflex", "cartesian_reflex"])
        assert sim.robot_mode == "Reflex"
        # a state sent before the reflex may still be on its way
        errors = [robot.read_once().last_motion_errors for _ in range(2)]
        assert errors[-1] == ["joint_reflex", "cartesian_reflex"]
        robot.automatic_error_recovery()
        assert sim.robot_mode == "Idle"
        sim.press_user_stop()
        with pytest.raises(korvex.KorvexError) as e:
            robot.automatic_error_recovery()
        assert str(e.value) == "libkorvex: Automatic Error Recovery command aborted: User Stop pressed!"
        sim.release_user_stop()
        assert sim.robot_mode == "Idle"


@pytest.mark.parametrize(
    "options, version, gripper",
    [
        (["--model", "zk1"], 5, ", gripper on 127.0.0.31:1338"),
        (["--pacing", "lockstep", "--no-gripper"], 10, ""),
        (["--gripper-port", "0"], 10, ", gripper on 127.0.0.31:"),
    ],
)
def test_command_line_program_serves_arm_and_gripper(options, version, gripper):
    host = "127.0.0.31"  # a host of its own keeps the gripper's port free
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvex.sim", *options, "--host", host, "--port", "0"],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        prefix = f"korvex-sim: ZK{1 if version == 5 else 2} arm (KXP version {version}) listening on {host}:"
        assert line.startswith(prefix) and gripper in line, line
        robot = connect(line[len(prefix) - len(host) - 1 :].split(",")[0].strip())
        assert robot.kxp_version == version
        if gripper:
            hand = korvex.Gripper(line.split("gripper on ")[1].strip())
            assert hand.read_once().width >= 0.0
    finally:
        proc.terminate()
        assert proc.wait(timeout=10) == 0
        proc.stdout.close()


def test_command_line_version_and_defaults_in_help():
    version = subprocess.run([sys.executable, "-m", "korvex.sim", "--version"], capture_output=True, text=True, timeout=30)
    assert version.stdout == f"korvex-sim {korvex.__version__}\n"
    shown = subprocess.run([sys.executable, "-m", "korvex.sim", "--help"], capture_output=True, text=True, timeout=30)
    help_text = " ".join(shown.stdout.split())
    for default in ("(default: zk2)", "(default: 127.0.0.1)", "(default: 1337)", "(default: realtime)", "(default: 1338)"):
        assert default in help_text


@pytest.mark.parametrize(
    "options, status, message",
    [
        (["--view", "--view-port", "70000"], 2, "argument --view-port: port must be 0 to 65535, got 70000"),
        (["--view", "--view-port", "-1"], 2, "argument --view-port: port must be 0 to 65535, got -1"),
        (["--port", "65536"], 2, "argument --port: port must be 0 to 65535, got 65536"),
        (["--gripper-port", "x"], 2, "argument --gripper-port: not a port number: 'x'"),
        (["--port", "47001", "--gripper-port", "47001"], 2, "--port and --gripper-port are both 47001"),
        (["--host", "300.1.1.1"], 1, "korvex-sim: cannot resolve 300.1.1.1"),
        # Every port from the view's up is taken: its web server cannot start.
        (["--port", "0", "--gripper-port", "0", "--view", "--view-port", "65535"], 1,
         "korvex-sim: the view did not start within 10 s on 127.0.0.34:65535"),
    ],
)
def test_command_line_refuses_what_it_cannot_serve_and_exits(options, status, message):
    with socket.socket() as taken:
        taken.bind(("127.0.0.34", 65535))
        taken.listen()
        done = subprocess.run([sys.executable, "-m", "korvex.sim", "--host", "127.0.0.34", *options],
                              capture_output=True, text=True, timeout=60)
    assert done.returncode == status and message in done.stderr, done.stderr
    assert "listening on" not in done.stdout and "Traceback" not in done.stderr


def test_log_has_a_line_per_connect_move_and_reflex(capfd):
    with korvex.sim.ArmSimulator("zk1", pacing="lockstep", log=True) as sim:
        robot = connect(sim.address)
        with pytest.raises(korvex.ControlException):
            with robot.joint_targets(backend="robot") as t:
                sim.trigger_reflex(["joint_reflex", "cartesian_reflex"])
                deadline = time.monotonic() + 30
                while t.running and time.monotonic() < deadline:
                    time.sleep(0.01)
        sim.trigger_reflex(["power_limit_violation"])
    lines = capfd.readouterr().out.splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == [
        "arm: client 127.0.0.1 refused (this arm speaks KXP version 5)",  # the client asks for 10 first
        "arm: client 127.0.0.1 connected (KXP version 5)",
        "arm: Move: joint positions, joint impedance controller",
        'arm: reflex ["joint_reflex", "cartesian_reflex"]',
        'arm: reflex ["power_limit_violation"]',
    ]
    # Stamped with the arm's clock, RobotState.time in seconds.
    stamps = [float(line[1:].split("]")[0]) for line in lines]
    assert stamps == sorted(stamps) and stamps[-1] > 0


def test_a_reader_that_stops_reading_loses_log_lines_but_never_stalls_the_arm():
    script = """
import os, korvex.sim
_, write_end = os.pipe()
os.dup2(write_end, 1)  # standard output is a pipe nobody reads: it fills after some 64 KiB
with korvex.sim.ArmSimulator(log=True) as sim:
    for _ in range(3000):  # some 130 KiB of lines
        sim.trigger_reflex(["joint_reflex"])
    os.write(2, sim.robot_mode.encode())
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "Reflex", result.stderr


@pytest.mark.parametrize("quiet", [False, True])
def test_command_line_logs_unless_quiet_and_stops_at_once(quiet):
    host = "127.0.0.32"
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvex.sim", "--host", host, "--port", "0", "--gripper-port", "0", "--pacing",
         "lockstep", *(["-q"] if quiet else [])],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        address, gripper = line.split("listening on ")[1].strip().split(", gripper on ")
        robot = connect(address)
        korvex.Gripper(gripper)
        with robot.joint_targets(backend="robot") as t:
            t.move_by([0, 0, 0, 0, 0, 0, 0.01])
        start = time.monotonic()
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=10) == 0
        # Well under the one-second waits the simulator's threads could otherwise sit in; a loaded
        # host needs the margin.
        assert time.monotonic() - start < 0.9
        events = [entry.split("] ", 1)[1] for entry in proc.stdout.read().splitlines()]
        assert events == ([] if quiet else [
            "arm: client 127.0.0.1 connected (KXP version 10)",
            "gripper: client 127.0.0.1 connected",
            "arm: Move: joint positions, joint impedance controller",
        ])
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        proc.stdout.close()


@pytest.mark.parametrize("generator", ["joint", "cartesian"])
def test_desired_and_commanded_values_move_as_their_derivatives_say(generator):
    import pinocchio as pin

    with korvex.sim.ArmSimulator("zk2", pacing="lockstep", lockstep_deadline_ms=200) as sim:
        robot = connect(sim.address)
        start = robot.read_once()

        def motion():
            if generator == "joint":
                with robot.joint_targets(backend="robot") as t:
                    t.move_by([0.2, 0, 0, -0.1, 0, 0, 0.3])
            else:
                with robot.cartesian_targets(backend="robot") as t:
                    t.move_by([0.05, -0.03, 0.04])

        rec = record(sim, motion)
    pm, pd = pinocchio_of(sim, start, [0, 0, 0])
    ee = pm.getFrameId("ee")
    dt, wire = 0.001, dict(rtol=1e-4, atol=1e-4)  # version 10 sends floats
    rows = slice(1, len(rec) - 1)  # the last state is after the motion
    np.testing.assert_allclose(rec.O_T_EE_d, rec.O_T_EE_c, **wire)
    np.testing.assert_allclose(rec.elbow_d, rec.elbow_c, **wire)
    pose = rec.O_T_EE_c[rows]
    twist = np.c_[np.diff(pose[:, :3, 3], axis=0), [pin.log3(b @ a.T) for a, b in zip(pose[:-1, :3, :3], pose[1:, :3, :3])]]
    np.testing.assert_allclose(rec.O_dP_EE_c[rows][1:], twist / dt, atol=5e-3)
    np.testing.assert_allclose(rec.O_dP_EE_d, rec.O_dP_EE_c, **wire)
    np.testing.assert_allclose(rec.O_ddP_EE_c[rows][1:], np.diff(rec.O_dP_EE_c[rows], axis=0) / dt, atol=0.05)
    elbow = rec.elbow_c[rows, 0]
    np.testing.assert_allclose(rec.delbow_c[rows][1:, 0], np.diff(elbow) / dt, atol=5e-3)
    if generator == "joint":
        np.testing.assert_allclose(rec.dq_d[rows][1:], np.diff(rec.q_d[rows], axis=0) / dt, atol=5e-3)
        np.testing.assert_allclose(rec.ddq_d[rows][1:], np.diff(rec.dq_d[rows], axis=0) / dt, atol=0.05)
        for q_d, dq_d, T, v in zip(rec.q_d, rec.dq_d, rec.O_T_EE_d, rec.O_dP_EE_d):  # the final state too
            pin.computeJointJacobians(pm, pd, q_d)
            pin.updateFramePlacements(pm, pd)
            np.testing.assert_allclose(T, pd.oMf[ee].homogeneous, **wire)
            np.testing.assert_allclose(v, pin.getFrameJacobian(pm, pd, ee, pin.LOCAL_WORLD_ALIGNED) @ dq_d, **wire)


@pytest.mark.parametrize("model", ["zk2", "zk1"])
def test_lockstep_does_not_wait_for_answers_a_client_never_sends(model):
    # Neither the last state before a motion nor the first that shows it is answered; waiting for them
    # would cost a deadline per start.
    with korvex.sim.ArmSimulator(model=model, host="127.0.0.1", port=0, pacing="lockstep",
                                 lockstep_deadline_ms=2000) as sim:
        robot = connect(sim.address)
        began = time.monotonic()
        with robot.joint_targets(backend="robot") as t:
            t.move_by([0, 0, 0, 0, 0, 0, 0.01])
        assert time.monotonic() - began < 2.0
        assert robot.read_once().last_motion_errors == []
