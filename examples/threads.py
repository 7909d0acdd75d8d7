"""What a Robot does to the thread that constructs it (nothing lasting), and which threads a target
control and a client-side recorder run."""
import os
import threading
from pathlib import Path

import korvex
import korvex.sim
from korvex.record import Recorder

POLICY = {os.SCHED_OTHER: "SCHED_OTHER", os.SCHED_FIFO: "SCHED_FIFO", os.SCHED_RR: "SCHED_RR"}


def korvex_threads():
    """Names of this process's korvex threads, the simulator's own aside."""
    names = ((task / "comm").read_text().strip() for task in Path("/proc/self/task").iterdir())
    return sorted(n for n in names if n.startswith("korvex") and not n.startswith("korvex-sim"))


def main():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep") as sim:
        before = POLICY[os.sched_getscheduler(0)]
        robot = korvex.Robot(sim.address, realtime="ignore")  # SCHED_FIFO while it connects, when allowed
        print("this thread ran under", before, "and runs under", POLICY[os.sched_getscheduler(0)])
        with robot.joint_targets() as t, Recorder(t, rate=100):
            print("korvex threads:", korvex_threads())  # the kernel keeps 15 characters of a name
            print("Python threads:", sorted(th.name for th in threading.enumerate()))
            t.move_by([0.1, 0, 0, 0, 0, 0, 0])
        # stop() (leaving the block) joined the control thread; the follow worker ends on its own.
        print("control thread still there:", "korvex-joint-ta" in korvex_threads())


if __name__ == "__main__":
    main()
