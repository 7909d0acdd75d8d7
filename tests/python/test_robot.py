"""Robot: realtime mode resolution, connecting, commands and their errors, the released lock."""
import os
import struct
import threading
import time
import warnings

import numpy as np
import pytest

import korvex
from conftest import closed_port, connect, construct, native_threads, open_sockets
from hostile import LONG, Relay

REALTIME_TEXT = "korvex: realtime must be 'enforce' or 'ignore' (also read from KORVEX_REALTIME), got {}"
NO_RT_KERNEL = "libkorvex: Running kernel does not have realtime capabilities."
WAIT = 5.0  # s, the bound of every wait in a test
REFUSED = "libkorvex: Connection to KXP refused. Please install KXP feature or enable KXP mode in Telvo."


def has_realtime_kernel():
    try:
        with open("/sys/kernel/realtime") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


needs_plain_kernel = pytest.mark.skipif(has_realtime_kernel(), reason="enforce mode succeeds on a realtime kernel")


def nothing_connected(listener):
    try:
        conn, _ = listener.accept()
    except TimeoutError:
        return True
    conn.close()
    return False


@pytest.fixture(autouse=True)
def no_realtime_variable(monkeypatch):
    monkeypatch.delenv("KORVEX_REALTIME", raising=False)


# --- realtime mode: checked before any connection attempt ---

@pytest.mark.parametrize(
    "value, shown",
    [
        ("Ignore", '"Ignore"'),
        ("Enforce", '"Enforce"'),
        ("IGNORE", '"IGNORE"'),
        ("", '""'),
        (" ignore", '" ignore"'),
        ("ignore\n", '"ignore\\n"'),
        ('say "no"', '"say \\"no\\""'),
    ],
)
@pytest.mark.parametrize("source", ["argument", "variable"])
def test_rejected_realtime_text(listener, monkeypatch, value, shown, source):
    address = "127.0.0.1:%d" % listener.getsockname()[1]
    if source == "variable":
        monkeypatch.setenv("KORVEX_REALTIME", value)
        kwargs = {}
    else:
        kwargs = {"realtime": value}
    with pytest.raises(ValueError) as info:
        construct(address, **kwargs)
    assert str(info.value) == REALTIME_TEXT.format(shown)
    assert not isinstance(info.value, korvex.KorvexError)
    assert not hasattr(info.value, "kind")
    assert nothing_connected(listener)


def test_argument_wins_over_a_bad_variable(monkeypatch):
    monkeypatch.setenv("KORVEX_REALTIME", "sometimes")
    with pytest.raises(korvex.KorvexError) as info:
        construct("127.0.0.1:%d" % closed_port(), realtime="ignore")
    assert info.value.kind == "network"


@needs_plain_kernel
@pytest.mark.parametrize(
    "variable, argument",
    [
        (None, None),  # unset: enforce
        ("ignore", "enforce"),  # the argument wins
        ("enforce", None),
        (b"\xff\xfe", None),  # not text: enforce
    ],
)
def test_enforce_fails_on_a_plain_kernel_without_connecting(listener, monkeypatch, variable, argument):
    if isinstance(variable, bytes):
        monkeypatch.setitem(os.environb, b"KORVEX_REALTIME", variable)
    elif variable is not None:
        monkeypatch.setenv("KORVEX_REALTIME", variable)
    kwargs = {} if argument is None else {"realtime": argument}
    with pytest.raises(korvex.KorvexError) as info:
        construct("127.0.0.1:%d" % listener.getsockname()[1], **kwargs)
    assert info.value.kind == "realtime"
    assert str(info.value) == NO_RT_KERNEL
    assert info.value.__notes__ == [
        'without a PREEMPT_RT kernel (development, simulators), pass realtime="ignore" or set KORVEX_REALTIME=ignore']
    assert nothing_connected(listener)


def test_variable_ignore_connects(sim, monkeypatch):
    monkeypatch.setenv("KORVEX_REALTIME", "ignore")
    robot = construct(sim.address)
    assert robot.kxp_version == 10


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((1,), {}, TypeError),
        ((None,), {}, TypeError),
        ((b"127.0.0.1",), {}, TypeError),
        (("127.0.0.1",), {"realtime": b"ignore"}, TypeError),
        (("127.0.0.1",), {"realtime": 1}, TypeError),
        (("127.0.0.1",), {"log_size": "5"}, TypeError),
        (("127.0.0.1",), {"log_size": 2.0}, TypeError),
        (("127.0.0.1",), {"log_size": -1}, (TypeError, OverflowError)),
        (("127.0.0.1", "ignore"), {}, TypeError),  # realtime is keyword-only
    ],
)
def test_constructor_argument_types(args, kwargs, error):
    with pytest.raises(error):
        construct(*args, **kwargs)


