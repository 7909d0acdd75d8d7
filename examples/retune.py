"""Changing how a target control moves: its options are fixed when it starts, so stop it and start
another; starting takes milliseconds. The arm's own impedance is set between controls."""
import numpy as np

import korvex
import korvex.sim

STEP = np.array([0.4, 0, 0, 0, 0, 0, 0])  # rad


def timed_move(robot, **options):
    """Seconds on the arm's clock from the target's post until the arm settled and the motion ended."""
    with robot.joint_targets(backend="robot", **options) as t:
        start = t.state().time
        t.move_to(t.target() + STEP)
    return robot.read_once().time - start  # leaving the block waited until the arm settled


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")
        for fraction in (0.1, 0.4):  # of the arm's joint velocity, acceleration and jerk limits
            print(f"fraction={fraction}: {timed_move(robot, fraction=fraction):.2f} s")
        # Backend "robot" follows with the arm's internal controller: its stiffness is set between controls.
        robot.set_joint_impedance([2000, 2000, 2000, 1500, 1500, 1000, 1000])  # Nm/rad
        print(f"softer joints, fraction=0.4: {timed_move(robot, fraction=0.4):.2f} s")


if __name__ == "__main__":
    main()
