"""Fault injection with the simulator: a push that trips the collision reflex, error recovery, a push
the states show, dropped and delayed states, a forced command status."""
import time

import korvex
import korvex.sim


def run(robot, sim):
    # 30 Nm on joint 4 for 50 ms during a motion: beyond the collision thresholds.
    try:
        with robot.joint_targets() as t:
            sim.push([0, 0, 0, 30.0, 0, 0, 0], None, 50)
            deadline = time.monotonic() + 30
            while t.running and time.monotonic() < deadline:
                time.sleep(0.01)
    except korvex.ControlException as e:
        print("the push ended the motion:", e.errors)
    robot.automatic_error_recovery()

    # At rest a push only shows in the states: 15 N along x lies between the simulator's default
    # contact (10 N) and collision (20 N) thresholds.
    sim.push(None, [15.0, 0, 0, 0, 0, 0], 200)
    robot.read_once()  # may still be one sent before the push
    pushed = robot.read_once()
    print("estimated wrench (N, Nm):", pushed.O_F_ext_hat_K.round(1),
          "contact:", pushed.cartesian_contact, "collision:", pushed.cartesian_collision)

    before = robot.read_once()
    sim.drop_states(50)  # the next 50 states are not sent
    robot.read_once()  # may still be one sent before
    after = robot.read_once()
    print(f"dropped states show as a gap of {after.time - before.time:.3f} s")
    sim.delay_next_state(100)  # ms

    sim.force_status("Set Joint Impedance", 2)  # the next replies carry this wire status
    try:
        robot.set_joint_impedance([3000.0] * 7)
    except korvex.KorvexError as e:
        print(f"forced status ({e.kind}):", e)
    sim.force_status("Set Joint Impedance", None)
    robot.set_joint_impedance([3000.0] * 7)
    print("commands received:", sim.command_count("Set Joint Impedance"))


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        run(korvex.Robot(sim.address, realtime="ignore"), sim)


if __name__ == "__main__":
    main()
