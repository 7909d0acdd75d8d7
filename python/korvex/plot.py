"""Plots of a recorded motion (`korvex.record.Recording`) with matplotlib; each function returns a
`matplotlib.figure.Figure` (no window is opened; ``fig.savefig("motion.png")`` writes it)::

    python -m korvex.plot recording.npz -o motion.png

Needs the extra ``plot``: ``pip install 'korvex-arm[plot]'``.
"""
from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence
from typing import Any

try:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("korvex.plot needs matplotlib: pip install 'korvex-arm[plot]'") from e

import numpy as np

from .record import MAX_LOAD_BYTES, Recording

__all__ = ["ee_path", "joint_positions", "main", "overview", "target_distance", "torques", "tracking_error"]

JOINTS = 7
#: The smallest side of the end-effector path's cube, m.
_PATH_MIN_SPAN = 0.05


def _time(rec: Recording) -> np.ndarray:
    return rec.seconds


def _joint_axes(fig: Figure, title: str) -> list[Axes]:
    axes = fig.subplots(JOINTS, 1, sharex=True)
    fig.suptitle(title)
    axes[-1].set_xlabel("time (s)")
    return list(axes)


def _limits(rec: Recording, limits: dict[str, np.ndarray] | None) -> dict[str, np.ndarray] | None:
    if limits is not None or "arm" not in rec.meta:
        return limits
    from . import _mujoco  # noqa: F401  # loads the C library the simulator extension links against
    from _korvex_sim import arm_limits

    arm = str(rec.meta["arm"])
    if arm not in ("zk2", "zk1"):
        raise ValueError(f"korvex.plot: unknown arm model {arm!r} in the recording")
    return arm_limits(arm)  # type: ignore[arg-type]


def _cartesian(rec: Recording) -> bool:
    """Whether the motion was generated in Cartesian space (so the arm's desired values are poses)."""
    if rec.meta.get("source") == "CartesianTargets":
        return True
    return "motion_generator_mode" in rec and bool(np.isin(rec.motion_generator_mode, (3, 4)).any())


def _pathless(rec: Recording) -> np.ndarray | None:
    """Per sample, whether the arm generated no path: no motion, or korvex commanded the torques (the arm's
    external controller; a ZK1 then runs only a zero-velocity generator). None where the recording does not
    say."""
    if "motion_generator_mode" not in rec:
        return _commanded_torques(rec)
    pathless = ~np.isin(rec.motion_generator_mode, (1, 2, 3, 4))
    if "controller_mode" in rec:
        pathless |= rec.controller_mode == 2
    return pathless


def _commanded_torques(rec: Recording) -> np.ndarray | None:
    """Per sample, whether korvex commanded the torques. A client's recording of a target control holds no
    modes but one control with one backend: korvex commanded the torques when the arm reported the measured
    motion as the desired one throughout (a ZK2) or one desired pose throughout (a ZK1 reports where the
    motion started). On the robot backend the desired values follow the path and, where it rests, equal
    the target, so a control that never moved reads the same either way."""
    if "controller_mode" in rec:
        commanded: np.ndarray = rec.controller_mode == 2
        return commanded
    if "motion_generator_mode" in rec or rec.meta.get("source") not in ("JointTargets", "CartesianTargets"):
        return None
    names = ("O_T_EE_d", "O_T_EE") if _cartesian(rec) else ("q_d", "q")
    if len(rec) == 0 or any(name not in rec for name in names):
        return None
    desired, measured = (rec[name].reshape(len(rec), -1) for name in names)
    return np.full(len(rec), bool(np.all(desired == measured) or np.all(desired == desired[0])))


def _desired(rec: Recording, name: str) -> np.ndarray:
    """The arm's desired values `name`, NaN (not drawn) in the samples without a path of the arm's."""
    values = rec[name]
    pathless = _pathless(rec)
    if pathless is None or not pathless.any():
        return values
    values = values.astype(float)  # a copy
    values[pathless] = np.nan
    return values


def _target_position(rec: Recording) -> tuple[np.ndarray, str]:
    """The target's position per sample, or the final position where the recording has no target."""
    if "target_pose" in rec:
        return rec.target_pose[:, :3, 3], "target"
    return np.broadcast_to(rec.O_T_EE[-1, :3, 3], (len(rec), 3)), "final position"


def _reference(rec: Recording) -> tuple[np.ndarray, np.ndarray, str]:
    """What the measured motion is compared with, per sample, in the motion's space (joints, rad, or the end
    effector's position, m): the arm's desired values where it generated the path; where korvex commanded the
    torques the control's target or, where none was recorded, the final measured position; NaN where nothing
    moved. Returns the reference, a per-sample flag "the arm's desired values" and the name of the other
    reference ("" where no sample has it)."""
    cartesian = _cartesian(rec)
    if cartesian:
        desired = rec.O_T_EE_d[:, :3, 3]
        if "target_pose" in rec:
            other, name = rec.target_pose[:, :3, 3], "target"
        else:
            other, name = np.broadcast_to(rec.O_T_EE[-1, :3, 3], desired.shape), "final position"
    else:
        desired = rec.q_d
        if "target" in rec and rec.meta.get("source") == "JointTargets":
            other, name = rec.target, "target"
        else:
            other, name = np.broadcast_to(rec.q[-1], desired.shape), "final position"
    pathless, commanded = _pathless(rec), _commanded_torques(rec)
    if pathless is None or not pathless.any():
        return desired, np.ones(len(rec), bool), ""
    reference = np.where(pathless[:, None], np.nan, desired)
    if commanded is not None and commanded.any():
        reference[commanded] = other[commanded]
        return reference, ~pathless, name
    return reference, ~pathless, ""


