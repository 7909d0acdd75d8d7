"""The arm's kinematics and dynamics with Robot.model(): poses, Jacobians, mass, Coriolis, gravity."""
import numpy as np

import korvex
import korvex.sim


def run(robot):
    model = robot.model()  # a ZK2's URDF is fetched from the arm, a ZK1's is built in
    state = robot.read_once()
    q, dq = state.q, state.dq
    np.set_printoptions(precision=3, suppress=True)

    # Poses take the mounted tool from the state; without it they are of the flange's frame chain.
    T = model.pose("ee", q, state.F_T_EE, state.EE_T_K)
    print("ee position [m]:", T[:3, 3], " matches the state:", np.allclose(T, state.O_T_EE, atol=1e-6))
    print("flange position [m]:", model.pose("flange", q)[:3, 3])

    J = model.zero_jacobian("ee", q, state.F_T_EE)  # (6, 7): linear rows first, base frame
    print("ee twist from dq:", J @ dq)

    # Dynamics with the payload the state reports (tool and load).
    payload = dict(I_total=state.I_total, m_total=state.m_total, F_x_Ctotal=state.F_x_Ctotal)
    print("mass matrix diagonal [kg m^2]:", np.diag(model.mass(q, **payload)))
    print("gravity torques [Nm]:", model.gravity(q, state.m_total, state.F_x_Ctotal))
    print("Coriolis torques at rest [Nm]:", model.coriolis(q, dq, **payload))
    print("link frames for drawing:", model.link_poses(q).shape)


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        run(korvex.Robot(sim.address, realtime="ignore"))


if __name__ == "__main__":
    main()
