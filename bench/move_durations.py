"""Move durations of the robot backend against ruckig's time-optimal duration for the same limits.

    PYTHONPATH=build/python:python python bench/move_durations.py [--moves 20] [--seed 1] [--model zk2|zk1]
                                                                [--fraction 0.2] [--verbose]

Each move is rest to rest between two seeded random configurations inside the arm's joint range (kept
0.2 rad inside each limit). The simulated arm is put at the start, a joint target control on backend
"robot" is started against it in lockstep pacing, `move_to(target)` is posted, and the latest states are
polled until the commanded position `q_d` rests on the target. Cycles are counted from the states'
message counter `time` (one per 1 ms cycle), from the first state whose `q_d` has left the start. A
boundary whose states polling missed is measured again in a second run of the same move.

ruckig (the reference): `Ruckig(7, 0.001)` with the same start and target at rest and the same per-joint
velocity, acceleration and jerk limits (the joint budget: the arm's generator table times `fraction`),
synchronization Time; its `trajectory.duration` in cycles, not rounded up.

Columns:
  land   cycles until `q_d` equals the target (start and target are single precision, as on the wire);
  near   cycles until `q_d` is within the settle tolerance (0.001 rad) of the target;
  rule   cycles until the settle rule holds on the states (also |dq_d| < 1e-4 and |ddq_d| < 0.05; the
         simulator's `dq_d` and `ddq_d` are differences of the commands, so they lag by a cycle or two);
  alone  `land` of the same move of the slowest joint only (ruckig's longest independent duration):
         `alone` - ruckig is the generator and the rate limiter on one joint, `land` - `alone` what
         synchronising the other joints adds.
While following, the settle rule does not end anything: only a stop applies it, and then holds the
settled command for the settle `cycles` (250 by default) before the motion finishes; those hold cycles
are in no column.
"""
import argparse
import gc
import os
import statistics
import sys
import time

import numpy as np

try:
    import ruckig
except ImportError:
    print("ruckig is not installed; install it with `pip install ruckig` to run this benchmark.")
    sys.exit(0)

import korvex
import korvex.sim

# Per model: joint range (lower, upper) and the generator's velocity, acceleration and jerk table; the
# joint budget is the table times `fraction`.
ARMS = {
    "zk2": {
        "lower": [-2.7501, -1.7918, -2.9065, -3.0481, -2.8101, 0.54092, -3.0196],
        "upper": [2.7501, 1.7918, 2.9065, -0.1458, 2.8101, 4.5205, 3.0196],
        "velocity": [2.62, 2.62, 2.62, 2.62, 5.26, 4.18, 5.26],
        "acceleration": [9.999] * 7,
        "jerk": [4999.999] * 7,
    },
    "zk1": {
        "lower": [-2.8973, -1.7628, -2.8973, -3.0718, -2.8973, -0.0175, -2.8973],
        "upper": [2.8973, 1.7628, 2.8973, -0.0698, 2.8973, 3.7525, 2.8973],
        "velocity": [2.129003, 2.151503, 2.144003, 2.136503, 2.564003, 2.549003, 2.549003],
        "acceleration": [14.999, 7.499, 9.999, 12.499, 14.999, 19.999, 19.999],
        "jerk": [7499.999, 3749.999, 4999.999, 6249.999, 7499.999, 9999.999, 9999.999],
    },
}
KEEP_OFF_LIMITS = 0.2
SETTLE_TOLERANCE, SETTLE_VELOCITY, SETTLE_ACCELERATION, SETTLE_CYCLES = 0.001, 1e-4, 0.05, 250
ATTEMPTS = 5
WARM_UP = 50
POLL_PRIORITY = 10
# The deviation guard measures from the control's start, and a move here may span a joint's whole range.
MAX_DEVIATION = 10.0
MOVE_TIMEOUT = 20.0


def budget(arm, fraction):
    return [np.array(arm[k]) * fraction for k in ("velocity", "acceleration", "jerk")]


