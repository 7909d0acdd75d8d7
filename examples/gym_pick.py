"""Runs a scripted policy through the Gymnasium pick-and-lift task: it turns the hand to the red cube's faces,
goes above it, lowers the fingers around it, closes them and lifts it (needs korvex[gym])."""
import argparse

import gymnasium
import numpy as np

import korvex.gym

ABOVE = 0.1  # m over the cube's centre before going down
GRIP = -0.005  # m: the end effector (between the fingertips) this far below the cube's centre when it closes
CARRY = 0.2  # m: where the end effector goes with the cube


def yaw(quaternion):
    """The angle about the vertical of an upright body's quaternion (x, y, z, w)."""
    return 2 * np.arctan2(quaternion[2], quaternion[3])


class PickPolicy:
    """Above the cube, down, close, up: each phase moves the target by at most what an action allows."""

    def __init__(self):
        self.phase = "above"

    def __call__(self, observation):
        cube, target, ee = observation["cube_pose"], observation["ee_target"], observation["ee_pose"]
        if self.phase == "close":
            self.phase = "lift"
            return np.r_[np.zeros(6), 0.0]  # closing grasps the cube
        if self.phase == "lift":
            return np.r_[np.r_[target[:2], CARRY] - target[:3], np.zeros(3), 0.0]
        # The hand pointing down turns by what it turns about the vertical; the cube looks alike every 90°.
        hand = yaw(np.r_[0.0, 0.0, target[4], target[3]])
        turn = (yaw(cube[3:]) - hand + np.pi / 4) % (np.pi / 2) - np.pi / 4
        goal = cube[:3] + [0.0, 0.0, ABOVE if self.phase == "above" else GRIP]
        if np.linalg.norm(ee[:3] - goal) < 0.004 and abs(turn) < 0.01:
            self.phase = "down" if self.phase == "above" else "close"
        return np.r_[goal - target[:3], 0.0, 0.0, turn, korvex.gym.MAX_WIDTH]


def episode(env, seed):
    """One episode of the policy; the last step's info."""
    observation, info = env.reset(seed=seed)
    policy = PickPolicy()
    terminated = truncated = False
    while not (terminated or truncated):
        observation, reward, terminated, truncated, info = env.step(policy(observation))
    return info


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2", help="the simulated arm model")
    parser.add_argument("--episodes", type=int, default=5)
    args = parser.parse_args()
    with gymnasium.make("korvex/PickLift-v0", model=args.model) as env:
        for seed in range(args.episodes):
            info = episode(env, seed)
            print(f"seed {seed}: {'lifted' if info['is_success'] else 'failed'} "
                  f"({info['lift'] * 100:.1f} cm, {info.get('reason', 'no error')})")


if __name__ == "__main__":
    main()
