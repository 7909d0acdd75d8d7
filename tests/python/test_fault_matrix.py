"""Every target control (joint, Cartesian) on both backends and both arm models under every fault the
simulated arm injects: stop() (or the start, for a forced Move status) raises the exact error, the
control thread and the follow worker are gone, every case is bounded, and after error recovery a new
control starts and moves. Ctrl-C while Python waits in a start, a stop or a `with` exit is run in a
child process (the signal reaches its main thread) by running this file as a script.
"""
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np
import pytest

import korvex

from conftest import _simulator, connect, native_threads
from hostile import _in_thread, _interrupt_after

WAIT = 10.0  # s, the bound of every wait on the arm or a thread
CASE_TIMEOUT = 40  # s, per case: start, fault, stop, reconnect, recovery and a move
# The kernel keeps 15 characters of a thread's name.
CONTROL_THREAD = {"joint_targets": "korvex-joint-ta", "cartesian_targets": "korvex-cartesia"}
FOLLOW_WORKER = {"joint_targets": "korvex-py-Joint", "cartesian_targets": "korvex-py-Carte"}
# Wire values of the Move statuses on version 10 (ZK2) and version 5 (ZK1).
MOVE_WIRE = {
    "zk2": {"Success": 0, "CommandNotPossibleRejected": 5, "ReflexAborted": 8, "beyond": 12},
    "zk1": {"Success": 0, "CommandNotPossibleRejected": 3, "ReflexAborted": 6, "beyond": 10},
}
REFLEX = "libkorvex: Move command aborted: motion aborted by reflex! "
RATE = r"\ncontrol_command_success_rate: (?:0|1|0\.\d+|\d(?:\.\d+)?e-\d\d)"
TIMEOUT = ("network", "libkorvex: UDP receive: Timeout")




def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.002)


@dataclass(frozen=True)
class Raised:
    """What a call raises: kind, and the message exactly or as a full-match pattern; for a
    ControlException also its flag names and move status."""
    kind: str
    message: str
    pattern: bool = False
    errors: Optional[list] = None
    move_status: Optional[str] = None

    def check(self, e):
        assert e.kind == self.kind, (e.kind, str(e))
        if self.pattern:
            assert re.fullmatch(self.message, str(e)), str(e)
        else:
            assert str(e) == self.message
        assert isinstance(e, korvex.ControlException) == (self.kind == "control")
        if self.kind == "control":
            assert e.errors == self.errors
            assert e.reason == "[" + ", ".join('"%s"' % f for f in self.errors) + "]"
            assert e.move_status == self.move_status


def reflex(flags, lost=None):
    text = re.escape(REFLEX + "[" + ", ".join('"%s"' % f for f in flags) + "]") + RATE
    # A lockstep arm waits for every command, so only states it dropped on purpose go missing.
    text += re.escape(" packets lost in a row in the last sample: %d" % lost) if lost else ""
    return Raised("control", text, pattern=True, errors=flags, move_status="ReflexAborted")


def plain_control(message, move_status):
    return Raised("control", message, errors=[], move_status=move_status)


@dataclass(frozen=True)
class Fault:
    name: str
    inject: Callable  # (sim, robot, model) -> None
    raised: Optional[Raised]  # None: stop() returns None
    at_start: bool = False  # injected before the start, which then raises
    reconnect: bool = False  # the error shut the connection down
    heal: Callable = field(default=lambda sim: None)


def preempt(sim, robot, model):
    thread = threading.Thread(target=robot.stop, name="korvex-test-preempt")
    thread.start()
    thread.join(WAIT)
    assert not thread.is_alive()


def forced_move(status):
    return lambda sim, robot, model: sim.force_status("Move", MOVE_WIRE[model][status])


def clear_move(sim):
    sim.force_status("Move", None)


