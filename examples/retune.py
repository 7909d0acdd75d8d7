"""Changing how a target control moves: its options are fixed when it starts, so stop it and start
another; starting takes milliseconds. The default backend takes its gains as options of the control;
backend="robot" leaves the tracking to the arm's own controller, whose stiffness is set between controls."""
import numpy as np

import korvex
import korvex.sim

STEP = np.array([0.4, 0, 0, 0, 0, 0, 0])  # rad


def timed_move(robot, **options):
    """Seconds on the arm's clock from the target's post until the motion ended, and how far (rad) the
    arm then was from the target."""
    with robot.joint_targets(**options) as t:
        start = t.state().time
        target = t.target() + STEP
        t.move_to(target)
    state = robot.read_once()  # leaving the block waited until the arm came to rest
    return f"{state.time - start:.2f} s, off by {np.abs(state.q - target).max():.0e} rad"


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")
        for fraction in (0.1, 0.4):  # of the arm's joint velocity, acceleration and jerk limits
            print(f"fraction={fraction}:", timed_move(robot, fraction=fraction))

        # The default backend, "impedance": korvex's joint impedance law, with gains given per control.
        stiff = [1200, 1200, 1200, 1200, 500, 300, 100]  # Nm/rad, twice the default
        damping = [70, 70, 70, 70, 42, 35, 21]  # Nm s/rad, about sqrt(2) times the default
        print("stiffer joints, fraction=0.4:",
              timed_move(robot, fraction=0.4, joint_stiffness=stiff, joint_damping=damping))

        # backend="robot": korvex streams joint positions and the arm's internal controller tracks them, with
        # the stiffness of Robot.set_joint_impedance. For plain position tracking by the arm's own controller.
        robot.set_joint_impedance([2000, 2000, 2000, 1500, 1500, 1000, 1000])  # Nm/rad
        print("robot backend, fraction=0.4:", timed_move(robot, backend="robot", fraction=0.4))


if __name__ == "__main__":
    main()
