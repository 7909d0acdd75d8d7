"""The gripper: homing, a grasp that holds, one that does not, a move and the state."""
import korvex
import korvex.sim


def run(hand, hand_sim):
    hand.homing()  # once after start (and after changing fingers): measures max_width
    print("after homing:", hand.read_once())

    hand_sim.object_width = 0.03  # the simulator's part between the fingers, m
    # width m, speed m/s, force N; it holds when the fingers stop within width -0.005/+0.005 m
    print("grasp at 3 cm holds:", hand.grasp(0.03, 0.1, 20.0))
    hand.move(0.08, 0.1)  # open: releases the part

    hand_sim.object_width = 0.05
    held = hand.grasp(0.03, 0.1, 20.0, epsilon_inner=0.002, epsilon_outer=0.002)
    print("grasp at 3 cm on a 5 cm part holds:", held)  # False: "unsuccessful" is not an error
    hand.stop()
    return hand.read_once()


def main():
    # On an arm: robot.gripper() (port 1338 of the arm's host) or korvex.Gripper("host").
    with korvex.sim.GripperSimulator(port=0) as hand_sim:
        hand = korvex.Gripper(hand_sim.address)
        print(hand)
        print(run(hand, hand_sim))


if __name__ == "__main__":
    main()
