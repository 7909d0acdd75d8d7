"""Picks the red cube from the table of the simulated tabletop scene with `CartesianTargets` and the physical
gripper, places it 20 cm away, and writes a plot of the grasp and what the cameras saw (needs korvex[plot])."""
import threading
import time
from pathlib import Path

import numpy as np

import korvex
import korvex.sim

from _sim_args import parse

CUBE = "red_cube"  # 4 cm, 100 g, on the table at (0.5, 0, 0.02) m
GOAL = np.array([0.3, 0.0])  # m: where it goes, 20 cm nearer the base
GRASP_HEIGHT = 0.015  # m: the end effector (between the fingertips) below the cube's centre
CARRY_HEIGHT = 0.15  # m
WAIT = 30.0  # s, the bound of every wait on the arm


class Sampler:
    """Samples the arm's time, the gripper's width, the end effector's and the cube's heights and the vertical
    contact force every 5 ms from a thread of its own."""

    def __init__(self, sim, hand, targets):
        self.rows = []
        self._sim, self._hand, self._targets = sim, hand, targets
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="pick-place-sampler")

    def _run(self):
        while not self._stop.wait(0.005):
            state = self._targets.state()
            cube = self._sim.objects[CUBE]
            self.rows.append((state.time, self._hand.width, state.O_T_EE[2, 3], cube[2, 3],
                              self._sim.contact_force[2], state.O_F_ext_hat_K[2]))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join(5.0)


def go(targets, xyz, tolerance=1e-3):
    """Moves the end effector to `xyz`, keeping its orientation, and waits until it is there."""
    goal = targets.target()
    goal[:3] = xyz
    targets.move_to(goal)
    deadline = time.monotonic() + WAIT
    while np.linalg.norm(targets.state().O_T_EE[:3, 3] - xyz) > tolerance:
        if time.monotonic() > deadline:
            raise TimeoutError(f"the end effector did not reach {xyz}")
        time.sleep(0.002)


def cube_in_hand(sim, targets):
    """Where the cube sits relative to the end effector, m."""
    return sim.objects[CUBE][:3, 3] - targets.state().O_T_EE[:3, 3]


def run(sim, robot, gripper, hand, out):
    """Picks and places the cube; writes `grasp.png` and `camera.png` (the hand camera above the cube and
    carrying it, the scene camera while carrying) into `out`. Returns what happened."""
    out.mkdir(parents=True, exist_ok=True)
    start = sim.objects[CUBE][:3, 3].copy()
    gripper.move(0.08, 0.1)  # open wide
    # backend="robot": the arm's own Cartesian impedance holds each pose the target moves to.
    with robot.cartesian_targets(backend="robot", max_deviation=0.6) as t, Sampler(sim, hand, t) as sampler:
        go(t, (*start[:2], CARRY_HEIGHT))
        images = [sim.render("hand", 320, 240)]  # the cube below, between the open fingers
        go(t, (*start[:2], GRASP_HEIGHT))
        # 4 cm wide at 10 cm/s with 20 N: it holds when the fingers stop within 5 mm of that.
        grasped = gripper.grasp(0.04, 0.1, 20.0, epsilon_inner=0.005, epsilon_outer=0.005)
        held = cube_in_hand(sim, t)
        go(t, (*start[:2], CARRY_HEIGHT))
        go(t, (*GOAL, CARRY_HEIGHT))
        images += [sim.render(camera, 320, 240) for camera in ("hand", "scene")]  # the cube in the hand
        carried = cube_in_hand(sim, t)
        # Let go 3 mm above the table: the arm's target would press the cube into it hard enough for a reflex.
        go(t, (*GOAL, GRASP_HEIGHT + 0.003))
        gripper.move(0.08, 0.1)  # lets go
        go(t, (*GOAL, CARRY_HEIGHT))
    placed = sim.objects[CUBE][:3, 3]
    result = {"grasped": grasped, "slip": float(np.linalg.norm(carried - held)), "placed": placed,
              "error": float(np.linalg.norm(placed[:2] - GOAL)), "samples": np.array(sampler.rows),
              "plot": out / "grasp.png",
              "camera": out / "camera.png", "images": images}
    plot(result["samples"], result["plot"])
    from PIL import Image  # comes with matplotlib

    Image.fromarray(np.hstack(images)).save(result["camera"])
    return result


def plot(samples, path):
    from matplotlib.figure import Figure  # drawn to a file: no window, no pyplot

    t = samples[:, 0] - samples[0, 0]
    fig = Figure(figsize=(7, 6))
    axes = fig.subplots(3, 1, sharex=True)
    axes[0].plot(t, samples[:, 1] * 1000)
    axes[0].set_ylabel("gripper width [mm]")
    axes[1].plot(t, samples[:, 2] * 100, label="end effector")
    axes[1].plot(t, samples[:, 3] * 100, label=CUBE)
    axes[1].set_ylabel("height [cm]")
    axes[1].legend()
    axes[2].plot(t, samples[:, 4], label="contacts (simulator)")
    axes[2].plot(t, samples[:, 5], "--", label="estimated (state)")
    axes[2].set_ylabel("vertical force [N]")
    axes[2].set_xlabel("time [s]")
    axes[2].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def main():
    args = parse(__doc__)
    out = Path("pick_place")
    with korvex.sim.ArmSimulator(args.model, pacing=args.pacing, scene="tabletop") as sim, \
            korvex.sim.GripperSimulator(port=0, arm=sim) as hand:
        result = run(sim, korvex.Robot(sim.address, realtime="ignore"), korvex.Gripper(hand.address), hand, out)
    print(f"grasped: {result['grasped']}, slipped {result['slip'] * 1000:.2f} mm while carried")
    print(f"placed at {np.round(result['placed'], 4)} m, {result['error'] * 1000:.1f} mm from the goal")
    print(f"wrote {result['plot']} and {result['camera']}")


if __name__ == "__main__":
    main()
