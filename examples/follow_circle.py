"""Draws a small horizontal circle with the simulated arm's end effector through `CartesianTargets.follow`."""
import time

import numpy as np

import korvex
import korvex.sim

from _sim_args import parse

RADIUS = 0.03  # m
ROWS = 150
DT = 0.02  # s between rows: one lap in 3 s


def run(robot):
    with robot.cartesian_targets() as t:
        centre = t.target()[:3] - [RADIUS, 0.0, 0.0]
        angles = np.linspace(0.0, 2 * np.pi, ROWS)
        chunk = centre + RADIUS * np.column_stack([np.cos(angles), np.sin(angles), np.zeros(ROWS)])
        t.follow(chunk, dt=DT)  # rows of 3 values keep the current orientation
        worst = 0.0
        deadline = time.monotonic() + ROWS * DT
        while time.monotonic() < deadline:
            position = t.state().O_T_EE[:3, 3]
            worst = max(worst, abs(np.linalg.norm(position[:2] - centre[:2]) - RADIUS))
            time.sleep(0.05)
        target = t.target()[:3]
    reached = robot.read_once().O_T_EE[:3, 3]
    print("circle centre        [m]:", np.round(centre, 4), f"radius {RADIUS} m")
    print("last target position [m]:", np.round(target, 4))
    print("reached position     [m]:", np.round(reached, 4), f"(largest radius error on the way {worst:.1e} m)")
    return target, reached


def main():
    args = parse(__doc__)
    with korvex.sim.ArmSimulator(args.model, pacing=args.pacing) as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))


if __name__ == "__main__":
    main()