@pytest.mark.parametrize("kwargs, name", [
    (dict(max_deviation="far"), "max_deviation"),
    (dict(limit_rate=None), "limit_rate"),
    (dict(backend=b"robot"), "backend"),
    (dict(realtime_priority=1.5), "realtime_priority"),
])
def test_type_errors_of_target_options_come_before_the_fraction_check(robot, kwargs, name):
    with pytest.raises(TypeError, match="^argument '%s': " % name):
        robot.joint_targets(fraction=0.0, **kwargs)


# --- connecting ---

def test_refused_connection_is_a_network_error():
    port = closed_port()
    with pytest.raises(korvex.KorvexError) as info:
        connect("127.0.0.1:%d" % port)
    e = info.value
    assert type(e) is korvex.KorvexError
    assert e.args == (REFUSED,)
    assert e.kind == "network"
    assert e.__notes__ == ['tried 127.0.0.1:%d (from "127.0.0.1:%d"): no arm or simulator answers there; '
                           '`korvex-sim` starts a simulator' % (port, port)]
    for name in ("reason", "errors", "move_status"):
        assert not hasattr(e, name)


@pytest.mark.parametrize("model, version, connects", [("zk2", 10, 1), ("zk1", 5, 2)])
def test_version_negotiation(model, version, connects):
    import korvex.sim

    with korvex.sim.ArmSimulator(model=model, host="127.0.0.1", port=0) as sim:
        robot = connect(sim.address)
        assert robot.kxp_version == version
        assert sim.command_count("Connect") == connects
        assert isinstance(robot.server_version, int)
        assert robot.server_version == version
        assert robot.address == sim.address
        assert repr(robot) == 'Robot("%s", kxp_version=%d, server_version=%d)' % (
            sim.address, version, robot.server_version)


@pytest.mark.parametrize("log_size", [0, 10000])
def test_log_size_from_zero_to_its_maximum_connects(sim, log_size):
    assert connect(sim.address, log_size=log_size).read_once().robot_mode == "idle"


def test_log_size_above_its_maximum_is_refused_before_connecting(listener):
    with pytest.raises(ValueError, match=r"^korvex: log_size must be at most 10000, got 3000000000$"):
        connect("127.0.0.1:%d" % listener.getsockname()[1], log_size=3000000000)
    assert nothing_connected(listener)


@pytest.mark.parametrize("cls", [korvex.Robot, korvex.Gripper])
@pytest.mark.parametrize("address, error", [("127.0.0.1\x00junk", ValueError), ("127.0.0.1\udc80", TypeError)])
def test_addresses_the_resolver_would_cut_are_refused(cls, address, error):
    with pytest.raises(error, match="address"):
        construct(address, realtime="ignore") if cls is korvex.Robot else cls(address)


@pytest.mark.parametrize("cls", [korvex.Robot, korvex.Gripper])
def test_an_object_whose_constructor_did_not_run_refuses_every_member(cls):
    half_made = cls.__new__(cls)
    names = [n for n in dir(cls) if not n.startswith("_")] + ["__repr__"]
    for name in names:
        with pytest.raises(TypeError, match=r"^korvex\.%s object is not initialised$" % cls.__name__):
            member = getattr(half_made, name)
            member()


# --- commands ---

J = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0]
C = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]

CALLS = {
    "Set Joint Impedance": ("set_joint_impedance", [J]),
    "Set Cartesian Impedance": ("set_cartesian_impedance", [C]),
    "Set Collision Behavior": ("set_collision_behavior", [J, J, J, J, C, C, C, C]),
    "Automatic Error Recovery": ("automatic_error_recovery", []),
    "Stop Move": ("stop", []),
}


def call(robot, command):
    method, args = CALLS[command]
    return getattr(robot, method)(*args)


@pytest.mark.parametrize("command", list(CALLS))
def test_command_sends_one_request(robot, sim, command):
    before = sim.command_count(command)
    assert call(robot, command) is None
    assert sim.command_count(command) == before + 1


def test_collision_behavior_simple_sends_the_full_command(robot, sim):
    before = sim.command_count("Set Collision Behavior")
    assert robot.set_collision_behavior_simple(J, J, C, C) is None
    assert sim.command_count("Set Collision Behavior") == before + 1


