"""Poses, quaternions and rotation vectors as korvex reads and writes them."""
import numpy as np

import korvex
import korvex.sim


def rotation(x, y, z, w):
    """The rotation matrix of a unit quaternion in korvex's order (x, y, z, w)."""
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def run(robot):
    state = robot.read_once()
    T = state.O_T_EE  # (4, 4): the end effector in the base frame
    print("position [m]:", np.round(T[:3, 3], 4))

    # flat(): one float64 row per state, its pieces named by FLAT_LAYOUT; quaternions are (x, y, z, w), w >= 0.
    piece = {name: slice(start, stop) for name, start, stop in korvex.FLAT_LAYOUT}
    q_xyzw = state.flat()[piece["O_T_EE_quaternion"]]
    print("quaternion (x, y, z, w):", np.round(q_xyzw, 4))
    assert np.allclose(rotation(*q_xyzw), T[:3, :3], atol=1e-9)

    # The model computes the same pose from the joint angles and the mounted tool.
    assert np.allclose(robot.model().pose("ee", state.q, state.F_T_EE), T, atol=1e-6)

    with robot.cartesian_targets() as t:
        # A delta is (dx, dy, dz) in m plus a rotation vector (axis times angle, rad) about the base axes.
        t.move_by([0.0, 0.0, -0.02, 0.0, 0.0, 0.2])
        target = t.target()  # position then quaternion (x, y, z, w)
        pose = t.target_pose()  # the same target as a (4, 4) matrix, as RobotState.O_T_EE
    assert np.allclose(rotation(*target[3:]), pose[:3, :3]) and np.allclose(target[:3], pose[:3, 3])
    turned = pose[:3, :3] @ T[:3, :3].T  # what the move did, seen in the base frame
    print("turned about base z by [rad]:", round(float(np.arctan2(turned[1, 0], turned[0, 0])), 4))
    reached = robot.read_once().O_T_EE
    print("reached [m]:", np.round(reached[:3, 3], 4), "target [m]:", np.round(target[:3], 4))


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))


if __name__ == "__main__":
    main()
