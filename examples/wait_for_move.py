"""Waits for the arm at each of a few joint targets, closes the connection with its block, and shows the
warning a target gets that the control would freeze on."""
import warnings

import numpy as np

import korvex
import korvex.sim

STEPS = np.array([[0.2, 0, 0, 0, 0, 0, 0], [0, -0.15, 0, 0, 0, 0, 0.3], [-0.2, 0.15, 0, 0, 0, 0, -0.3]])  # rad


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        with korvex.Robot(sim.address, realtime="ignore") as robot, robot.joint_targets() as t:
            for step in STEPS:
                t.move_by(step)
                t.wait(tolerance=0.001, timeout=30.0)  # returns once the arm has settled on the target
                print("at", np.round(t.state().q, 3), "target", np.round(t.target(), 3))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                t.move_by([1.5, 0, 0, 0, 0, 0, 0])  # farther from the start than max_deviation (1 rad)
                t.move_by([-1.5, 0, 0, 0, 0, 0, 0])  # taken back before the arm got there
            print("warned:", caught[0].message)
        # Leaving the block stopped the control, then closed the connection.
        print(robot)


if __name__ == "__main__":
    main()