def test_numpy_arrays_and_integers_are_accepted(robot, sim):
    robot.set_joint_impedance(np.arange(7))
    robot.set_cartesian_impedance(tuple(range(6)))
    robot.set_joint_impedance(K_theta=np.linspace(1, 2, 7, dtype=np.float32))
    assert sim.command_count("Set Joint Impedance") == 2
    assert sim.command_count("Set Cartesian Impedance") == 1


class Recording(Relay):
    """A relay that keeps each request's payload by wire command id."""

    def __init__(self, upstream_port):
        super().__init__(upstream_port)
        self.requests = {}

    def _request(self, command, ident, message):
        self.requests[command] = message[struct.calcsize(LONG):]
        return super()._request(command, ident, message)


TA, TB, TC, TD = ([10.0 * k + j for j in range(1, 8)] for k in range(4))
FA, FB, FC, FD = ([10.0 * k + j for j in range(1, 7)] for k in range(4, 8))
WIRE = {"Connect": 0, "Stop Move": 2, "Set Collision Behavior": 3, "Set Joint Impedance": 4,
        "Set Cartesian Impedance": 5, "Set Load": 9, "Automatic Error Recovery": 10,
        "Get Robot Model": 11}  # version 10


@pytest.mark.parametrize("method, args, command, sent", [
    ("set_collision_behavior", [TA, TB, TC, TD, FA, FB, FC, FD], "Set Collision Behavior",
     TA + TB + TC + TD + FA + FB + FC + FD),
    ("set_collision_behavior_simple", [TA, TB, FA, FB], "Set Collision Behavior", TA + TB + TA + TB + FA + FB + FA + FB),
    ("set_joint_impedance", [TC], "Set Joint Impedance", TC),
    ("set_cartesian_impedance", [FD], "Set Cartesian Impedance", FD),
    # the inertia goes out column-major
    ("set_load", [0.5, [1, 2, 3], [[4, 7, 10], [5, 8, 11], [6, 9, 12]]], "Set Load", [0.5] + list(range(1, 13))),
    ("stop", [], "Stop Move", []),
    ("automatic_error_recovery", [], "Automatic Error Recovery", []),
    ("model", [], "Get Robot Model", None),
    ("__init__", [], "Connect", None),
])
def test_commands_send_their_arguments_in_order_and_release_the_lock_while_waiting(sim, method, args, command, sent):
    reply = threading.Event()

    def hold(wire_command, ident, message):
        if wire_command == WIRE[command]:
            reply.wait(WAIT)
        return [message]

    with Recording(sim.port) as relay:
        robot = None if method == "__init__" else connect(relay.address)
        relay.tamper = hold
        outcome = {}

        def call():
            try:
                outcome["value"] = connect(relay.address) if robot is None else getattr(robot, method)(*args)
            except BaseException as e:  # handed to the test thread
                outcome["error"] = e

        thread = threading.Thread(target=call, name="korvex-test-call")
        thread.start()
        deadline = time.monotonic() + WAIT
        while WIRE[command] not in relay.requests and time.monotonic() < deadline:
            time.sleep(0.001)
        # This thread and the relay ran while the call waited for its reply: the call released the lock.
        waited = thread.is_alive()
        reply.set()
        thread.join(WAIT)
    assert "error" not in outcome, outcome.get("error")
    assert waited and WIRE[command] in relay.requests
    if sent is not None:
        assert outcome["value"] is None
        assert relay.requests[WIRE[command]] == struct.pack("<%dd" % len(sent), *sent)


NOT_POSSIBLE = ' command rejected: command not possible in the current mode ("Idle")!'
SAFETY = " command rejected due to activated safety function! Please disable all safety functions."


@pytest.mark.parametrize(
    "command, status, kind, message",
    [
        ("Set Joint Impedance", 1, "command", "libkorvex: Set Joint Impedance" + NOT_POSSIBLE),
        ("Set Joint Impedance", 2, "command", "libkorvex: Set Joint Impedance command rejected: invalid argument!"),
        ("Set Cartesian Impedance", 3, "command", "libkorvex: Set Cartesian Impedance" + SAFETY + " "),
        ("Set Collision Behavior", 2, "command",
         "libkorvex: Set Collision Behavior command rejected: invalid argument!"),
        ("Automatic Error Recovery", 3, "command",
         "libkorvex: Automatic Error Recovery command rejected: manual error recovery required!"),
        ("Automatic Error Recovery", 2, "command", "libkorvex: Move" + SAFETY),
        ("Stop Move", 3, "command", "libkorvex: Stop Move command aborted: User Stop pressed!"),
        ("Stop Move", 5, "command", "libkorvex: Stop Move" + NOT_POSSIBLE),
        ("Set Joint Impedance", 200, "protocol",
         "libkorvex: Unexpected response while handling Set Joint Impedance command!"),
    ],
)
def test_command_status_errors(robot, sim, command, status, kind, message):
    sim.force_status(command, status)
    with pytest.raises(korvex.KorvexError) as info:
        call(robot, command)
    e = info.value
    assert type(e) is korvex.KorvexError
    assert (e.kind, e.args) == (kind, (message,))
    assert str(e) == message
    sim.force_status(command, None)
    assert call(robot, command) is None  # the connection stays usable


