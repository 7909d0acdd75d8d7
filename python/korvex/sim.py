"""Simulated arm for development without hardware.

    with korvex.sim.ArmSimulator("zk2") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")

Run ``korvex-sim --model zk2 --host 127.0.0.1 --port 1337`` (or ``python -m korvex.sim``) to serve one on the
network until interrupted, with the gripper beside it on port 1338 of the same host (``--gripper-port``,
``--no-gripper``); ``--scene tabletop`` (or an MJCF file) stands the arm in a scene on MuJoCo's physics, with the
gripper's fingers as bodies in it; ``--view`` also serves its live 3D view in the browser and prints the URL.
"""
from __future__ import annotations

import argparse
import signal
import sys
from typing import TYPE_CHECKING, Any

import mujoco  # type: ignore[import-untyped]  # noqa: F401 -- the extension's C library

if TYPE_CHECKING:
    # The stubs describe the extension as korvex._korvex_sim.
    from ._korvex_sim import ArmSimulator, GripperSimulator
else:
    from _korvex_sim import ArmSimulator, GripperSimulator

__all__ = ["ArmSimulator", "GripperSimulator", "main"]


def _version() -> str:
    from . import __version__

    return f"korvex-sim {__version__}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="korvex-sim",
        description="Serve a simulated arm (and its gripper) until interrupted.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=_version())
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2", help="ZK2 (KXP 10) or ZK1 (KXP 5)")
    parser.add_argument("--host", default="127.0.0.1", help="address to serve on")
    parser.add_argument("--port", type=int, default=1337, help="TCP port of the arm (0: any free one)")
    parser.add_argument(
        "--pacing",
        choices=["realtime", "lockstep"],
        default="realtime",
        help="a state every millisecond, or during a motion as soon as the command for the last one arrived",
    )
    parser.add_argument(
        "--scene",
        metavar="NAME|FILE",
        help="stand the arm in a scene on MuJoCo's physics: tabletop, empty or an MJCF file (the gripper's "
        "fingers are then bodies in it)",
    )
    parser.add_argument("--gripper-port", type=int, default=1338, help="port of the gripper beside the arm")
    parser.add_argument("--no-gripper", action="store_true", help="serve the arm alone")
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no line per client connect, Move and reflex"
    )
    parser.add_argument("--view", action="store_true", help="serve the arm's live 3D view (needs korvex-arm[view])")
    parser.add_argument("--view-port", type=int, default=8080, help="HTTP port of the view (0: any free one)")
    args = parser.parse_args(argv)
    # Blocked before the simulators start, so that their threads inherit the mask and a signal is
    # taken by sigwait below at once.
    signals = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    try:
        try:
            sim = ArmSimulator(args.model, args.host, args.port, pacing=args.pacing, log=not args.quiet,
                               scene=args.scene)
            sim.start()
            hand = None
            if not args.no_gripper:
                hand = GripperSimulator(args.host, args.gripper_port, log=not args.quiet, arm=sim)
                hand.start()
        except (RuntimeError, ValueError) as e:
            print(e, file=sys.stderr)
            return 1
        where = f"korvex-sim: {args.model.upper()} arm (KXP version {sim.kxp_version}) listening on {sim.address}"
        if args.scene:
            where += f" in scene {args.scene}"
        if hand is not None:
            where += f", gripper on {hand.address}"
        print(where, flush=True)
        view = _serve_view(sim, hand, args.host, args.view_port) if args.view else None
        signal.sigwait(signals)
        if view is not None:
            view.close()
        if hand is not None:
            hand.stop()
        sim.stop()
        return 0
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _serve_view(sim: ArmSimulator, hand: GripperSimulator | None, host: str, port: int) -> Any:
    try:
        from .view import View
    except ImportError as e:
        print(f"korvex-sim: {e}", file=sys.stderr)
        return None
    view = View(sim, gripper=hand, host=host, port=port).start()
    print(f"korvex-sim: view on {view.url}", flush=True)
    return view


if __name__ == "__main__":
    sys.exit(main())