FAULTS = [
    Fault("5 dropped states", lambda s, r, m: s.drop_states(5), None),
    Fault("50 dropped states", lambda s, r, m: s.drop_states(50),
          reflex(["communication_constraints_violation"], lost=50)),
    Fault("a state delayed 50 ms", lambda s, r, m: s.delay_next_state(50), None),
    Fault("a state delayed 1.5 s", lambda s, r, m: s.delay_next_state(1500), Raised(*TIMEOUT), reconnect=True),
    Fault("paused states", lambda s, r, m: s.pause_states(True), Raised(*TIMEOUT), reconnect=True,
          heal=lambda s: s.pause_states(False)),
    Fault("a push above the collision thresholds", lambda s, r, m: s.push(tau=[0.0] * 6 + [30.0], duration_ms=50),
          reflex(["joint_reflex"]), heal=lambda s: s.push(duration_ms=0)),
    Fault("a forced reflex", lambda s, r, m: s.trigger_reflex(["joint_reflex", "cartesian_reflex"]),
          reflex(["joint_reflex", "cartesian_reflex"])),
    Fault("the user stop", lambda s, r, m: s.press_user_stop(),
          plain_control("libkorvex: Move command aborted: User Stop pressed!", "EmergencyAborted"),
          heal=lambda s: s.release_user_stop()),
    # Seen by the check of the next cycle, or, when the client already waits for a state, as the
    # states that stopped with the connection.
    Fault("a closed connection", lambda s, r, m: s.close_connection(),
          Raised("network", r"libkorvex: (server closed connection|UDP receive: Timeout)", pattern=True),
          reconnect=True),
    Fault("Robot.stop() from another thread", preempt, plain_control("libkorvex: Move command preempted!", "Preempted")),
    Fault("a forced Move refusal", forced_move("CommandNotPossibleRejected"),
          Raised("command", 'libkorvex: Move command rejected: command not possible in the current mode ("Idle")!'),
          at_start=True, heal=clear_move),
    Fault("a forced Move reflex", forced_move("ReflexAborted"),
          Raised("command", "libkorvex: Move command aborted: motion aborted by reflex!"), at_start=True, heal=clear_move),
    Fault("a forced Move status beyond the table", forced_move("beyond"),
          Raised("protocol", "libkorvex: Unexpected response while handling Move command!"), at_start=True,
          heal=clear_move),
    # The arm confirms the Move but never starts it: once the start polled for ever.
    Fault("a forced Move success without motion", forced_move("Success"),
          Raised("network", "libkorvex: Move: Timeout: the states did not show the motion within 1 s"),
          at_start=True, heal=clear_move),
]

CONTROLS = [(method, backend, model) for method in ("joint_targets", "cartesian_targets")
            for backend in ("impedance", "robot") for model in ("zk2", "zk1")]


def nudge(targets, method, sign=1.0):
    """Moves the target a little: joint 7 by 0.05 rad, or the position 2 cm up."""
    if method == "joint_targets":
        targets.move_by([0.0] * 6 + [0.05 * sign])
    else:
        targets.move_by([0.0, 0.0, 0.02 * sign])


def position(robot, method):
    state = robot.read_once()
    return state.q[6] if method == "joint_targets" else state.O_T_EE[2, 3]


def assert_gone(method):
    # Joined by stop() or never started. A joined thread can still be listed for a moment, until the
    # kernel has reaped it; one left running would stay far longer than this bound.
    wait_until(lambda: CONTROL_THREAD[method] not in native_threads(), "the control thread is still running",
               timeout=0.5)
    # The follow worker is told to end and is not joined.
    wait_until(lambda: FOLLOW_WORKER[method] not in native_threads(), "the follow worker is still running")


def recover_and_move(sim, robot, method, backend):
    robot.automatic_error_recovery()
    before = position(robot, method)
    targets = getattr(robot, method)(backend=backend)
    nudge(targets, method)
    assert targets.stop() is None
    moved = position(robot, method) - before
    expected = 0.05 if method == "joint_targets" else 0.02
    assert abs(moved - expected) < 0.5 * expected, moved


@pytest.mark.timeout(CASE_TIMEOUT)
@pytest.mark.parametrize("fault", FAULTS, ids=[f.name for f in FAULTS])
@pytest.mark.parametrize("method, backend, model", CONTROLS, ids=["-".join(c) for c in CONTROLS])
def test_fault(method, backend, model, fault):
    with _simulator(model) as sim:
        robot = connect(sim.address)
        if fault.at_start:
            fault.inject(sim, robot, model)
            with pytest.raises(korvex.KorvexError) as info:
                getattr(robot, method)(backend=backend)
        else:
            targets = getattr(robot, method)(backend=backend)
            nudge(targets, method)
            time.sleep(0.02)  # moving
            fault.inject(sim, robot, model)
            if fault.raised is None:
                time.sleep(0.1)
                assert targets.running
                assert targets.stop() is None
            else:
                wait_until(lambda: not targets.running, "the fault did not end the loop")
                with pytest.raises(korvex.KorvexError) as info:
                    targets.stop()
            assert targets.stop() is None  # the error is raised once
        if fault.raised is not None:
            fault.raised.check(info.value)
        assert_gone(method)
        fault.heal(sim)
        if fault.reconnect:
            robot = connect(sim.address)
        recover_and_move(sim, robot, method, backend)