def ruckig_duration(start, target, limits, synchronization):
    inp = ruckig.InputParameter(7)
    inp.current_position = list(start)
    inp.target_position = list(target)
    inp.current_velocity = inp.current_acceleration = [0.0] * 7
    inp.target_velocity = inp.target_acceleration = [0.0] * 7
    inp.max_velocity, inp.max_acceleration, inp.max_jerk = (list(x) for x in limits)
    inp.synchronization = synchronization
    trajectory = ruckig.Trajectory(7)
    result = ruckig.Ruckig(7, 0.001).calculate(inp, trajectory)
    if result not in (ruckig.Result.Working, ruckig.Result.Finished):
        raise RuntimeError(f"ruckig: {result}")
    return trajectory.duration * 1000, list(trajectory.independent_min_durations)


def cycle(state):
    return round(state.time * 1000)


def observe(sim, robot, start, target, fraction, horizon):
    """One move: the states seen as (cycle, q_d, dq_d, ddq_d). The polling loop only keeps new states, so
    that it misses few of them; they are looked at once `horizon` cycles have passed."""
    sim.q = list(start)
    t = robot.joint_targets(backend="robot", fraction=fraction, max_deviation=MAX_DEVIATION)
    try:
        states, last, end = [], -1, None
        # A collection pass over thousands of kept states would stall the polling for several cycles.
        gc.disable()
        # Above the machine's ordinary load and below the control thread, so that few states pass unseen.
        raise_priority()
        began = time.perf_counter()
        while True:
            s = t.state()
            c = cycle(s)
            if c != last:
                last = c
                states.append(s)
            if end is None:
                # The target is posted once polling runs at full pace, so the departure is not missed.
                if len(states) == WARM_UP:
                    t.move_to(target)
                    end = c + horizon
                continue
            if c < end:
                continue
            tail = states[-1]
            if np.array_equal(np.array(tail.q_d), target) and settled(seen_state(tail), target):
                break
            if time.perf_counter() - began > MOVE_TIMEOUT:
                ended = "" if t.running else " (the control loop has ended)"
                raise RuntimeError(f"the move from {start} to {target} did not land within {MOVE_TIMEOUT} s{ended}")
            end = c + 20
    finally:
        lower_priority()
        gc.enable()
        t.stop()
    return [seen_state(s) for s in states]


def raise_priority():
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(POLL_PRIORITY))
    except PermissionError:
        pass


def lower_priority():
    os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def seen_state(s):
    return cycle(s), np.array(s.q_d), np.array(s.dq_d), np.array(s.ddq_d)


def settled(seen, target):
    _, q_d, dq_d, ddq_d = seen
    return (np.abs(q_d - target).max() < SETTLE_TOLERANCE and np.abs(dq_d).max() < SETTLE_VELOCITY
            and np.abs(ddq_d).max() < SETTLE_ACCELERATION)


def count(seen, start, target):
    """Per boundary (land, near, rule): the lowest and highest cycle count the polled states allow.

    The state of cycle k carries the command of cycle k - 1, so a count is of commands, from the first
    moving one to the boundary's one, both included. A state that polling missed leaves a range."""
    cycles = [c for c, *_ in seen]

    def first(test):
        i = next(i for i, s in enumerate(seen) if test(s))
        if i == 0:
            raise RuntimeError("the arm moved before the target was posted")
        return cycles[i - 1] + 1, cycles[i]

    left = first(lambda s: np.any(s[1] != start))
    boundaries = (
        first(lambda s: np.array_equal(s[1], target)),
        first(lambda s: np.abs(s[1] - target).max() < SETTLE_TOLERANCE),
        first(lambda s: settled(s, target)),
    )
    return [(lo - left[1] + 1, hi - left[0] + 1) for lo, hi in boundaries]


def measure(sim, robot, start, target, fraction, reference):
    """Cycle counts of (land, near, rule) and how uncertain they are. A boundary whose states polling
    missed is measured again by running the move again; of the runs that saw a boundary exactly the least
    count is kept (on a loaded machine runs of the same move were seen to differ by a cycle or two)."""
    horizon = int(reference) + 50
    exact, last = [[], [], []], None
    for _ in range(ATTEMPTS):
        last = count(observe(sim, robot, start, target, fraction, horizon), start, target)
        for found, (lo, hi) in zip(exact, last):
            if lo == hi:
                found.append(lo)
        if all(exact):
            break
    counts = [min(found) if found else (lo + hi) / 2 for found, (lo, hi) in zip(exact, last)]
    return counts, [0 if found else (hi - lo) / 2 for found, (lo, hi) in zip(exact, last)]


