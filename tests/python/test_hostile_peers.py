"""Robot and Gripper against hostile peers: silent or lying command servers, unsolicited replies,
forged state datagrams, and Ctrl-C while a call waits."""
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

import korvex
from conftest import connect, wait_until
from hostile import LONG, SHORT, Forger, Relay, frame, silence
from korvex.sim import GripperSimulator

SET_JOINT_IMPEDANCE = 4  # wire ids of version 10
STOP_MOVE = 2
REPLY_DEADLINE = 5.0


@pytest.fixture
def relay(sim):
    with Relay(sim.port) as r:
        yield r


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def wrong_id(command, ident, message):
    if command != SET_JOINT_IMPEDANCE:
        return [message]
    return [frame(LONG, command, ident + 1000, message[12:])]


def stalled(relay):
    """Announces 16 MiB for Set Joint Impedance, then never sends another byte."""
    def tamper(command, ident, message):
        if command == SET_JOINT_IMPEDANCE:
            relay.tamper = lambda *_: []
            return [struct.pack(LONG, command, ident, 16 * 1024 * 1024)]
        return [message]
    return tamper


@pytest.mark.parametrize("mode", ["silent", "wrong id", "stalled"])
def test_an_unanswered_command_ends_at_its_deadline_and_others_go_on(relay, mode):
    robot = connect(relay.address)
    relay.tamper = {"silent": silence(SET_JOINT_IMPEDANCE), "wrong id": wrong_id, "stalled": stalled(relay)}[mode]
    beside = {}

    def stop_beside():
        time.sleep(0.5)
        try:
            beside["result"] = robot.stop()
        except korvex.KorvexError as e:
            beside["result"] = e

    thread = threading.Thread(target=stop_beside, name="korvex-test-beside")
    thread.start()
    start = time.monotonic()
    with pytest.raises(korvex.KorvexError) as info:
        robot.set_joint_impedance([3000.0] * 7)
    took = time.monotonic() - start
    thread.join(2 * REPLY_DEADLINE)
    assert (info.value.kind, str(info.value)) == (
        "network", "libkorvex: TCP receive: Timeout: no reply to Set Joint Impedance within 5 s")
    assert REPLY_DEADLINE - 0.1 <= took < REPLY_DEADLINE + 3
    if mode != "stalled":  # a stalled stream holds every reply behind it
        assert beside["result"] is None


def test_an_unanswered_gripper_command_ends_at_its_deadline():
    with GripperSimulator(host="127.0.0.1", port=0) as hand, Relay(hand.port, SHORT) as relay:
        gripper = korvex.Gripper(relay.address)
        relay.tamper = silence(4)  # Stop
        start = time.monotonic()
        with pytest.raises(korvex.KorvexError) as info:
            gripper.stop()
        took = time.monotonic() - start
    assert (info.value.kind, str(info.value)) == (
        "network", "libkorvex: TCP receive: Timeout: no reply to gripper Stop within 5 s")
    assert REPLY_DEADLINE - 0.1 <= took < REPLY_DEADLINE + 3


def test_unsolicited_replies_keep_no_memory(relay):
    robot = connect(relay.address)
    body = bytes(16 * 1024 * 1024 - 12)

    def flood(command, ident, message):
        if command != STOP_MOVE:
            return [message]
        junk = []
        for i in range(8):
            junk += [struct.pack(LONG, command, 0x70000000 + i, 16 * 1024 * 1024), body]
        return junk + [message]

    robot.stop()
    before = rss_bytes()
    relay.tamper = flood
    robot.stop()
    assert rss_bytes() - before < 48 * 1024 * 1024
    relay.tamper = lambda command, ident, message: [message]
    robot.stop()


@pytest.mark.parametrize("host", ["127.0.0.2", "127.0.0.1"], ids=["another host", "the arm's host"])
def test_forged_datagrams_are_neither_states_nor_where_commands_go(relay, host):
    robot = connect(relay.address)
    forger = Forger(relay.udp_port, host)
    try:
        times = []
        for _ in range(20):
            state = robot.read_once()
            assert state.robot_mode == "idle"
            assert all(math.isfinite(q) for q in state.q)
            times.append(state.time)
        assert times == sorted(set(times))
        with robot.joint_targets(backend="robot") as targets:
            targets.move_by([0.0] * 6 + [0.05])
            time.sleep(0.05)
            assert targets.running
        assert forger.sent > 100
        assert forger.received() == []
    finally:
        forger.close()


def test_a_stop_reaches_the_arm_while_another_command_waits_for_its_reply(relay):
    robot = connect(relay.address)
    relay.tamper = silence(SET_JOINT_IMPEDANCE)

    def unanswered():
        try:  # a waiter at realtime priority, as a control thread's or a realtime program's would be
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
        except PermissionError:
            pass
        pytest.raises(korvex.KorvexError, robot.set_joint_impedance, [3000.0] * 7)

    blocked = threading.Thread(target=unanswered, name="korvex-test-blocked")
    blocked.start()
    wait_until(lambda: any(c == SET_JOINT_IMPEDANCE for c, _ in relay.arrivals), timeout=5)
    time.sleep(0.1)  # the blocked call is in its receive steps
    start = time.monotonic()
    assert robot.stop() is None
    took = time.monotonic() - start
    reached = [t for c, t in relay.arrivals if c == STOP_MOVE][0] - start
    blocked.join(2 * REPLY_DEADLINE)
    # Room for a stalled host; a stop queued behind the waiting call arrives after its 5 s deadline.
    assert reached < 0.5 and took < 1.0, (reached, took)


@pytest.mark.parametrize("scenario", ["robot", "gripper"])
def test_ctrl_c_ends_a_wait_at_once_and_leaves_the_connection_usable(scenario):
    here = os.path.dirname(__file__)
    child = subprocess.run([sys.executable, os.path.join(here, "hostile.py"), scenario], capture_output=True,
                           text=True, timeout=90, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr
    result = json.loads(child.stdout.strip().splitlines()[-1])
    usable = result.pop("usable")
    assert usable in ("idle", True)
    for call, latency in result.items():
        assert isinstance(latency, float) and latency < 0.1, (call, latency)
