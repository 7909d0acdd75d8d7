"""Simulated arm for development without hardware.

    with korvex.sim.ArmSimulator("zk2") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")

Run ``korvex-sim --model zk2 --host 127.0.0.1 --port 1337`` (or ``python -m korvex.sim``) to serve one on the
network until interrupted, with the gripper beside it on port 1338 of the same host (``--gripper-port``,
``--no-gripper``); ``--view`` also serves its live 3D view in the browser and prints the URL.
"""
from __future__ import annotations

import argparse
import signal
import sys
import threading
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    # The stubs describe the extension as korvex._korvex_sim.
    from ._korvex_sim import ArmSimulator, GripperSimulator
else:
    from _korvex_sim import ArmSimulator, GripperSimulator

__all__ = ["ArmSimulator", "GripperSimulator", "main"]


def _version() -> str:
    from . import __version__

    return f"korvex-sim {__version__}"


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"port must be 0 to 65535, got {port}")
    return port


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="korvex-sim",
        description="Serve a simulated arm (and its gripper) until interrupted.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=_version())
    parser.add_argument("--model", choices=["zk2", "zk1"], default="zk2", help="ZK2 (KXP 10) or ZK1 (KXP 5)")
    parser.add_argument("--host", default="127.0.0.1", help="address to serve on")
    parser.add_argument("--port", type=_port, default=1337, help="TCP port of the arm (0: any free one)")
    parser.add_argument(
        "--pacing",
        choices=["realtime", "lockstep"],
        default="realtime",
        help="a state every millisecond, or during a motion as soon as the command for the last one arrived",
    )
    parser.add_argument("--gripper-port", type=_port, default=1338, help="port of the gripper beside the arm")
    parser.add_argument("--no-gripper", action="store_true", help="serve the arm alone")
    parser.add_argument(
        "-q", "--quiet", action="store_true", help="no line per client connect, Move and reflex"
    )
    parser.add_argument("--view", action="store_true", help="serve the arm's live 3D view (needs korvex-arm[view])")
    parser.add_argument("--view-port", type=_port, default=8080, help="HTTP port of the view (0: any free one)")
    args = parser.parse_args(argv)
    ports = {"--port": args.port}
    if not args.no_gripper:
        ports["--gripper-port"] = args.gripper_port
    if args.view:
        ports["--view-port"] = args.view_port
    taken: dict[int, str] = {}
    for option, port in ports.items():
        if port and port in taken:
            parser.error(f"{taken[port]} and {option} are both {port}")
        taken[port] = option
    view_class: Any = None
    if args.view:
        try:
            from .view import View

            view_class = View
        except ImportError as e:
            print(f"korvex-sim: {e}", file=sys.stderr)
            return 1
    # Blocked before the simulators start, so that their threads inherit the mask and a signal is
    # taken by sigwait below at once.
    signals = {signal.SIGINT, signal.SIGTERM}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    running: list[Any] = []  # stopped in reverse on the way out, however it is taken
    previous_hook = threading.excepthook
    threading.excepthook = _one_line
    try:
        try:
            sim = ArmSimulator(args.model, args.host, args.port, pacing=args.pacing, log=not args.quiet)
            sim.start()
            running.append(sim)
            hand = None
            if not args.no_gripper:
                hand = GripperSimulator(args.host, args.gripper_port, log=not args.quiet)
                hand.start()
                running.append(hand)
            where = f"korvex-sim: {args.model.upper()} arm (KXP version {sim.kxp_version}) listening on {sim.address}"
            if hand is not None:
                where += f", gripper on {hand.address}"
            if view_class is not None:
                view = _start_view(view_class, sim, hand, args.host, args.view_port)
                running.append(view)
        except Exception as e:
            message = str(e) if str(e).startswith("korvex-sim: ") else f"korvex-sim: {e}"
            print(message, file=sys.stderr)
            return 1
        print(where, flush=True)
        if view_class is not None:
            print(f"korvex-sim: view on {view.url}", flush=True)
        signal.sigwait(signals)
        return 0
    finally:
        for server in reversed(running):
            if hasattr(server, "close"):
                server.close()
            else:
                server.stop()
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        threading.excepthook = previous_hook


def _one_line(failure: Any) -> None:
    name = failure.thread.name if failure.thread is not None else "a thread"
    print(f"korvex-sim: {name} failed: {failure.exc_type.__name__}: {failure.exc_value}", file=sys.stderr)


def _start_view(view_class: Any, sim: ArmSimulator, hand: GripperSimulator | None, host: str, port: int,
                timeout: float = 10.0) -> Any:
    # The web server starts on a thread of its own and waits for it without a bound; when it cannot bind
    # (every port from `port` up taken) that thread dies and the wait would never end.
    result: dict[str, Any] = {}

    def start() -> None:
        try:
            result["view"] = view_class(sim, gripper=hand, host=host, port=port).start()
        except BaseException as e:
            result["error"] = e

    starter = threading.Thread(target=start, name="korvex-sim-view-start", daemon=True)
    starter.start()
    starter.join(timeout)
    if starter.is_alive():
        raise RuntimeError(f"the view did not start within {timeout:g} s on {host}:{port}")
    if "error" in result:
        raise result["error"]
    return result["view"]


if __name__ == "__main__":
    sys.exit(main())
