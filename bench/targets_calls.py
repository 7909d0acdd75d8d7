"""Target control from Python against the simulated arm: `move_to` time per call, and how late the
follow worker posts the rows of a chunk.

    PYTHONPATH=build/python:python python bench/targets_calls.py [--repeat 7] [--rows 1000] [--dt 0.002]

`move_to` never waits for the arm, so its time is the conversion, two locks and the mailbox write.
Lateness: each row of a joint chunk differs, and a watcher spins on `target()` from shortly before each
row's due time until the row shows, so the measured lateness includes up to a few microseconds of
watching; rows are taken as due at i * dt after `follow()` was called (the chunk starts a little later,
inside the call, so the numbers err on the late side by at most the call's time, printed too). The
simulator paces states in real time, as an arm does.
"""
import argparse
import threading
import time
import timeit

import numpy as np

import korvex
import korvex.sim


def connect(address):
    # A Robot raises its constructing thread to realtime priority; keep this one as it is.
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("robot", korvex.Robot(address, realtime="ignore")))
    thread.start()
    thread.join(30)
    return out["robot"]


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
    began = time.perf_counter()
    t.follow(chunk, dt=dt)
    call = time.perf_counter() - began
    for i in range(n):
        due = began + i * dt
        pause = due - 0.0003 - time.perf_counter()
        if pause > 0:
            time.sleep(pause)
        while t.target()[6] < marks[i]:
            if time.perf_counter() > due + 1.0:
                raise RuntimeError(f"row {i} was not posted within a second")
        late[i] = time.perf_counter() - due
    return late, call


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--dt", type=float, default=0.002)
    args = parser.parse_args()

    with korvex.sim.ArmSimulator(model="zk2", host="127.0.0.1", port=0, pacing="realtime") as sim:
        robot = connect(sim.address)
        with robot.joint_targets(backend="robot") as t:
            calls = move_to_times(t, args.repeat)
            late, call = follow_lateness(t, args.rows, args.dt)

    print(f"{'call':<28}{'time per call':>16}")
    for name, seconds in calls:
        print(f"{name:<28}{seconds * 1e6:>13.3f} us")
    p50, p99 = np.percentile(late, [50, 99]) * 1e3
    print(f"follow of {args.rows} rows at dt={args.dt}: row posted late by p50 {p50:.3f} ms, p99 {p99:.3f} ms, "
          f"max {late.max() * 1e3:.3f} ms (follow() itself took {call * 1e3:.3f} ms)")


if __name__ == "__main__":
    main()
