"""Simulated arm for development without hardware.

    with korvex.sim.ArmSimulator("zk2") as sim:
        robot = korvex.Robot(sim.address, realtime="ignore")

Run ``korvex-sim --model zk2 --host 127.0.0.1 --port 1337`` (or ``python -m korvex.sim``) to serve one on the
network until interrupted, with the gripper beside it on port 1338 of the same host (``--gripper-port``,
``--no-gripper``); ``--scene tabletop`` (or an MJCF file) stands the arm in a scene on MuJoCo's physics, with the
gripper's fingers as bodies in it; ``--view`` also serves its live 3D view in the browser and prints the URL.

In a scene, ``sim.render("scene", 640, 480)`` shows it through one of its cameras, offscreen. MuJoCo picks
its OpenGL back end when it is first imported: korvex imports it with ``MUJOCO_GL=egl`` unless the variable
is set, so that rendering needs no display.
"""
from __future__ import annotations

import argparse
import atexit
import queue
import signal
import sys
import threading
import weakref
from concurrent.futures import Future
from typing import TYPE_CHECKING, Any, Literal, overload

import numpy as np
import numpy.typing as npt

from . import _mujoco  # noqa: F401  # before the extension: loads the library it links against

if TYPE_CHECKING:
    # The stubs describe the extension as korvex._korvex_sim.
    from ._korvex_sim import ArmSimulator as _ArmSimulator
    from ._korvex_sim import GripperSimulator
else:
    from _korvex_sim import ArmSimulator as _ArmSimulator
    from _korvex_sim import GripperSimulator

#: The largest image side `ArmSimulator.render` draws, pixels.
MAX_IMAGE_SIZE = 4096
RENDER_TIMEOUT = 120.0  # s: a large image in software on a loaded host
NEAR_PLANE = 0.005  # m
_SIZES_KEPT = 4  # renderers kept per simulator, one per image size


class _Camera:
    """What one simulator renders with: MuJoCo's model of its scene, a data record and a renderer per size."""

    def __init__(self, mjcf: str) -> None:
        import mujoco  # type: ignore[import-untyped]

        self.model = mujoco.MjModel.from_xml_string(mjcf)
        # The near plane 5 mm before a camera at most, so that the hand camera sees what is between the fingers.
        vis = self.model.vis.map
        vis.znear = min(vis.znear, NEAR_PLANE / self.model.stat.extent)
        self.data = mujoco.MjData(self.model)
        self.names = [self.model.camera(i).name for i in range(self.model.ncam)]
        self.renderers: dict[tuple[int, int], Any] = {}

    def render(self, qpos: np.ndarray, camera: str, width: int, height: int,
               depth: bool) -> tuple[np.ndarray, np.ndarray | None]:
        import mujoco

        renderer = self.renderers.pop((width, height), None)
        if renderer is None:
            if len(self.renderers) >= _SIZES_KEPT:
                _close(self.renderers.pop(next(iter(self.renderers))))
            vis = self.model.vis.global_
            vis.offwidth, vis.offheight = max(vis.offwidth, width), max(vis.offheight, height)
            try:
                renderer = mujoco.Renderer(self.model, height, width)
            except Exception as e:
                backend = getattr(mujoco, "GLContext", type(None)).__module__.rsplit(".", 1)[-1]
                raise RuntimeError(f"korvex-sim: cannot render offscreen with MuJoCo's {backend} back end: {e} "
                                   "(set MUJOCO_GL=egl before MuJoCo is first imported)") from e
            _RENDER_THREAD.closes_at_exit()
        self.renderers[(width, height)] = renderer  # the newest last
        self.data.qpos[:] = qpos
        mujoco.mj_forward(self.model, self.data)
        renderer.update_scene(self.data, camera)
        rgb = renderer.render()
        distance = None
        if depth:
            renderer.enable_depth_rendering()
            try:
                distance = renderer.render()
            finally:
                renderer.disable_depth_rendering()
        return rgb, distance

    def close(self) -> None:
        for renderer in self.renderers.values():
            _close(renderer)
        self.renderers.clear()


def _close(renderer: Any) -> None:
    # MuJoCo's Renderer.close frees its textures and buffers in whichever context is current, which may be
    # another renderer's: its own must be current first.
    context = getattr(renderer, "_gl_context", None)
    if context is not None:
        context.make_current()
    renderer.close()


