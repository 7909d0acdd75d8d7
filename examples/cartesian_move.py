"""Moves the simulated arm's end effector with `CartesianTargets.move_by` and shows where it landed."""
import numpy as np

import korvex
import korvex.sim

from _sim_args import parse

DELTA = [0.05, -0.03, -0.04, 0.0, 0.0, 0.2]  # m, then a rotation vector in rad about the base z axis


def run(robot):
    with robot.cartesian_targets() as t:
        t.move_by(DELTA)  # moves the target, not the measured pose
        target = t.target_pose()
    reached = robot.read_once().O_T_EE
    print("pose target  position [m]:", np.round(target[:3, 3], 4))
    print("pose reached position [m]:", np.round(reached[:3, 3], 4),
          f"(error {np.linalg.norm(reached[:3, 3] - target[:3, 3]):.1e} m)")
    return target, reached


def main():
    args = parse(__doc__)
    with korvex.sim.ArmSimulator(args.model, pacing=args.pacing) as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))


if __name__ == "__main__":
    main()
