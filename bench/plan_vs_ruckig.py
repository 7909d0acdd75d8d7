"""korvex.plan against ruckig's Python package: planning and sampling a whole motion, and single steps.

    PYTHONPATH=build/python:python python bench/plan_vs_ruckig.py [--repeat 7]

Both get the same seeded 7-axis moves inside [-2.5, 2.5] rad with the ZK2 joint budget
(`joint_limits("zk2")`) and a 0.001 s period, ruckig with time synchronisation as korvex. Planning a
rest-to-rest move and sampling it at 1 kHz: korvex's `plan` (which steps the generator in C++) against
ruckig's faster way, `calculate` and then `at_time` at every sample, or `update` until it finishes.
A step: korvex's `Generator.step` against ruckig's `update` with `pass_to_input`, both moving towards a
target that moves every cycle, so that both plan anew every step; with a target that stays put, ruckig
only samples the trajectory it keeps (reported, no goal). Everything runs on the calling thread, timed
by its CPU time so that other work on a shared machine does not count; each row is the best of
`--repeat` runs.
"""
import argparse
import time
import timeit

import numpy as np
from ruckig import InputParameter, OutputParameter, Result, Ruckig, Trajectory

from korvex.plan import Generator, joint_limits, plan

DT = 0.001


def best(stmt, number, repeat):
    return min(timeit.repeat(stmt, number=number, repeat=repeat, timer=time.thread_time)) / number


def ruckig_input(start, goal, limits):
    inp = InputParameter(7)
    inp.current_position, inp.target_position = start.tolist(), goal.tolist()
    inp.max_velocity, inp.max_acceleration, inp.max_jerk = (x.tolist() for x in limits)
    return inp


def ruckig_sampled(start, goal, limits):
    trajectory = Trajectory(7)
    Ruckig(7).calculate(ruckig_input(start, goal, limits), trajectory)
    at = trajectory.at_time
    return [at(k * DT) for k in range(int(np.ceil(trajectory.duration / DT)) + 1)]


def ruckig_updated(start, goal, limits):
    otg, inp, out = Ruckig(7, DT), ruckig_input(start, goal, limits), OutputParameter(7)
    rows = []
    while otg.update(inp, out) == Result.Working:
        rows.append(out.new_position)
        out.pass_to_input(inp)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(3)
    limits = joint_limits("zk2")
    moves = [(rng.uniform(-2.5, 2.5, 7), rng.uniform(-2.5, 2.5, 7)) for _ in range(5)]
    samples = sum(len(plan(a, b, *limits).times) for a, b in moves)

    def ours():
        for a, b in moves:
            plan(a, b, *limits)

    def sampled():
        for a, b in moves:
            ruckig_sampled(a, b, limits)

    def updated():
        for a, b in moves:
            ruckig_updated(a, b, limits)

    t_plan = best(ours, 1, args.repeat) / len(moves)
    t_sampled = best(sampled, 1, args.repeat) / len(moves)
    t_updated = best(updated, 1, args.repeat) / len(moves)
    peer = min(t_sampled, t_updated)

    # Steps mid-motion: the target moves a little every cycle, or stays.
    start, goal = moves[0]
    wobble = [goal + 0.01 * np.sin(k * 0.01) for k in range(2000)]
    wobble_lists = [w.tolist() for w in wobble]

    def korvex_steps(targets):
        g = Generator(start, *limits)
        set_target, step = g.set_target, g.step
        for t in targets:
            set_target(t)
            step()

    def ruckig_steps(targets):
        otg, inp, out = Ruckig(7, DT), ruckig_input(start, goal, limits), OutputParameter(7)
        update, pass_to_input = otg.update, out.pass_to_input
        for t in targets:
            inp.target_position = t
            update(inp, out)
            pass_to_input(inp)

    def korvex_steady():
        g = Generator(start, *limits)
        g.set_target(goal)
        step = g.step
        for _ in range(2000):
            step()

    def ruckig_steady():
        otg, inp, out = Ruckig(7, DT), ruckig_input(start, goal, limits), OutputParameter(7)
        update, pass_to_input = otg.update, out.pass_to_input
        for _ in range(2000):
            update(inp, out)
            pass_to_input(inp)

    t_step = best(lambda: korvex_steps(wobble), 1, args.repeat) / len(wobble)
    t_rstep = best(lambda: ruckig_steps(wobble_lists), 1, args.repeat) / len(wobble)
    t_steady = best(korvex_steady, 1, args.repeat) / 2000
    t_rsteady = best(ruckig_steady, 1, args.repeat) / 2000

    print(f"{len(moves)} moves, {samples / len(moves):.0f} samples a move on average; ruckig: calculate + at_time "
          f"{t_sampled * 1e6:.1f} us, update loop {t_updated * 1e6:.1f} us a move")
    print(f"{'call':<52} {'korvex':>14} {'ruckig':>14} {'ratio':>7}")
    rows = [("plan + sample a rest-to-rest move at 1 kHz", t_plan, peer, 1.0),
            ("step, target moving every cycle", t_step, t_rstep, 1.2),
            ("step, target fixed (ruckig samples its trajectory)", t_steady, t_rsteady, None)]
    for name, k, r, goal in rows:
        suffix = f"  goal <= {goal}" if goal else ""
        print(f"{name:<52} {k * 1e6:>11.3f} us {r * 1e6:>11.3f} us {k / r:>7.2f}{suffix}")


if __name__ == "__main__":
    main()
