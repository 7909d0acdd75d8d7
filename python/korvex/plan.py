"""Plan with the trajectory generator a joint target control runs, without an arm.

    from korvex.plan import joint_limits, plan

    trajectory = plan([0.0] * 7, [0.5, 0, 0, -0.3, 0, 0, 0.2], *joint_limits("zk2"))
    trajectory.positions  # (n, 7), one row every 0.001 s, the start first and the target last

`plan` returns the whole motion sampled at a chosen period; `Generator` is the same generator driven
step by step. Stepped every 0.001 s from rest, it computes bit for bit the positions that
`Robot.joint_targets(backend="robot", limit_rate=False)` sends towards the same target under the same
limits (`joint_limits(arm, fraction)`), so a program can predict what the arm will be told to do. The
generator is jerk-limited and synchronised: every axis arrives at the same time. It plans the slowest
axis time-optimally and slows the cruise of the others; replanning every step, it settles on the
target some 4 to 13 ms after the time-optimal duration: within 1 % of it for moves across the joint
range, a few per cent for short moves.
"""
from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    # The stubs describe the extension as korvex._korvex_plan.
    from ._korvex_plan import Generator, joint_limits
else:
    from _korvex_plan import Generator, joint_limits

__all__ = ["Generator", "Trajectory", "joint_limits", "plan"]

_Array = npt.NDArray[np.float64]


class Trajectory(NamedTuple):
    """A planned motion: one row per sample, the start state first and the target, at rest, last."""

    positions: _Array
    """`(n, axes)`."""
    velocities: _Array
    """`(n, axes)`."""
    accelerations: _Array
    """`(n, axes)`."""
    times: _Array
    """`(n,)`, s from the start: `k * period`."""
    duration: float
    """Time of the last sample, s: when every axis has come to rest on its target."""


def plan(
    position: npt.ArrayLike,
    target: npt.ArrayLike,
    max_velocity: float | npt.ArrayLike,
    max_acceleration: float | npt.ArrayLike,
    max_jerk: float | npt.ArrayLike,
    *,
    velocity: npt.ArrayLike | None = None,
    acceleration: npt.ArrayLike | None = None,
    period: float = 0.001,
    synchronise: bool = True,
) -> Trajectory:
    """The motion from `position` (with `velocity` and `acceleration`, default 0) to `target` at rest,
    for 1 to 7 axes, sampled every `period` s: the generator stepped by `period` until every axis is
    at rest on its target. Limits are one number for every axis or one per axis."""
    generator = Generator(position, max_velocity, max_acceleration, max_jerk, synchronise=synchronise)
    generator.set_state(position, velocity, acceleration)
    generator.set_target(target)
    positions, velocities, accelerations, times = generator.trajectory(period)
    return Trajectory(positions, velocities, accelerations, times, float(times[-1]))
