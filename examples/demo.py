"""A tour of korvex against the simulated arm: connect, read a state, configure, see a refused command,
move the arm with streamed targets, use the gripper, plot the motions the arm recorded, and pick a cube
from a table and place it in a simulated scene, seen through its cameras."""
import argparse
from pathlib import Path

import numpy as np

import cartesian_move
import follow_circle
import joint_move
import korvex
import pick_place
import korvex.sim
from korvex.record import Recording


# Arm and gripper share a host, as on a real arm; a host of its own keeps the gripper's port 1338 free.
HOST = "127.0.0.2"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="build/demo", help="folder for the recording and its plot")
    out = Path(parser.parse_args().out)
    # Lockstep: during a motion the simulated arm waits for each command, so that a busy machine cannot
    # make the client miss one (a real arm sends a state every millisecond regardless).
    with (korvex.sim.ArmSimulator("zk2", host=HOST, pacing="lockstep") as sim,
          korvex.sim.GripperSimulator(host=HOST) as hand_sim):
        print(f"simulated ZK2 arm listening on {sim.address}")

        # "ignore": these machines have no realtime kernel; a real arm wants "enforce".
        robot = korvex.Robot(sim.address, realtime="ignore")
        print(robot)

        state = robot.read_once()
        print("robot mode:", state.robot_mode)
        print("q [rad]:", np.round(state.q, 4))
        print("end effector position [m]:", np.round(state.O_T_EE[:3, 3], 4))

        robot.set_collision_behavior_simple([20.0] * 7, [40.0] * 7, [20.0] * 6, [40.0] * 6)
        robot.set_joint_impedance([3000, 3000, 3000, 2500, 2500, 2000, 2000])
        robot.set_cartesian_impedance([3000, 3000, 3000, 300, 300, 300])
        print("impedances and collision thresholds set")

        # An arm with closed brakes refuses configuration; the library says why.
        sim.brakes_open = False
        robot.read_once()
        try:
            robot.set_joint_impedance([3000] * 7)
        except korvex.KorvexError as e:
            print(f"refused ({e.kind}): {e}")
        sim.brakes_open = True

        # The arm records every cycle of the next two motions (at most 60 s of them, about 190 MB).
        recorder = sim.start_recording(capacity=60000)

        # Streamed targets on the default backend: korvex's joint and Cartesian impedance controllers
        # compute the torques.
        print("joint move_to:")
        joint_move.run(robot)
        print("Cartesian move_by:")
        cartesian_move.run(robot)
        sim.stop_recording()
        print("follow of a small circle:")
        follow_circle.run(robot)

        # The gripper lives on the arm's host, port 1338.
        hand = robot.gripper()
        hand.homing()
        hand_sim.object_width = 0.03  # a 3 cm part between the fingers
        held = hand.grasp(0.03, 0.1, 20.0)
        print(f"grasp held: {held};", hand.read_once())
        hand.move(0.08, 0.1)
        print("released:", hand.read_once())

        write_plot(Recording.from_simulator(recorder, arm=sim.model), out)

    print("pick and place in the tabletop scene:")
    with (korvex.sim.ArmSimulator("zk2", pacing="lockstep", scene="tabletop") as sim,
          korvex.sim.GripperSimulator(port=0, arm=sim) as hand_sim):
        result = pick_place.run(sim, korvex.Robot(sim.address, realtime="ignore"), korvex.Gripper(hand_sim.address),
                                hand_sim, out / "pick_place")
    print(f"placed {result['error'] * 1000:.1f} mm from the goal; the grasp in {result['plot'].resolve()}, "
          f"the cameras' view in {result['camera'].resolve()}")


def write_plot(rec, out):
    """Saves the recording and its overview plot in `out` and says where (the plot needs korvex[plot])."""
    out.mkdir(parents=True, exist_ok=True)
    path = rec.save(out / "motions.npz")
    try:
        from korvex.plot import overview
    except ImportError as e:
        print(f"recorded {len(rec)} cycles in {path.resolve()}; no plot: {e}")
        return
    overview(rec).savefig(out / "motions.png", dpi=80)
    print(f"recorded {len(rec)} cycles in {path.resolve()}, plotted in {(out / 'motions.png').resolve()}")


if __name__ == "__main__":
    main()
