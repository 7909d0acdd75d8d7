"""The simulator as a product: its options, controls and fault injection, seen through a Robot."""
import math
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import korvex
import korvex.sim
from conftest import connect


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
        np.testing.assert_array_equal(state.tau_ext_hat_filtered, tau or [0.0] * 7)
        np.testing.assert_array_equal(state.O_F_ext_hat_K, wrench or [0.0] * 6)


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