def test_not_possible_with_closed_brakes_hints_at_the_brakes(closed_brakes_sim):
    robot = connect(closed_brakes_sim.address)
    closed_brakes_sim.force_status("Set Joint Impedance", 1)
    with pytest.raises(korvex.KorvexError, match=r"^libkorvex: Set Joint Impedance command rejected: command not "
                       r'possible in the current mode \("Other"\)! Did you open the brakes\?$'):
        robot.set_joint_impedance(J)


@pytest.mark.parametrize(
    "method, args, expected, actual, name",
    [
        ("set_joint_impedance", [J[:6]], 7, 6, "K_theta"),
        ("set_joint_impedance", [J + [1.0]], 7, 8, "K_theta"),
        ("set_joint_impedance", [np.zeros(0)], 7, 0, "K_theta"),
        ("set_cartesian_impedance", [J], 6, 7, "K_x"),
        ("set_collision_behavior", [J, J, J, J[:3], C, C, C, C], 7, 3, "upper_torque_thresholds_nominal"),
        ("set_collision_behavior", [J, J, J, J, C, C, C, J], 6, 7, "upper_force_thresholds_nominal"),
        ("set_collision_behavior_simple", [J, J, C, C[:5]], 6, 5, "upper_force_thresholds"),
        ("set_collision_behavior_simple", [C, J, C, C], 7, 6, "lower_torque_thresholds"),
    ],
)
def test_wrong_length_sends_nothing(robot, sim, method, args, expected, actual, name):
    command = "Set Joint Impedance" if "joint" in method else (
        "Set Cartesian Impedance" if "cartesian" in method else "Set Collision Behavior")
    with pytest.raises(ValueError) as info:
        getattr(robot, method)(*args)
    assert str(info.value) == "expected a sequence of length %d (got %d)" % (expected, actual)
    assert info.value.__notes__ == ["argument '%s' takes %d values" % (name, expected)]
    assert sim.command_count(command) == 0


@pytest.mark.parametrize("value", ["abcdefg", b"abcdefg", 7.0, None, [1, 2, 3, 4, 5, 6, "7"], {1, 2, 3, 4, 5, 6, 7}])
def test_wrong_type_raises_type_error_naming_the_argument(robot, sim, value):
    with pytest.raises(TypeError, match="K_theta"):
        robot.set_joint_impedance(value)
    assert sim.command_count("Set Joint Impedance") == 0


@pytest.mark.parametrize(
    "value", [np.full(7, 1 + 1j), np.zeros(7, dtype=np.complex64), [np.complex128(1)] * 7, [np.complex64(1)] * 7])
def test_complex_numbers_are_refused(robot, sim, value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's warning aside, nothing may drop the imaginary part
        with pytest.raises(TypeError, match="K_theta"):
            robot.set_joint_impedance(value)
    assert sim.command_count("Set Joint Impedance") == 0


# --- reading and the interpreter lock ---

def test_read_once_returns_newer_states(robot):
    first = robot.read_once()
    second = robot.read_once()
    assert isinstance(first, korvex.RobotState)
    assert second.time > first.time


def test_read_once_after_a_long_pause_is_current(robot):
    # Nobody read for long enough that the socket's buffer filled and the arm's newer states were dropped.
    robot.read_once()
    time.sleep(2.0)
    first = robot.read_once()
    second = robot.read_once()
    assert second.time - first.time < 0.5


def test_read_once_releases_the_lock(robot, sim):
    time.sleep(0.02)  # let states queue up so the first read below returns at once
    sim.pause_states(True)
    time.sleep(0.02)
    outcome = {}
    waiting = threading.Event()

    def reader():
        try:
            outcome["before"] = robot.read_once()
            waiting.set()
            outcome["after"] = robot.read_once()  # blocks until the stream resumes
        except BaseException as e:
            outcome["error"] = e
            waiting.set()

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        assert waiting.wait(5)
        # This thread needs the lock to wake up and count while the reader still waits.
        time.sleep(0.15)
        counted = sum(1 for _ in range(1000))
        still_waiting = thread.is_alive()
    finally:
        sim.pause_states(False)
        thread.join(5)
    assert "error" not in outcome, outcome.get("error")
    assert counted == 1000 and still_waiting
    assert outcome["after"].time > outcome["before"].time


# --- lifecycle ---

CLOSED = "korvex: this Robot was closed; connect a new one with korvex.Robot(address)."




def korvex_threads():
    return [n for n in native_threads() if n.startswith("korvex-") and not n.startswith("korvex-sim")]


def wait_for(predicate):
    deadline = time.monotonic() + WAIT
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.005)