def joint_positions(rec: Recording) -> Figure:
    """Each joint's measured position with the desired one and, where recorded, the target, rad."""
    fig = Figure(figsize=(8, 11), layout="constrained")
    t = _time(rec)
    for j, ax in enumerate(_joint_axes(fig, "Joint positions")):
        ax.plot(t, rec.q[:, j], label="measured q")
        desired = _desired(rec, "q_d")[:, j]
        if not _cartesian(rec) and np.isfinite(desired).any():
            ax.plot(t, desired, "--", label="desired q_d")
        if "target" in rec and rec.meta.get("source") == "JointTargets":
            ax.plot(t, rec.target[:, j], ":", label="target")
        ax.set_ylabel(f"q{j + 1} (rad)")
    fig.axes[0].legend(loc="upper right", fontsize="small")
    return fig


def _draw_tracking(ax: Axes, rec: Recording) -> None:
    t = _time(rec)
    reference, arms, other = _reference(rec)
    if _cartesian(rec):
        error = reference - rec.O_T_EE[:, :3, 3]
        names, desired, measured, unit = list("xyz"), "O_T_EE_d", "O_T_EE", "position (m)"
    else:
        error = reference - rec.q
        names, desired, measured, unit = [f"joint {j + 1}" for j in range(JOINTS)], "q_d", "q", "(rad)"
    for k, name in enumerate(names):
        ax.plot(t, error[:, k], label=name)
    if not other:
        ax.set_title("Tracking error" + ("" if arms.all() else " (only where the arm generated the path)"))
        ax.set_ylabel(f"{desired} - {measured} {unit}")
    elif arms.any():
        ax.set_title(f"Tracking error: to {desired} where the arm generated the path, else to the {other}")
        ax.set_ylabel(f"reference - {measured} {unit}")
    else:
        ax.set_title(f"Error to the {other}: the arm generated no path (korvex commanded the torques)")
        ax.set_ylabel(f"{other} - {measured} {unit}")
    ax.set_xlabel("time (s)")
    ax.legend(loc="upper right", fontsize="x-small", ncols=2)


def tracking_error(rec: Recording) -> Figure:
    """Desired minus measured: every joint's position (rad), or the end effector's position (m) for a motion
    generated in Cartesian space. Where the arm generated no path (korvex commanded the torques: the impedance
    backend) the reference is the control's target instead or, where the recording holds none (the
    simulator's), the final measured position; the title says which."""
    fig = Figure(figsize=(8, 4), layout="constrained")
    _draw_tracking(fig.subplots(), rec)
    return fig


def torques(rec: Recording, limits: dict[str, np.ndarray] | None = None) -> Figure:
    """Each joint's measured and desired torque against its limits (``limits["tau_max"]``, by default those
    of the recorded arm model when the recording names it), Nm."""
    limits = _limits(rec, limits)
    fig = Figure(figsize=(8, 11), layout="constrained")
    t = _time(rec)
    for j, ax in enumerate(_joint_axes(fig, "Joint torques")):
        ax.plot(t, rec.tau_J[:, j], label="measured tau_J")
        ax.plot(t, rec.tau_J_d[:, j], "--", label="desired tau_J_d")
        if limits is not None:
            tau_max = float(limits["tau_max"][j])
            ax.axhline(tau_max, color="red", linestyle=":", label="limit")
            ax.axhline(-tau_max, color="red", linestyle=":")
        ax.set_ylabel(f"tau{j + 1} (Nm)")
    fig.axes[0].legend(loc="upper right", fontsize="small")
    return fig


def _draw_path(ax: Any, rec: Recording) -> None:
    p = rec.O_T_EE[:, :3, 3]
    ax.plot(p[:, 0], p[:, 1], p[:, 2], label="end effector")
    ax.scatter(*p[0], marker="o", label="start")
    ax.scatter(*p[-1], marker="s", label="end")
    points = p
    if "target_pose" in rec:
        goals = np.unique(rec.target_pose[:, :3, 3], axis=0)
        ax.scatter(goals[:, 0], goals[:, 1], goals[:, 2], marker="x", color="red", label="targets")
        points = np.concatenate([p, goals])
    # One scale on all three axes, as the path is in space, in a cube around it: a straight move along one
    # axis still shows the other two.
    lo, hi = np.nanmin(points, axis=0), np.nanmax(points, axis=0)
    centre, half = (lo + hi) / 2, max(float(np.max(hi - lo)) / 2 * 1.1, _PATH_MIN_SPAN / 2)
    ax.set_xlim3d(centre[0] - half, centre[0] + half)
    ax.set_ylim3d(centre[1] - half, centre[1] + half)
    ax.set_zlim3d(centre[2] - half, centre[2] + half)
    ax.set_box_aspect((1, 1, 1))
    for axis, name in zip((ax.xaxis, ax.yaxis, ax.zaxis), "xyz"):
        axis.set_major_locator(MaxNLocator(4))  # few ticks, so their labels leave room for the axis's
        axis.set_label_text(f"{name} (m)")
        axis.labelpad = 14
    ax.set_title("End-effector path")
    ax.legend(loc="upper left", fontsize="small")


