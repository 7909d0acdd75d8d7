"""Fixtures: a simulated arm per test on an ephemeral loopback port, and Robots built off the test thread.

Constructing a Robot raises the constructing thread to SCHED_FIFO while it connects (even with
realtime="ignore"); every construction runs in a short-lived helper thread, so that the runner's own
thread is never raised, not even for that while, and a constructor that hangs fails the test in time.
"""
import os
import socket
import threading
import time

import pytest

import korvex

# Test files may import mujoco before korvex.sim does; its rendering back end is chosen at that import.
os.environ.setdefault("MUJOCO_GL", "egl")

CONNECT_TIMEOUT = 30.0
WAIT = 30.0  # s, the bound of every wait on the arm
# The arm waits this long for each command: a deadline a stalled host does not reach, well inside the
# client's 1 s state timeout.
PATIENT = {"lockstep_deadline_ms": 200}


def native_threads():
    """Names of this process's threads (the kernel keeps 15 characters of each)."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(os.path.join("/proc/self/task", task, "comm")) as f:
                names.append(f.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # ended meanwhile
            pass
    return names


def open_sockets():
    """How many sockets this process holds open."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return count


def construct(address, **kwargs):
    """`korvex.Robot(address, **kwargs)` in a helper thread; re-raises what the constructor raised."""
    outcome = {}

    def run():
        try:
            outcome["robot"] = korvex.Robot(address, **kwargs)
        except BaseException as e:  # handed to the test thread
            outcome["error"] = e

    thread = threading.Thread(target=run, name="korvex-test-connect")
    thread.start()
    thread.join(CONNECT_TIMEOUT)
    assert not thread.is_alive(), "Robot construction did not return"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["robot"]


def connect(address, **kwargs):
    kwargs.setdefault("realtime", "ignore")
    return construct(address, **kwargs)


def closed_port():
    """A loopback port with nothing listening on it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def listener():
    """A listening loopback socket that never answers: shows whether anything tried to connect."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen(4)
        s.settimeout(0.2)
        yield s


def _simulator(model, **kwargs):
    import korvex.sim  # only the simulator-backed tests need the second extension

    # Lockstep: motions run as fast as the client answers; outside motions states come every millisecond.
    kwargs.setdefault("pacing", "lockstep")
    return korvex.sim.ArmSimulator(model=model, host="127.0.0.1", port=0, **kwargs)


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached in time"
        time.sleep(0.001)


@pytest.fixture(params=["zk2", "zk1"])
def patient_arm(request):
    """Each arm model, patient in lockstep, with a connected Robot: (model name, simulator, robot)."""
    with _simulator(request.param, **PATIENT) as s:
        yield request.param, s, connect(s.address)


@pytest.fixture
def sim():
    with _simulator("zk2") as s:
        yield s


@pytest.fixture
def zk1_sim():
    with _simulator("zk1") as s:
        yield s


@pytest.fixture
def closed_brakes_sim():
    with _simulator("zk2", brakes_open=False) as s:
        yield s


@pytest.fixture
def robot(sim):
    return connect(sim.address)


@pytest.fixture
def state(robot):
    return robot.read_once()
