"""How long a huge `follow` chunk holds up the interpreter: a ticker thread sleeps 1 ms in a loop while the
main thread hands over an overdue chunk of millions of rows, then calls `move_to` (which cancels it) and
polls `target()`. Printed: the `follow()` call's own time (the caller waits while every row is checked),
the longest gap the ticker saw, and the `move_to` right after; the gap against the call shows whether other
threads ran meanwhile.

    PYTHONPATH=build/python:python python bench/follow_stall.py [--rows 4000000]
"""
import argparse
import threading
import time

import numpy as np

import korvex
import korvex.sim


def construct(address):
    # Constructing a Robot raises the calling thread to realtime priority: keep it off this one.
    out = {}
    thread = threading.Thread(target=lambda: out.update(robot=korvex.Robot(address, realtime="ignore")))
    thread.start()
    thread.join(30)
    return out["robot"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=4_000_000)
    args = parser.parse_args()
    with korvex.sim.ArmSimulator("zk2", pacing="realtime") as sim:
        robot = construct(sim.address)
        with robot.joint_targets(backend="robot") as t:
            chunk = np.tile(t.target(), (args.rows, 1))
            gaps, done = [], threading.Event()

            def tick():
                last = time.perf_counter()
                while not done.is_set():
                    time.sleep(0.001)
                    now = time.perf_counter()
                    gaps.append(now - last)
                    last = now

            ticker = threading.Thread(target=tick)
            ticker.start()
            time.sleep(0.1)
            began = time.perf_counter()
            t.follow(chunk, dt=1e-9)  # every row overdue at once
            called = time.perf_counter()
            t.move_to(chunk[0])
            moved = time.perf_counter()
            deadline = moved + 1.0
            while time.perf_counter() < deadline:
                t.target()
                time.sleep(0.002)
            done.set()
            ticker.join(10)
    follow, stall = called - began, max(gaps)
    print(f"follow of {args.rows} overdue rows: the call {follow * 1e3:.0f} ms, longest stall of another thread "
          f"{stall * 1e3:.0f} ms ({stall / follow:.2f} of the call), move_to right after {(moved - called) * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