class _RenderThread:
    """Every image is drawn on one thread, "korvex-render": an OpenGL context is current in one thread only.
    It holds each simulator's `_Camera` until the simulator is gone, and frees them all at exit, before
    MuJoCo lets go of the display."""

    def __init__(self) -> None:
        self._jobs: queue.SimpleQueue[tuple[Any, tuple[Any, ...], Future[Any]] | None] = queue.SimpleQueue()
        self._cameras: dict[int, _Camera] = {}
        self._lock = threading.Lock()
        self._thread: threading.Thread | None = None
        self._exit_registered = False

    def call(self, function: Any, *args: Any) -> Any:
        with self._lock:
            if self._thread is None:
                # Deliberately detached: it waits on its queue and ends with `_close` at exit.
                self._thread = threading.Thread(target=self._run, name="korvex-render", daemon=True)
                self._thread.start()
        done: Future[Any] = Future()
        self._jobs.put((function, args, done))
        return done.result(timeout=RENDER_TIMEOUT)

    def camera(self, key: int, mjcf: Any) -> _Camera:
        camera = self._cameras.get(key)
        if camera is None:
            camera = self._cameras[key] = _Camera(mjcf())
        return camera

    def forget_later(self, key: int) -> None:
        """Frees a simulator's camera on the render thread once the jobs before have run."""
        if self._thread is not None:
            self._jobs.put((self._forget, (key,), Future()))

    def _forget(self, key: int) -> None:
        camera = self._cameras.pop(key, None)
        if camera is not None:
            camera.close()

    def closes_at_exit(self) -> None:
        # Registered after MuJoCo's own exit handler (its first context registers it), so it runs before.
        if not self._exit_registered:
            self._exit_registered = True
            atexit.register(self._close)

    def _close(self) -> None:
        self._jobs.put(None)
        if self._thread is not None:
            self._thread.join(10.0)

    def _run(self) -> None:
        while (job := self._jobs.get()) is not None:
            function, args, done = job
            # Dropped before the next job arrives: a job must not keep its simulator alive.
            del job
            if done.set_running_or_notify_cancel():
                try:
                    done.set_result(function(*args))
                except BaseException as e:  # handed to the caller
                    done.set_exception(e)
            del function, args, done
        for camera in self._cameras.values():
            camera.close()
        self._cameras.clear()


_RENDER_THREAD = _RenderThread()


class ArmSimulator(_ArmSimulator):
    __doc__ = _ArmSimulator.__doc__

    def __enter__(self) -> ArmSimulator:
        super().__enter__()
        return self

    @overload
    def render(self, camera: str = ..., width: int = ..., height: int = ..., *,
               depth: Literal[False] = ...) -> npt.NDArray[np.uint8]: ...
    @overload
    def render(self, camera: str = ..., width: int = ..., height: int = ..., *,
               depth: Literal[True]) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.float32]]: ...

    def render(self, camera: str = "scene", width: int = 640, height: int = 480, *, depth: bool = False) -> Any:
        """The scene seen now by the named camera ("scene": fixed, looking at the table; "hand": between the
        fingers, along the approach axis; or one of a user scene's cameras), rendered offscreen: an RGB
        image `(height, width, 3)` uint8, and with `depth` also the distance along the camera's axis of
        each pixel `(height, width)` float32 [m]. RuntimeError without a scene, ValueError for an unknown
        camera or a size outside 1 to `MAX_IMAGE_SIZE` pixels."""
        if not self.has_scene:
            raise RuntimeError('korvex-sim: rendering needs a scene: ArmSimulator(..., scene="tabletop")')
        for name, size in (("width", width), ("height", height)):
            if isinstance(size, bool) or not isinstance(size, (int, np.integer)) or not 1 <= size <= MAX_IMAGE_SIZE:
                raise ValueError(f"korvex-sim: image {name} must be 1 to {MAX_IMAGE_SIZE} pixels, got {size!r}")
        qpos = self.qpos()  # the arm now, not when the render thread gets to it
        key = id(self)
        if "_camera_finalizer" not in self.__dict__:
            finalizer = weakref.finalize(self, _RENDER_THREAD.forget_later, key)
            finalizer.atexit = False
            self.__dict__["_camera_finalizer"] = finalizer

        def draw() -> tuple[np.ndarray, np.ndarray | None]:
            cam = _RENDER_THREAD.camera(key, self.mjcf)
            if camera not in cam.names:
                cameras = ", ".join(f'"{n}"' for n in cam.names)
                raise ValueError(f'korvex-sim: no camera named "{camera}" in the scene (it has {cameras})')
            return cam.render(qpos, camera, int(width), int(height), bool(depth))

        rgb, distance = _RENDER_THREAD.call(draw)
        return (rgb, distance) if depth else rgb


__all__ = ["MAX_IMAGE_SIZE", "ArmSimulator", "GripperSimulator", "main"]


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
    parser.add_argument(
        "--scene",
        metavar="NAME|FILE",
        help="stand the arm in a scene on MuJoCo's physics: tabletop, empty or an MJCF file (the gripper's "
        "fingers are then bodies in it)",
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
            sim = ArmSimulator(args.model, args.host, args.port, pacing=args.pacing, log=not args.quiet,
                               scene=args.scene)
            sim.start()
            running.append(sim)
            hand = None
            if not args.no_gripper:
                hand = GripperSimulator(args.host, args.gripper_port, log=not args.quiet, arm=sim)
                hand.start()
                running.append(hand)
            where = f"korvex-sim: {args.model.upper()} arm (KXP version {sim.kxp_version}) listening on {sim.address}"
            if args.scene:
                where += f" in scene {args.scene}"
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