def random_moves(arm, n, seed):
    rng = np.random.default_rng(seed)
    lower = np.array(arm["lower"]) + KEEP_OFF_LIMITS
    upper = np.array(arm["upper"]) - KEEP_OFF_LIMITS
    return [(rng.uniform(lower, upper), rng.uniform(lower, upper)) for _ in range(n)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--moves", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--model", choices=sorted(ARMS), default="zk2")
    parser.add_argument("--fraction", type=float, default=0.2)
    parser.add_argument("--verbose", action="store_true", help="print every move")
    args = parser.parse_args()

    arm = ARMS[args.model]
    limits = budget(arm, args.fraction)
    rows, widths = [], []
    began = time.perf_counter()
    with korvex.sim.ArmSimulator(model=args.model, host="127.0.0.1", port=0, pacing="lockstep") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")
        for start, target in random_moves(arm, args.moves, args.seed):
            # Rounded to single precision as the wire carries them, so start and target compare exactly.
            start, target = start.astype(np.float32).astype(float), target.astype(np.float32).astype(float)
            reference, independent = ruckig_duration(start, target, limits, ruckig.Synchronization.Time)
            slowest = int(np.argmax(independent))
            alone_target = start.copy()
            alone_target[slowest] = target[slowest]
            (land, near, rule), width = measure(sim, robot, start, target, args.fraction, reference)
            (alone, _, _), alone_width = measure(sim, robot, start, alone_target, args.fraction,
                                                  independent[slowest] * 1000)
            rows.append((reference, independent[slowest] * 1000, land, near, rule, alone, slowest))
            widths.append(width + alone_width[:1])
    wall = time.perf_counter() - began

    print(f"model {args.model}, fraction {args.fraction}, {args.moves} moves (seed {args.seed}), simulator "
          f"pacing lockstep; cycles counted from the states' message counter `time`; {wall:.1f} s")
    unsure = sum(w > 0 for row in widths for w in row)
    print(f"{unsure} of {4 * len(rows)} counts fell between polled states in every run: the middle of the gap "
          f"is used{' (marked ±half the gap in the table)' if unsure else ''}")
    if args.verbose:
        print(f"{'move':>4} {'joint':>5} {'ruckig':>9} {'land':>6} {'near':>6} {'rule':>6} {'alone':>6} "
              f"{'land/ruckig':>11}")
        for i, ((ref, _, land, near, rule, alone, j), width) in enumerate(zip(rows, widths)):
            cells = " ".join(f"{f'{v:g}' + (f'±{w:g}' if w else ''):>{10 if w else 6}}"
                             for v, w in zip((land, near, rule, alone), width))
            print(f"{i:>4} {j + 1:>5} {ref:>9.1f} {cells} {land / ref:>11.4f}")

    def spread(values):
        return f"median {statistics.median(values):>8.4f}, worst {max(values):>8.4f}"

    print("ratio korvex / ruckig (time-optimal, synchronization Time):")
    print(f"  {'command landed on the target (land)':<52} {spread([r[2] / r[0] for r in rows])}")
    print(f"  {'command within the settle tolerance (near)':<52} {spread([r[3] / r[0] for r in rows])}")
    print("what the difference is made of, in cycles:")
    parts = [
        ("generator and rate limiter: alone - ruckig (slowest)", [r[5] - r[1] for r in rows]),
        ("synchronising the other joints: land - alone", [r[2] - r[5] for r in rows]),
        ("settle tolerance: land - near", [r[2] - r[3] for r in rows]),
        ("settle rule on the states' dq_d, ddq_d: rule - land", [r[4] - r[2] for r in rows]),
    ]
    for name, values in parts:
        print(f"  {name:<52} median {statistics.median(values):>8.1f}, worst {max(values, key=abs):>8.1f}")
    print(f"  not in any count: a stop holds the settled command {SETTLE_CYCLES} cycles (the settle `cycles`) "
          "before the motion finishes")


if __name__ == "__main__":
    main()