# ---------------------------------------------------------------- Ctrl-C while Python waits

@pytest.mark.timeout(3 * 120 + 30)
def test_ctrl_c_in_start_stop_and_exit_raises_at_once_and_leaves_nothing_running():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # The scenario runs against a realtime arm: a host stall of tens of milliseconds makes the arm end a
    # motion for missed commands, which says nothing about Ctrl-C. Only that outcome is tried again.
    for _ in range(3):
        child = subprocess.run([sys.executable, os.path.abspath(__file__)], capture_output=True, text=True,
                               timeout=120, env=env)
        if child.returncode == 0 or "communication_constraints_violation" not in child.stderr:
            break
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.strip().splitlines()[-1])
    assert set(result) == {"start", "stop", "exit", "block"}
    for call, (latency, after) in result.items():
        # A wait ends at once; Ctrl-C in the block leaves it once the arm has braked to rest.
        assert isinstance(latency, float) and latency < (1.5 if call == "block" else 0.1), (call, latency)
        # The interrupted control ended by itself, and the arm takes a new one.
        assert after.pop("threads") == [] and after.pop("running") is False, (call, after)
        assert after.pop("second stop") is None and after.pop("moved") is True, (call, after)
        if call != "start":
            # It braked where the arm was, 1 rad short of the target, instead of going on to it.
            travel, short = after.pop("after the signal"), after.pop("short of the target")
            assert travel < 0.15 and short > 0.5, (call, travel, short)


def _aftermath(robot, targets, signalled=None, target=None):
    """Waits (bounded) for the interrupted control to end, then checks that a new one moves."""
    threads = lambda: [n for n in native_threads() if n in CONTROL_THREAD.values() or n in FOLLOW_WORKER.values()]
    deadline = time.monotonic() + WAIT
    while threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    after = {"threads": threads(), "running": targets.running if targets else False,
             "second stop": targets.stop() if targets else None}
    if signalled:
        rest = robot.read_once().q[6]
        after["after the signal"] = abs(rest - signalled["q"])
        after["short of the target"] = abs(target - rest)
    before = robot.read_once().q[6]
    fresh = robot.joint_targets(backend="robot")
    fresh.move_by([0.0] * 6 + [0.05])
    fresh.stop()
    after["moved"] = bool(abs(robot.read_once().q[6] - before - 0.05) < 0.025)
    return after


def ctrl_c_scenario():
    from korvex.sim import ArmSimulator

    result = {}
    with ArmSimulator(model="zk2", host="127.0.0.1", port=0, pacing="realtime") as sim:
        robot = _in_thread(lambda: korvex.Robot(sim.address, realtime="ignore"))

        sim.force_status("Move", 0)  # confirmed, never started: the start waits for its first cycle
        latency = _interrupt_after(0.3, lambda: robot.joint_targets(backend="robot"))
        sim.force_status("Move", None)
        result["start"] = (latency, _aftermath(robot, None))

        signalled = {}

        def mark():
            signalled["q"] = robot.read_once().q[6]

        targets = robot.joint_targets(backend="robot")
        goal = robot.read_once().q[6] - 1.0
        targets.move_by([0.0] * 6 + [-1.0])  # seconds of motion for stop() to wait out
        latency = _interrupt_after(0.3, targets.stop, at_signal=mark)
        result["stop"] = (latency, _aftermath(robot, targets, signalled, goal))

        def leave_block(sign, wait):
            with robot.joint_targets(backend="robot") as t:
                exited["targets"] = t
                exited["goal"] = robot.read_once().q[6] + sign
                t.move_by([0.0] * 6 + [sign])
                time.sleep(wait)

        for name, sign, wait in (("exit", 1.0, 0.0), ("block", -1.0, 5.0)):
            exited = {}
            latency = _interrupt_after(0.3, leave_block, sign, wait, at_signal=mark)
            result[name] = (latency, _aftermath(robot, exited.get("targets"), signalled, exited.get("goal")))
    return result


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    print(json.dumps(ctrl_c_scenario()))