def test_close_stops_the_control_then_the_connection_and_leaves_nothing(sim):
    before, threads = open_sockets(), korvex_threads()
    with connect(sim.address) as robot:
        t = robot.joint_targets(backend="robot")
        t.move_to(t.target() + [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.05])
        assert t.running and open_sockets() > before
    assert not t.running and repr(robot) == 'Robot("%s", closed)' % sim.address
    for call in (robot.read_once, robot.stop, robot.model, robot.gripper, robot.joint_targets,
                 lambda: robot.kxp_version):
        with pytest.raises(korvex.KorvexError) as info:
            call()
        assert (info.value.kind, str(info.value)) == ("invalid_operation", CLOSED)
    assert robot.close() is None  # a second close is a no-op
    wait_for(lambda: open_sockets() == before and korvex_threads() == threads)


def test_a_failing_stop_is_raised_by_close_after_the_connection_is_closed(sim):
    robot = connect(sim.address)
    t = robot.joint_targets(backend="robot")
    robot.stop()  # ends the motion: the control's stop() reports it
    wait_for(lambda: not t.running)
    with pytest.raises(korvex.ControlException):
        robot.close()
    with pytest.raises(korvex.KorvexError, match="closed"):
        robot.read_once()


def test_a_second_client_taking_the_arm_is_named_in_the_error(sim):
    first = connect(sim.address)
    connect(sim.address)  # the arm serves one client: the first one is hung up on
    with pytest.raises(korvex.KorvexError) as info:
        for _ in range(100):  # the hang-up reaches the first client's socket shortly
            first.set_joint_impedance(J)
            time.sleep(0.01)
    # Whether the hang-up shows as a closed or a reset connection depends on the timing.
    assert info.value.kind == "network" and str(info.value) in (
        "libkorvex: server closed connection", "libkorvex: TCP connection got interrupted.",
        "libkorvex: TCP send bytes: Broken pipe (os error 32)",
        "libkorvex: TCP receive: Connection reset by peer (os error 104)")
    assert info.value.__notes__ == [
        "the arm (or gripper) hung up; another client may have connected to it: it serves one client at a time"]


def test_the_constructor_gives_back_the_calling_threads_scheduling(sim):
    seen = {}

    def run():
        seen["before"] = os.sched_getscheduler(0), os.sched_getparam(0).sched_priority
        korvex.Robot(sim.address, realtime="ignore")  # raises this thread to SCHED_FIFO while connecting
        seen["after"] = os.sched_getscheduler(0), os.sched_getparam(0).sched_priority

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(WAIT)
    assert seen["after"] == seen["before"] == (os.SCHED_OTHER, 0)


@pytest.mark.parametrize("reader", ["read_once", "Recorder"])
def test_reading_beside_a_control_takes_no_state_from_it(robot, sim, reader):
    from korvex.record import Recorder

    times = []
    done = threading.Event()

    def read():
        while not done.is_set():
            times.append(robot.read_once().time)

    with robot.joint_targets(backend="robot") as t:
        if reader == "read_once":
            thread = threading.Thread(target=read, name="korvex-test-reader")
            thread.start()
        else:
            recorder = Recorder(robot, rate=1000).start()
        try:
            t.move_by([0.0] * 6 + [0.2])  # most of a second of cycles
            time.sleep(0.5)
        finally:
            if reader == "read_once":
                done.set()
                thread.join(10)
            else:
                recorder.stop()
    cycles, in_time = sim.last_motion_stats()
    # In lockstep the arm waits for the answer to each state: a state taken from the control is a
    # command missed.
    assert cycles > 300 and cycles - in_time <= 2, (cycles, in_time)
    if reader == "read_once":
        assert len(times) > 20 and times == sorted(set(times))
    else:
        assert recorder.samples > 20
