"""Moves every joint of the simulated arm with `JointTargets.move_to` and shows where it landed."""
import numpy as np

import korvex
import korvex.sim

from _sim_args import parse

OFFSET = np.array([0.2, -0.15, 0.1, 0.15, -0.1, 0.2, 0.3])  # rad


def run(robot):
    # The default backend, "impedance": korvex computes the joint torques at 1 kHz, within the joint-limit envelope.
    with robot.joint_targets() as t:
        target = t.target() + OFFSET
        t.move_to(target)
    # Leaving the block settled the arm on the target before the motion finished.
    reached = robot.read_once().q
    print("joint target  [rad]:", np.round(target, 4))
    print("joint reached [rad]:", np.round(reached, 4), f"(largest error {np.abs(reached - target).max():.1e})")
    return target, reached


def main():
    args = parse(__doc__)
    with korvex.sim.ArmSimulator(args.model, pacing=args.pacing) as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))  # "ignore": no realtime kernel here


if __name__ == "__main__":
    main()
