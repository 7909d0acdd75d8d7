"""Serves the simulated arm's live 3D view in the browser (needs korvex[view]) and draws circles with its
end effector until interrupted or `--seconds` have passed."""
import argparse
import time

import numpy as np

import korvex
import korvex.sim
from korvex.view import View

RADIUS = 0.05  # m
ROWS = 100
DT = 0.03  # s between rows: one lap in 3 s


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2")
    parser.add_argument("--port", type=int, default=8080, help="HTTP port of the view (0: any free one)")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to keep drawing circles")
    args = parser.parse_args()
    with (korvex.sim.ArmSimulator(args.model) as sim, korvex.sim.GripperSimulator(port=0) as hand_sim):
        robot = korvex.Robot(sim.address, realtime="ignore")
        hand = korvex.Gripper(hand_sim.address)
        with robot.cartesian_targets() as t, View(t, robot.model(), gripper=hand_sim,
                                                                 port=args.port) as view:
            print(f"open {view.url} in a browser", flush=True)
            centre = t.target()[:3] - [RADIUS, 0.0, 0.0]
            angles = np.linspace(0.0, 2 * np.pi, ROWS)
            lap = centre + RADIUS * np.column_stack([np.cos(angles), np.sin(angles), np.zeros(ROWS)])
            deadline = time.monotonic() + args.seconds
            opening = [0.0, 0.08]
            try:
                while time.monotonic() < deadline:
                    t.follow(lap, dt=DT)
                    hand.move(opening[0], 0.1)  # the fingers close and open once a lap
                    opening.reverse()
                    time.sleep(max(0.0, min(ROWS * DT, deadline - time.monotonic())))
            except KeyboardInterrupt:
                pass


if __name__ == "__main__":
    main()
