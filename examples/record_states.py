"""Records the states of a motion with flat() and FLAT_LAYOUT, saves them and plots the joints.

    python examples/record_states.py --out /tmp/motion      # writes motion.npz (and motion.png with matplotlib)
"""
import argparse
import tempfile
import time
from pathlib import Path

import numpy as np

import korvex
import korvex.sim


def record(t, seconds, period=0.005):
    """Rows of `t.state().flat()` every `period` s, one per new state."""
    rows, last = [], None
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        row = t.state().flat()  # never blocks: the latest state the control loop received
        if last is None or row[-1] != last:  # the last entry is the state's time
            rows.append(row)
            last = row[-1]
        time.sleep(period)
    return np.array(rows)


def save(path, rows):
    """One array per FLAT_LAYOUT piece, named as RobotState names it."""
    pieces = {name: rows[:, start:stop] for name, start, stop in korvex.FLAT_LAYOUT}
    np.savez(path, **pieces)
    return pieces


def plot(path, pieces):
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    t = pieces["time"][:, 0] - pieces["time"][0, 0]
    for j in range(7):
        ax.plot(t, pieces["q"][:, j], label=f"q{j + 1}")
    ax.set_xlabel("time [s]")
    ax.set_ylabel("joint position [rad]")
    ax.legend(ncol=7, fontsize="small")
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=str(Path(tempfile.gettempdir()) / "korvex-motion"), help="file stem")
    args = parser.parse_args()
    # Realtime pacing: a state every millisecond of wall-clock time, as an arm sends them.
    with korvex.sim.ArmSimulator("zk2", pacing="realtime") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")
        with robot.joint_targets(fraction=0.3) as t:
            t.move_by([0.3, 0, 0, -0.2, 0, 0, 0.4])
            rows = record(t, seconds=1.5)
    pieces = save(args.out + ".npz", rows)
    print(f"{len(rows)} states over {rows[-1, -1] - rows[0, -1]:.2f} s saved to {args.out}.npz")
    picture = plot(args.out + ".png", pieces)
    print("plot:", picture or "needs matplotlib")


if __name__ == "__main__":
    main()
