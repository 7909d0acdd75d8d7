"""The model over many configurations at once: poses, Jacobians and torques of a whole batch."""
import numpy as np

import korvex
import korvex.sim


def run(robot):
    model = robot.model()
    state = robot.read_once()
    rng = np.random.default_rng(0)
    q = state.q + rng.uniform(-0.5, 0.5, (10_000, 7))  # one configuration per row

    # One call per batch: computed without the GIL, on several cores for large batches.
    T = model.pose_batch("ee", q, state.F_T_EE, state.EE_T_K)  # (N, 4, 4)
    J = model.zero_jacobian_batch("ee", q, state.F_T_EE)  # (N, 6, 7)
    tau = model.gravity_batch(q, state.m_total, state.F_x_Ctotal)  # (N, 7)
    print("poses", T.shape, "Jacobians", J.shape, "gravity torques", tau.shape)
    print("highest ee position [m]:", T[np.argmax(T[:, 2, 3]), :3, 3].round(3))

    # Each row is the single call's result, bit for bit.
    print("row 7 as a single call:", np.array_equal(T[7], model.pose("ee", q[7], state.F_T_EE, state.EE_T_K)))

    # Loads may differ per row: here a payload of a different mass in each configuration.
    masses = np.linspace(0.0, 2.0, len(q))
    print("gravity torque of joint 2 with 0 and 2 kg [Nm]:",
          model.gravity_batch(q[[0, 0]], masses[[0, -1]], [0.0, 0.0, 0.05])[:, 1].round(2))


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))


if __name__ == "__main__":
    main()
