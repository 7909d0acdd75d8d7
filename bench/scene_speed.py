"""Speed of the simulated arm in lockstep: simulated seconds per wall-clock second, without a scene (the
project's own integrator) and in the tabletop scene with its three cubes (MuJoCo), with a client running
joint targets to and fro; then the share of commands in time with realtime pacing in the scene.

    PYTHONPATH=build/python:python python bench/scene_speed.py [--seconds 10]

The physics alone, per simulated millisecond: build/physics_bench.
"""
import argparse
import threading
import time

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


def run(scene, pacing, seconds):
    """Simulated seconds per wall second, and the success rate of the last motion's commands."""
    with korvex.sim.ArmSimulator("zk2", pacing=pacing, scene=scene, lockstep_deadline_ms=200) as sim:
        robot = connect(sim.address)
        start = robot.read_once().q
        away = start + np.array([0.4, 0.2, -0.3, 0.3, 0.3, -0.2, 0.4])
        with robot.joint_targets() as t:
            t0, wall0 = t.state().time, time.perf_counter()
            goal = away
            while t.state().time - t0 < seconds:
                t.move_to(goal)
                deadline = time.monotonic() + 30
                while np.abs(t.state().q - goal).max() > 0.01 and time.monotonic() < deadline:
                    time.sleep(0.002)
                goal = start if goal is away else away
            simulated, wall = t.state().time - t0, time.perf_counter() - wall0
        cycles, commands = sim.last_motion_stats()
        return simulated / wall, commands / max(cycles, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=10.0, help="simulated seconds per run")
    args = parser.parse_args()
    own, _ = run(None, "lockstep", args.seconds)
    scene, _ = run("tabletop", "lockstep", args.seconds)
    print(f"lockstep, no scene (own integrator): {own:6.2f} simulated s per wall s")
    print(f"lockstep, tabletop, 3 cubes (MuJoCo): {scene:6.2f} simulated s per wall s")
    _, rate_own = run(None, "realtime", min(args.seconds, 5.0))
    _, rate_scene = run("tabletop", "realtime", min(args.seconds, 5.0))
    print(f"realtime, commands in time: {100 * rate_own:.2f} % no scene, {100 * rate_scene:.2f} % tabletop")


if __name__ == "__main__":
    main()
