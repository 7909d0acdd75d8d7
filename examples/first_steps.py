"""First steps: connect to an arm, read its state, move it, grasp with its gripper.

    korvex-sim                                  # in another terminal: arm on 127.0.0.1:1337, gripper on :1338
    python examples/first_steps.py --address 127.0.0.1:1337

Without --address it starts its own simulated arm and gripper.
"""
import argparse
import contextlib

import numpy as np

import korvex
import korvex.sim


def run(robot, hand):
    state = robot.read_once()  # a RobotState: float64 numpy arrays
    print("mode:", state.robot_mode, " q [rad]:", np.round(state.q, 3))
    print("end effector at [m]:", np.round(state.O_T_EE[:3, 3], 3))

    # The first motion: korvex's joint impedance controller follows a streamed joint target at 1 kHz.
    with robot.joint_targets() as t:
        t.move_to(t.target() + [0.2, 0, 0, 0, 0, 0, 0.3])  # rad; returns at once
        t.wait(timeout=30.0)  # until the arm has settled on the target
        print("moved to q [rad]:", np.round(t.state().q, 3))
    # Leaving the block finished the motion.

    # The first grasp: home once, then grasp at 3 cm with 20 N.
    hand.homing()
    held = hand.grasp(0.03, 0.1, 20.0)  # width m, speed m/s, force N
    print("grasp held:", held, "-", hand.read_once())
    return held


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", help="the arm's host[:port]; none: start a simulated arm here")
    args = parser.parse_args()
    with contextlib.ExitStack() as stack:
        if args.address:
            # "enforce" on a PREEMPT_RT machine; closed (sockets and all) when the block ends
            robot = stack.enter_context(korvex.Robot(args.address, realtime="ignore"))
            hand = stack.enter_context(robot.gripper())  # port 1338 of the arm's host
        else:
            sim = stack.enter_context(korvex.sim.ArmSimulator("zk2", pacing="lockstep"))
            hand_sim = stack.enter_context(korvex.sim.GripperSimulator(port=0))
            hand_sim.object_width = 0.03  # a 3 cm part between the simulated fingers
            robot = stack.enter_context(korvex.Robot(sim.address, realtime="ignore"))
            hand = stack.enter_context(korvex.Gripper(hand_sim.address))
        print(robot)
        run(robot, hand)


if __name__ == "__main__":
    main()