def ee_path(rec: Recording) -> Figure:
    """The end effector's path in the base frame, with its start, end and the targets, m."""
    fig = Figure(figsize=(7, 7), layout="constrained")
    _draw_path(fig.add_subplot(projection="3d"), rec)
    return fig


def _draw_distance(ax: Axes, rec: Recording) -> None:
    goal, name = _target_position(rec)
    ax.plot(_time(rec), np.linalg.norm(rec.O_T_EE[:, :3, 3] - goal, axis=1), label=f"distance to the {name}")
    ax.set_xlabel("time (s)")
    ax.set_ylabel("distance (m)")
    ax.set_title(f"Distance to the {name}")


def target_distance(rec: Recording) -> Figure:
    """The end effector's distance to the target (the final position where no target was recorded), m."""
    fig = Figure(figsize=(8, 4), layout="constrained")
    _draw_distance(fig.subplots(), rec)
    return fig


def overview(rec: Recording, limits: dict[str, np.ndarray] | None = None) -> Figure:
    """One page: joint positions, tracking error, torques (Nm, with the peak share of the limits), the
    end-effector path and its distance to the target."""
    limits = _limits(rec, limits)
    fig = Figure(figsize=(14, 10), layout="constrained")
    fig.suptitle(f"{rec.meta.get('source', 'recording')}: {len(rec)} samples")
    grid = fig.add_gridspec(3, 2)
    t = _time(rec)
    ax = fig.add_subplot(grid[0, 0])
    dashed: np.ndarray | None = None
    title = "Joint positions"
    if not _cartesian(rec):
        # The arm's desired positions where it generated the path, elsewhere the control's target.
        reference, arms, other = _reference(rec)
        dashed = np.where((arms | (other == "target"))[:, None], reference, np.nan)
        shown = [name for name, where in (("desired", arms), ("target", ~arms)) if np.isfinite(dashed[where]).any()]
        if shown:
            title += f" (dashed: {' or '.join(shown)})"
    for j in range(JOINTS):
        (line,) = ax.plot(t, rec.q[:, j], label=f"q{j + 1}")
        if dashed is not None and np.isfinite(dashed[:, j]).any():
            ax.plot(t, dashed[:, j], "--", color=line.get_color())
    ax.set_ylabel("q (rad)")
    ax.set_title(title)
    ax.legend(loc="upper right", fontsize="x-small", ncols=2)
    _draw_tracking(fig.add_subplot(grid[1, 0]), rec)
    ax = fig.add_subplot(grid[2, 0])
    for j in range(JOINTS):
        ax.plot(t, rec.tau_J[:, j], label=f"joint {j + 1}")
    ax.set_ylabel("tau_J (Nm)")
    ax.set_xlabel("time (s)")
    title = "Joint torques"
    if limits is not None and len(rec):
        share = np.abs(rec.tau_J) / np.asarray(limits["tau_max"])
        j = int(np.argmax(np.max(share, axis=0)))
        title += f" (peak {np.max(share):.0%} of the limit, joint {j + 1})"
    ax.set_title(title)
    _draw_path(fig.add_subplot(grid[0:2, 1], projection="3d"), rec)
    _draw_distance(fig.add_subplot(grid[2, 1]), rec)
    return fig


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m korvex.plot", description="Plot a recorded motion.")
    parser.add_argument("recording", help=".npz file written by korvex.record")
    parser.add_argument("-o", "--output", default="motion.png", help="image to write (default motion.png)")
    parser.add_argument("--max-bytes", type=int, default=MAX_LOAD_BYTES,
                        help=f"refuse recordings whose arrays take more memory (default {MAX_LOAD_BYTES})")
    args = parser.parse_args(argv)
    try:
        rec = Recording.load(args.recording, max_bytes=args.max_bytes)
    except (OSError, ValueError) as e:
        print(f"korvex.plot: cannot read {args.recording}: {e}", file=sys.stderr)
        return 1
    missing = [name for name in ("time", "q", "q_d", "tau_J", "O_T_EE", "O_T_EE_d") if name not in rec]
    if missing:
        print(f"korvex.plot: {args.recording} holds no {', '.join(missing)}", file=sys.stderr)
        return 1
    if len(rec) == 0:
        print(f"korvex.plot: {args.recording} holds no samples", file=sys.stderr)
        return 1
    overview(rec).savefig(args.output, dpi=80)
    print(f"korvex.plot: wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
