"""How korvex reports failures: ValueError for bad arguments, KorvexError with a kind for library
errors, ControlException when a motion ends abnormally."""
import threading
import time

import korvex
import korvex.sim


def wait_until_ended(t, seconds=30):
    deadline = time.monotonic() + seconds
    while t.running and time.monotonic() < deadline:
        time.sleep(0.01)


def run(robot, sim):
    try:
        robot.set_joint_impedance([3000.0] * 6)  # one value short
    except ValueError as e:
        print("ValueError:", e)

    sim.brakes_open = False  # an arm with closed brakes refuses configuration
    robot.read_once()  # may still be a state sent before
    robot.read_once()
    try:
        robot.set_joint_impedance([3000.0] * 7)
    except korvex.KorvexError as e:
        print(f"KorvexError kind={e.kind!r}:", e)
    sim.brakes_open = True

    # Robot.stop() from another thread preempts the running motion; stop() of the control reports it.
    try:
        with robot.joint_targets() as t:
            threading.Thread(target=robot.stop, name="stopper").start()
            wait_until_ended(t)
    except korvex.ControlException as e:  # a KorvexError with kind "control"
        print(f"ControlException move_status={e.move_status!r} errors={e.errors}:", e)

    # A reflex: the exception names its flags, the arm waits in mode "reflex" for a recovery.
    try:
        with robot.joint_targets() as t:
            sim.trigger_reflex(["joint_reflex"])
            wait_until_ended(t)
    except korvex.ControlException as e:
        print(f"ControlException move_status={e.move_status!r} reason={e.reason}:", e)
    print("mode:", robot.read_once().robot_mode)
    robot.automatic_error_recovery()
    robot.read_once()  # may still be a state sent before the recovery
    print("after recovery:", robot.read_once().robot_mode)


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        run(korvex.Robot(sim.address, realtime="ignore"), sim)


if __name__ == "__main__":
    main()
