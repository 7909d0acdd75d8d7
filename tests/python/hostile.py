"""Hostile peers on loopback: a relay that tampers with a simulator's replies, a forger of state datagrams,
and, run as a script, the Ctrl-C scenarios that need a process of their own (the signal reaches its main
thread). Every socket wait here is bounded.
"""
import json
import math
import os
import select
import signal
import socket
import struct
import sys
import threading
import time

LONG = "<III"   # arm: command, id, size
SHORT = "<HII"  # gripper

STATE_SIZE_V10 = 1377
MODE_OFFSET_V10 = 1372
Q_OFFSET_V10 = 596


def frame(layout, command, ident, payload=b""):
    return struct.pack(layout, command, ident, struct.calcsize(layout) + len(payload)) + payload


class Relay:
    """Relays each client to `upstream_port` on 127.0.0.1, passing every reply through
    `tamper(command, id, message) -> list of bytes to send instead`. Learns the client's UDP port from
    its Connect request."""

    def __init__(self, upstream_port, layout=LONG):
        self.layout = layout
        self.header = struct.calcsize(layout)
        self.upstream_port = upstream_port
        self.tamper = lambda command, ident, message: [message]
        self.udp_port = None
        self.arrivals = []  # (command, monotonic time it reached the relay)
        self._stop = threading.Event()
        self._sockets = []
        self._threads = []
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        self._spawn(self._accept)

    def _spawn(self, target, *args):
        thread = threading.Thread(target=target, args=args, name="korvex-test-relay", daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept(self):
        while not self._stop.is_set():
            if not select.select([self._listener], [], [], 0.05)[0]:
                continue
            client, _ = self._listener.accept()
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
            for s in (client, upstream):
                s.settimeout(10)  # bounds every sendall
                self._sockets.append(s)
            self._spawn(self._pump, client, upstream, self._request)
            self._spawn(self._pump, upstream, client, self._reply)

    def _request(self, command, ident, message):
        self.arrivals.append((command, time.monotonic()))
        if command == 0 and self.udp_port is None:
            self.udp_port = struct.unpack_from("<HH", message, self.header)[1]
        return [message]

    def _reply(self, command, ident, message):
        return self.tamper(command, ident, message)

    def _pump(self, source, sink, inspect):
        data = b""
        try:
            while not self._stop.is_set():
                if not select.select([source], [], [], 0.05)[0]:
                    continue
                chunk = source.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
                while len(data) >= self.header:
                    command, ident, size = struct.unpack_from(self.layout, data)
                    if len(data) < size:
                        break
                    for out in inspect(command, ident, data[:size]):
                        sink.sendall(out)
                    data = data[size:]
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        for s in self._sockets + [self._listener]:
            s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def silence(*commands):
    """A tamper that swallows the replies to these commands."""
    return lambda command, ident, message: [] if command in commands else [message]


def forged_state():
    """A state of version 10 from far in the future: mode Reflex, joint positions NaN."""
    d = bytearray(STATE_SIZE_V10)
    struct.pack_into("<Q", d, 0, 1 << 60)
    for i in range(7):
        struct.pack_into("<f", d, Q_OFFSET_V10 + 4 * i, math.nan)
    d[MODE_OFFSET_V10] = 4
    return bytes(d)


class Forger:
    """Floods a UDP port on 127.0.0.1 from `host` (another port when it is the arm's own host) with junk
    and forged states until stopped (at most 30 s)."""

    def __init__(self, port, host="127.0.0.2"):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind((host, 0))
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._flood, args=(port,), name="korvex-test-forger", daemon=True)
        self._thread.start()

    def _flood(self, port):
        forged = forged_state()
        deadline = time.monotonic() + 30
        while not self._stop.is_set() and time.monotonic() < deadline:
            for datagram in (forged, b"\xee" * (1 + self.sent % 2400)):
                self.socket.sendto(datagram, ("127.0.0.1", port))
                self.sent += 1
            time.sleep(0.0005)

    def received(self):
        """Whatever reached the forger (robot commands that went astray)."""
        self.socket.setblocking(False)
        got = []
        while True:
            try:
                got.append(self.socket.recv(4096))
            except BlockingIOError:
                return got

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self.socket.close()


# ---------------------------------------------------------------- Ctrl-C scenarios (run as a script)

def _interrupt_after(delay, call, *args, at_signal=None):
    """Runs `call` on the main thread and sends SIGINT after `delay` (calling `at_signal()` just before);
    returns the seconds from the signal to KeyboardInterrupt, or a description of what happened instead."""
    sent = {}

    def fire():
        if at_signal is not None:
            at_signal()
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, fire)
    timer.start()
    try:
        call(*args)
        outcome = "returned"
    except KeyboardInterrupt:
        return time.monotonic() - sent["at"]
    except Exception as e:  # reported to the test
        outcome = "%s: %s" % (type(e).__name__, e)
    try:
        timer.join()
        time.sleep(0.5)  # a signal that came too late lands here
    except KeyboardInterrupt:
        pass
    return outcome


def _in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:
            outcome["error"] = e

    thread = threading.Thread(target=run, name="korvex-test-connect")
    thread.start()
    thread.join(30)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def robot_scenario():
    import korvex
    from korvex.sim import ArmSimulator

    result = {}
    with ArmSimulator(model="zk2", host="127.0.0.1", port=0, pacing="lockstep") as sim, Relay(sim.port) as relay:
        # Constructing raises the thread to SCHED_FIFO: not the main thread of this process.
        robot = _in_thread(lambda: korvex.Robot(relay.address, realtime="ignore"))
        relay.tamper = silence(10)  # Automatic Error Recovery
        result["automatic_error_recovery"] = _interrupt_after(0.3, robot.automatic_error_recovery)
        relay.tamper = lambda command, ident, message: [message]
        robot.stop()
        sim.pause_states(True)
        # The first read may still find a state that was on its way; the second can only wait.
        result["read_once"] = _interrupt_after(0.3, lambda: (robot.read_once(), robot.read_once()))
        sim.pause_states(False)
        result["usable"] = robot.read_once().robot_mode
    return result


def gripper_scenario():
    import korvex
    from korvex.sim import GripperSimulator

    result = {}
    with GripperSimulator(host="127.0.0.1", port=0) as hand, Relay(hand.port, SHORT) as relay:
        relay.tamper = silence(0)  # Connect
        result["connect"] = _interrupt_after(0.3, korvex.Gripper, relay.address)
        relay.tamper = silence(1)  # Homing
        gripper = korvex.Gripper(relay.address)
        result["homing"] = _interrupt_after(0.3, gripper.homing)
        result["usable"] = gripper.stop()
    return result


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    scenario = {"robot": robot_scenario, "gripper": gripper_scenario}[sys.argv[1]]
    print(json.dumps(scenario()))
