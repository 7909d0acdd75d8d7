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
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("korvex.plot needs matplotlib: pip install 'korvex-arm[plot]'") from e

import numpy as np

from .record import Recording

__all__ = ["ee_path", "joint_positions", "main", "overview", "target_distance", "torques", "tracking_error"]

JOINTS = 7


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
    import mujoco  # type: ignore[import-untyped]  # noqa: F401 -- the extension's C library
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
    external controller; a ZK1 then runs only a zero-velocity generator). None where the recording does not say."""
    if "motion_generator_mode" not in rec:
        return None
    pathless = ~np.isin(rec.motion_generator_mode, (1, 2, 3, 4))
    if "controller_mode" in rec:
        pathless |= rec.controller_mode == 2
    return pathless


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


def joint_positions(rec: Recording) -> Figure:
    """Each joint's measured position with the desired one and, where recorded, the target, rad."""
    fig = Figure(figsize=(8, 11), layout="constrained")
    t = _time(rec)
    for j, ax in enumerate(_joint_axes(fig, "Joint positions")):
        ax.plot(t, rec.q[:, j], label="measured q")
        if not _cartesian(rec):
            ax.plot(t, _desired(rec, "q_d")[:, j], "--", label="desired q_d")
        if "target" in rec and rec.meta.get("source") == "JointTargets":
            ax.plot(t, rec.target[:, j], ":", label="target")
        ax.set_ylabel(f"q{j + 1} (rad)")
    fig.axes[0].legend(loc="upper right", fontsize="small")
    return fig


def _draw_tracking(ax: Axes, rec: Recording) -> None:
    t = _time(rec)
    if _cartesian(rec):
        error = _desired(rec, "O_T_EE_d")[:, :3, 3] - rec.O_T_EE[:, :3, 3]
        for k, axis in enumerate("xyz"):
            ax.plot(t, error[:, k], label=axis)
        ax.set_ylabel("O_T_EE_d - O_T_EE, position (m)")
    else:
        for j in range(JOINTS):
            ax.plot(t, _desired(rec, "q_d")[:, j] - rec.q[:, j], label=f"joint {j + 1}")
        ax.set_ylabel("q_d - q (rad)")
    ax.set_xlabel("time (s)")
    pathless = _pathless(rec)
    if pathless is not None and len(rec) and pathless.all():
        ax.set_title("Tracking error: none, the arm generated no path (korvex commanded the torques)")
        if len(t) > 1:
            ax.set_xlim(t[0], t[-1])
        return
    partial = pathless is not None and bool(pathless.any())
    ax.set_title("Tracking error" + (" (only where the arm generated the path)" if partial else ""))
    ax.legend(loc="upper right", fontsize="x-small", ncols=2)


def tracking_error(rec: Recording) -> Figure:
    """Desired minus measured: every joint's position (rad), or the end effector's position (m) for a motion
    generated in Cartesian space; left out in the cycles of a recording from the simulator in which the arm ran no
    motion generator (korvex commanded torques: the impedance backend), since there is no desired path then."""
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
    if "target_pose" in rec:
        goals = np.unique(rec.target_pose[:, :3, 3], axis=0)
        ax.scatter(goals[:, 0], goals[:, 1], goals[:, 2], marker="x", color="red", label="targets")
    ax.set_xlabel("x (m)")
    ax.set_ylabel("y (m)")
    ax.set_zlabel("z (m)")
    ax.set_aspect("equal")  # a path as it is in space, not stretched along its shortest extent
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
    """One page: joint positions, tracking error, torques as a share of their limits, the end-effector path
    and its distance to the target."""
    limits = _limits(rec, limits)
    fig = Figure(figsize=(14, 10), layout="constrained")
    fig.suptitle(f"{rec.meta.get('source', 'recording')}: {len(rec)} samples")
    grid = fig.add_gridspec(3, 2)
    t = _time(rec)
    ax = fig.add_subplot(grid[0, 0])
    for j in range(JOINTS):
        (line,) = ax.plot(t, rec.q[:, j], label=f"q{j + 1}")
        if not _cartesian(rec):
            ax.plot(t, _desired(rec, "q_d")[:, j], "--", color=line.get_color())
    ax.set_ylabel("q (rad)")
    ax.set_title("Joint positions" if _cartesian(rec) else "Joint positions (dashed: desired)")
    ax.legend(loc="upper right", fontsize="x-small", ncols=2)
    _draw_tracking(fig.add_subplot(grid[1, 0]), rec)
    ax = fig.add_subplot(grid[2, 0])
    scale = np.asarray(limits["tau_max"]) if limits is not None else np.ones(JOINTS)
    for j in range(JOINTS):
        ax.plot(t, rec.tau_J[:, j] / scale[j], label=f"joint {j + 1}")
    if limits is not None:
        ax.axhline(1.0, color="red", linestyle=":")
        ax.axhline(-1.0, color="red", linestyle=":")
    ax.set_ylabel("tau_J / limit" if limits is not None else "tau_J (Nm)")
    ax.set_xlabel("time (s)")
    ax.set_title("Joint torques")
    _draw_path(fig.add_subplot(grid[0:2, 1], projection="3d"), rec)
    _draw_distance(fig.add_subplot(grid[2, 1]), rec)
    return fig


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m korvex.plot", description="Plot a recorded motion.")
    parser.add_argument("recording", help=".npz file written by korvex.record")
    parser.add_argument("-o", "--output", default="motion.png", help="image to write (default motion.png)")
    args = parser.parse_args(argv)
    try:
        rec = Recording.load(args.recording)
    except (OSError, ValueError, KeyError) as e:
        print(f"korvex.plot: cannot read {args.recording}: {e}", file=sys.stderr)
        return 1
    if len(rec) == 0:
        print(f"korvex.plot: {args.recording} holds no samples", file=sys.stderr)
        return 1
    overview(rec).savefig(args.output, dpi=80)
    print(f"korvex.plot: wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
