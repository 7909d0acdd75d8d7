"""Type stubs of the native extension `_korvex_plan`, re-exported by `korvex.plan`."""
from typing import SupportsFloat, SupportsIndex, TypeAlias, type_check_only

import numpy as np
import numpy.typing as npt

_Float64Array: TypeAlias = npt.NDArray[np.float64]
_Number: TypeAlias = SupportsFloat | SupportsIndex
#: A sequence of one number per axis.
_Numbers: TypeAlias = npt.ArrayLike
_Limit: TypeAlias = _Number | npt.ArrayLike

@type_check_only
class _Pybind11Type(type):
    """The metaclass of the extension's classes."""

class Generator(metaclass=_Pybind11Type):
    """The jerk-limited trajectory generator a joint target control runs (`Robot.joint_targets`),
    for 1 to 7 axes: every `step(dt)` plans anew from the state it reached towards the target and
    advances by `dt`, bit for bit as in the control (which steps by 0.001 s). Limits are one number
    for every axis or one per axis; the generator starts at rest on `position`, its target there."""

    def __init__(
        self, position: _Numbers, max_velocity: _Limit, max_acceleration: _Limit, max_jerk: _Limit, *, synchronise: bool = True
    ) -> None:
        """The generator at rest on `position`."""
    def set_state(self, position: _Numbers, velocity: _Numbers | None = None, acceleration: _Numbers | None = None) -> None:
        """Sets the current state (velocity and acceleration default to 0 and are clamped into
        the limits); the target stays."""
    def set_target(self, target: _Numbers) -> None:
        """The position to reach, at rest."""
    def step(self, dt: float = 0.001) -> _Float64Array:
        """Plans from the current state and advances by `dt` s; returns the new positions. A `dt`
        that is not positive and finite changes nothing."""
    def trajectory(self, period: float = 0.001) -> tuple[_Float64Array, _Float64Array, _Float64Array, _Float64Array]:
        """Steps to the target, `period` s a step, and returns `(positions, velocities,
        accelerations, times)`: the current state first, then one row a step until every axis
        is at rest on its target (`times` `(n,)`, the others `(n, axes)`)."""
    @property
    def position(self) -> _Float64Array:
        """Current positions, `(axes,)`."""
    @property
    def velocity(self) -> _Float64Array:
        """Current velocities, `(axes,)`."""
    @property
    def acceleration(self) -> _Float64Array:
        """Current accelerations, `(axes,)`."""
    @property
    def target(self) -> _Float64Array:
        """Positions to reach, `(axes,)`."""
    @property
    def duration(self) -> float:
        """Time-optimal time from the current state to the target of the slowest
        axis, s (0 at rest on the target); stepping lands a few cycles later."""
    @property
    def finished(self) -> bool:
        """Every axis at rest on its target."""
    @property
    def axes(self) -> int:
        """Number of axes."""
    @property
    def synchronise(self) -> bool:
        """Whether the axes are slowed to arrive together."""

def joint_limits(arm: str, fraction: float = 0.2) -> tuple[_Float64Array, _Float64Array, _Float64Array]:
    """`(max_velocity, max_acceleration, max_jerk)`, each `(7,)`: the limits a joint target
    control of the `arm` ('zk2' or 'zk1') plans within, its joint table times `fraction`
    (`Robot.joint_targets(fraction=...)`)."""
