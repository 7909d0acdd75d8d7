"""Target control from Python against the simulated arm: `move_to` time per call, and how late the
follow worker posts the rows of a chunk.

    PYTHONPATH=build/python:python python bench/targets_calls.py [--repeat 7] [--rows 1000] [--dt 0.002]

`move_to` never waits for the arm, so its time is the conversion, two locks and the mailbox write.

Lateness: each row of a joint chunk differs, and a watcher spins on `target()` from shortly before each
row's due time until the row shows. Rows are taken as due at i * dt after `follow()` was called (the
chunk starts inside the call, so the numbers err on the late side by at most the call's time, printed
too). When the watcher itself wakes after a row's due time (the machine stalled it), the row may have
been posted long before it was seen: the second line keeps only the rows watched from before they were
due, which measure the worker alone.

By default the simulator answers as fast as the client does (`--pacing lockstep`, normal priority): on a
small shared machine a realtime-paced run can be ended by the arm's missed-command reflex when the host
stalls the process. `--pacing realtime` paces states in real time, as an arm does, at realtime priority
like an arm's controller. The follow worker is started
as in a script whose main thread constructed the Robot, so it inherits that thread's realtime priority.
"""
import argparse
import os
import threading
import time
import timeit

import numpy as np

import korvex
import korvex.sim


def start_targets(address):
    """A JointTargets started as a script's main thread would: constructing the Robot raised the thread to
    realtime priority, which the follow worker inherits. This thread keeps its own priority."""
    out = {}

    def run():
        robot = korvex.Robot(address, realtime="ignore")
        out["targets"] = robot.joint_targets(backend="robot")

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    return out["targets"]


def start_simulator(**kwargs):
    # The simulator's threads inherit the scheduling of the thread that starts them.
    out = {}

    def run():
        # Only a realtime-paced arm: a lockstep one would spend the machine's realtime budget on its own.
        if kwargs["pacing"] == "realtime":
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(70))
        sim = korvex.sim.ArmSimulator(**kwargs)
        sim.start()
        out["sim"] = sim

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    return out["sim"]


def move_to_times(t, repeat):
    target = t.target()
    as_list = target.tolist()
    number = 100_000
    rows = [("move_to(numpy array)", lambda: t.move_to(target)), ("move_to(list)", lambda: t.move_to(as_list))]
    return [(name, min(timeit.repeat(stmt, number=number, repeat=repeat)) / number) for name, stmt in rows]


def follow_lateness(t, n, dt):
    start = t.target()
    chunk = start + np.outer(np.arange(1, n + 1) * 1e-5, np.eye(7)[6])
    marks = chunk[:, 6]
    late = np.empty(n)
    # The watcher at the lowest realtime priority: the machine's other load does not delay it, and the
    # worker still preempts it.
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(80))
    try:
        return watch(t, chunk, marks, dt, late)
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def watch(t, chunk, marks, dt, late):
    """Fills `late`; returns whether the watcher was spinning before each row's due time (else the row may
    have been posted earlier than it was seen), and the time `follow()` took."""
    n = len(marks)
    watched = np.zeros(n, dtype=bool)
    began = time.perf_counter()
    t.follow(chunk, dt=dt)
    call = time.perf_counter() - began
    for i in range(n):
        due = began + i * dt
        pause = due - 0.0003 - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
        watched[i] = time.perf_counter() < due and t.target()[6] < marks[i]
        while t.target()[6] < marks[i]:
            if time.perf_counter() > due + 1.0:
                ended = "" if t.running else " (the control loop has ended; see the stop() warning)"
                raise RuntimeError(f"row {i} was not posted within a second{ended}")
        late[i] = time.perf_counter() - due
    return late, watched, call


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--dt", type=float, default=0.002)
    parser.add_argument("--pacing", choices=["realtime", "lockstep"], default="lockstep",
                        help="how the simulator paces its states during the motion")
    args = parser.parse_args()

    sim = start_simulator(model="zk2", host="127.0.0.1", port=0, pacing=args.pacing)
    try:
        with start_targets(sim.address) as t:
            calls = move_to_times(t, args.repeat)
            late, watched, call = follow_lateness(t, args.rows, args.dt)
    finally:
        sim.stop()

    print(f"simulator pacing: {args.pacing}")
    print(f"{'call':<28}{'time per call':>16}")
    for name, seconds in calls:
        print(f"{name:<28}{seconds * 1e6:>13.3f} us")
    print(f"follow of {args.rows} rows at dt={args.dt} (follow() itself took {call * 1e3:.3f} ms), row posted late by:")
    for name, values in (("every row", late), (f"{watched.sum()} rows watched from before due", late[watched])):
        p50, p99 = np.percentile(values, [50, 99]) * 1e3
        print(f"  {name:<36} p50 {p50:.3f} ms, p99 {p99:.3f} ms, max {values.max() * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
