"""Type stubs of the native extension `_korvex`, re-exported by `korvex`."""
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import ClassVar, Final, Literal, SupportsFloat, SupportsIndex, TypeAlias, TypedDict, type_check_only

import numpy as np
import numpy.typing as npt

__version__: Final[str]

_Float64Array: TypeAlias = npt.NDArray[np.float64]
_Number: TypeAlias = SupportsFloat | SupportsIndex
#: A sequence of exactly 7 (joint) or 6 (Cartesian) numbers; another length raises ValueError.
_Numbers: TypeAlias = Sequence[_Number] | npt.NDArray[np.floating] | npt.NDArray[np.integer]
#: A two-dimensional array of numbers: an array or a sequence of equally long rows.
_Matrix: TypeAlias = Sequence[Sequence[_Number]] | npt.NDArray[np.floating] | npt.NDArray[np.integer]
#: An array of numbers of any shape the method takes (rows of a batch), or nested sequences of them.
_Rows: TypeAlias = npt.ArrayLike
_Frame: TypeAlias = Literal[
    "joint1", "joint2", "joint3", "joint4", "joint5", "joint6", "joint7", "flange", "ee", "stiffness"
]

@type_check_only
class _FollowOutcome(TypedDict):
    outcome: Literal["running", "done", "cancelled", "cut"]
    rows: int
    posted: int
    row: int | None
    reason: str | None

_ErrorKind: TypeAlias = Literal[
    "network",
    "protocol",
    "incompatible_version",
    "command",
    "control",
    "realtime",
    "invalid_operation",
    "invalid_argument",
    "model",
]
_MoveStatus: TypeAlias = Literal[
    "Success",
    "MotionStarted",
    "Preempted",
    "PreemptedDueToActivatedSafetyFunctions",
    "CommandRejectedDueToActivatedSafetyFunctions",
    "CommandNotPossibleRejected",
    "StartAtSingularPoseRejected",
    "InvalidArgumentRejected",
    "ReflexAborted",
    "EmergencyAborted",
    "InputErrorAborted",
    "Aborted",
]
_Backend: TypeAlias = Literal["impedance", "robot"]
_ControllerMode: TypeAlias = Literal["joint_impedance", "cartesian_impedance"]
_RobotMode: TypeAlias = Literal[
    "other", "idle", "move", "guiding", "reflex", "user_stopped", "automatic_error_recovery"
]

@type_check_only
class _Pybind11Type(type):
    """The metaclass of the extension's classes."""

FLAT_LAYOUT: Final[list[tuple[str, int, int]]]
FLAT_LEN: Final[int]

class KorvexError(Exception):
    """Any error of the library; `str(e)` is the library's own message and `e.kind` names the error variant."""

    kind: _ErrorKind

class ControlException(KorvexError):
    """A motion ended abnormally; `e.reason` is the reflex reason, `e.errors` its flag names."""

    reason: str
    errors: list[str]
    move_status: _MoveStatus | None

class Robot(metaclass=_Pybind11Type):
    """A connection to a robot's control box. `realtime` is 'enforce' (the default, as
    libkorvex: needs PREEMPT_RT and SCHED_FIFO) or 'ignore'; unset, `KORVEX_REALTIME` decides.
    Every method that talks to the robot releases the GIL."""

    def __init__(
        self,
        address: str,
        *,
        realtime: Literal["enforce", "ignore"] | None = None,
        log_size: int | None = None,
    ) -> None: ...
    @property
    def address(self) -> str:
        """The address as passed to the constructor."""
    @property
    def kxp_version(self) -> Literal[5, 10]:
        """The negotiated KXP protocol version: 10 (ZK2) or 5 (ZK1)."""
    @property
    def server_version(self) -> int:
        """The software version the control box reported."""
    def read_once(self) -> RobotState:
        """Waits for the next robot state (not while a target control runs: use its `state()`)."""
    def automatic_error_recovery(self) -> None:
        """Clears the errors of a reflex or collision so that a new motion can start."""
    def stop(self) -> None:
        """Stops the running motion from any thread; a target control's `stop()` then reports
        the preemption as a `ControlException`."""
    def set_collision_behavior(
        self,
        lower_torque_thresholds_acceleration: _Numbers,
        upper_torque_thresholds_acceleration: _Numbers,
        lower_torque_thresholds_nominal: _Numbers,
        upper_torque_thresholds_nominal: _Numbers,
        lower_force_thresholds_acceleration: _Numbers,
        upper_force_thresholds_acceleration: _Numbers,
        lower_force_thresholds_nominal: _Numbers,
        upper_force_thresholds_nominal: _Numbers,
    ) -> None:
        """Collision thresholds, lower and upper, for the acceleration and the nominal phase: torques in Nm
        (7 values each), then forces in N and Nm (6 values each), in the order of the C++ library's
        collision behaviour command."""
    def set_collision_behavior_simple(
        self,
        lower_torque_thresholds: _Numbers,
        upper_torque_thresholds: _Numbers,
        lower_force_thresholds: _Numbers,
        upper_force_thresholds: _Numbers,
    ) -> None:
        """`set_collision_behavior` with the same thresholds for both phases."""
    def set_joint_impedance(self, K_theta: _Numbers) -> None:
        """Joint impedance of the internal controller, Nm/rad, 7 values."""
    def set_cartesian_impedance(self, K_x: _Numbers) -> None:
        """Cartesian impedance of the internal controller (x, y, z, roll, pitch, yaw)."""
    def set_load(self, mass: float, F_x_Cload: _Numbers, load_inertia: _Matrix) -> None:
        """Declares the load the arm carries beyond its hand, so that the arm compensates its gravity and
        leaves it out of the external torque estimate: mass in kg, centre of mass in the flange frame
        in m (3 values), inertia about the centre of mass in kg m^2 (3x3). `set_load(0, [0, 0, 0],
        np.zeros((3, 3)))` declares none."""
    def model(self) -> Model:
        """The robot's kinematic and dynamic model, as a new `Model`: an ZK2's URDF is fetched from
        the robot, an ZK1's is built in; nothing is downloaded or executed on either."""
    def gripper(self) -> Gripper:
        """Connects to this robot's Korvex Hand (port 1338 of the same host)."""
    def joint_targets(
        self,
        *,
        fraction: float = 0.2,
        max_deviation: float = 1.0,
        backend: _Backend = "impedance",
        joint_stiffness: _Numbers | None = None,
        joint_damping: _Numbers | None = None,
        torque_limits: _Numbers | None = None,
        torque_cutoff: float | None = None,
        velocity_feedforward: bool | None = None,
        leash: float | None = None,
        project_joint_gains: bool = False,
        controller_mode: _ControllerMode = "joint_impedance",
        limit_rate: bool = True,
        realtime_priority: int | None = None,
    ) -> JointTargets:
        """Starts a joint target control and returns its `JointTargets`."""
    def cartesian_targets(
        self,
        *,
        max_velocity: float = 0.3,
        max_acceleration: float = 0.5,
        max_jerk: float = 20.0,
        max_deviation: float = 0.30,
        max_angular_velocity: float | None = None,
        max_angular_acceleration: float | None = None,
        max_angular_jerk: float | None = None,
        max_angular_deviation: float | None = None,
        backend: _Backend = "impedance",
        cartesian_stiffness: _Numbers | float | None = None,
        cartesian_damping: _Numbers | float | None = None,
        joint_stiffness: _Numbers | None = None,
        joint_damping: _Numbers | None = None,
        torque_limits: _Numbers | None = None,
        posture: _Numbers | None = None,
        torque_cutoff: float | None = None,
        velocity_feedforward: bool | None = None,
        leash: _Numbers | None = None,
        project_joint_gains: bool = False,
        controller_mode: _ControllerMode = "cartesian_impedance",
        limit_rate: bool = True,
        realtime_priority: int | None = None,
    ) -> CartesianTargets:
        """Starts a Cartesian target control and returns its `CartesianTargets`."""
    def close(self) -> None:
        """Stops a running target control (as its `stop()`), then closes the connection; later calls
        raise `KorvexError` (kind 'invalid_operation'). A second call is a no-op."""
    def __enter__(self) -> Robot:
        """Returns the robot itself; leaving the block calls `close()`."""
    def __exit__(
        self, exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]:
        """Closes the robot; an exception from the block is re-raised as it is and a `close()`
        failure is then only a `RuntimeWarning`."""

class Model(metaclass=_Pybind11Type):
    """The kinematics and dynamics of the connected robot (`Robot.model()`), computed natively
    on both an ZK2 and an ZK1. Frames are `'joint1'..'joint7'`, `'flange'`, `'ee'` and
    `'stiffness'`; the optional transforms default to the identity (pass `state.F_T_EE`
    and `state.EE_T_K` for the mounted tool), the payload to nothing attached (pass
    `state.I_total`, `state.m_total`, `state.F_x_Ctotal`) and gravity to `(0, 0, -9.81)`.
    Jacobians are `(6, 7)`, linear rows first; poses `(4, 4)` as `RobotState.O_T_EE`."""

    def pose(self, frame: _Frame, q: _Numbers, F_T_EE: _Matrix | None = None, EE_T_K: _Matrix | None = None) -> _Float64Array:
        """Pose of `frame` in the base frame, `(4, 4)`."""
    def body_jacobian(
        self, frame: _Frame, q: _Numbers, F_T_EE: _Matrix | None = None, EE_T_K: _Matrix | None = None
    ) -> _Float64Array:
        """Body Jacobian of `frame`, `(6, 7)`, expressed in `frame` itself."""
    def zero_jacobian(
        self, frame: _Frame, q: _Numbers, F_T_EE: _Matrix | None = None, EE_T_K: _Matrix | None = None
    ) -> _Float64Array:
        """Zero Jacobian of `frame`, `(6, 7)`, expressed in the base frame."""
    def mass(
        self, q: _Numbers, I_total: _Matrix | None = None, m_total: float = 0.0, F_x_Ctotal: _Numbers | None = None
    ) -> _Float64Array:
        """Mass matrix, `(7, 7)`, kg m^2."""
    def coriolis(
        self,
        q: _Numbers,
        dq: _Numbers,
        I_total: _Matrix | None = None,
        m_total: float = 0.0,
        F_x_Ctotal: _Numbers | None = None,
        gravity_earth: _Numbers | None = None,
    ) -> _Float64Array:
        """Coriolis torques `C(q, dq) dq`, `(7,)`, Nm."""
    def gravity(
        self,
        q: _Numbers,
        m_total: float = 0.0,
        F_x_Ctotal: _Numbers | None = None,
        gravity_earth: _Numbers | None = None,
    ) -> _Float64Array:
        """Gravity torques, `(7,)`, Nm."""
    def link_poses(self, q: _Numbers) -> _Float64Array:
        """The frames korvex_description hangs `link0..link7`'s meshes on, `(8, 4, 4)`: the
        base (identity) and `joint1..joint7`."""
    def hand_pose(self, q: _Numbers) -> _Float64Array:
        """The frame korvex_description hangs the hand mesh on: the flange yawed by -45 deg
        about its `z`, `(4, 4)`."""
    def pose_batch(
        self, frame: _Frame, q: _Rows, F_T_EE: _Rows | None = None, EE_T_K: _Rows | None = None
    ) -> _Float64Array:
        """`pose` of every row of `q` `(N, 7)`: `(N, 4, 4)`. `F_T_EE` and `EE_T_K` are one
        `(4, 4)` for all rows or `(N, 4, 4)`, one per row. Runs without the GIL, on several
        cores for large `N`."""
    def body_jacobian_batch(
        self, frame: _Frame, q: _Rows, F_T_EE: _Rows | None = None, EE_T_K: _Rows | None = None
    ) -> _Float64Array:
        """`body_jacobian` of every row of `q` `(N, 7)`: `(N, 6, 7)`; transforms as in
        `pose_batch`."""
    def zero_jacobian_batch(
        self, frame: _Frame, q: _Rows, F_T_EE: _Rows | None = None, EE_T_K: _Rows | None = None
    ) -> _Float64Array:
        """`zero_jacobian` of every row of `q` `(N, 7)`: `(N, 6, 7)`; transforms as in
        `pose_batch`."""
    def mass_batch(
        self, q: _Rows, I_total: _Rows | None = None, m_total: float | _Rows = 0.0, F_x_Ctotal: _Rows | None = None
    ) -> _Float64Array:
        """`mass` of every row of `q` `(N, 7)`: `(N, 7, 7)`. Each load is one value for all
        rows or one per row: `I_total` `(3, 3)` or `(N, 3, 3)`, `m_total` a number or `(N,)`,
        `F_x_Ctotal` `(3,)` or `(N, 3)`."""
    def coriolis_batch(
        self,
        q: _Rows,
        dq: _Rows,
        I_total: _Rows | None = None,
        m_total: float | _Rows = 0.0,
        F_x_Ctotal: _Rows | None = None,
        gravity_earth: _Rows | None = None,
    ) -> _Float64Array:
        """`coriolis` of every row of `q` and `dq` `(N, 7)`: `(N, 7)`; loads as in `mass_batch`,
        `gravity_earth` `(3,)` or `(N, 3)`."""
    def gravity_batch(
        self, q: _Rows, m_total: float | _Rows = 0.0, F_x_Ctotal: _Rows | None = None, gravity_earth: _Rows | None = None
    ) -> _Float64Array:
        """`gravity` of every row of `q` `(N, 7)`: `(N, 7)`; loads as in `coriolis_batch`."""

class RobotState(metaclass=_Pybind11Type):
    """One robot state (libkorvex's `RobotState`). Arrays are float64 numpy arrays, 4x4 poses
    `(4, 4)` matrices with the translation in `M[:3, 3]` (m); `flat()` follows `FLAT_LAYOUT`."""

    FLAT_LAYOUT: ClassVar[list[tuple[str, int, int]]]
    FLAT_LEN: ClassVar[int]

    @property
    def q(self) -> _Float64Array:
        """Measured joint positions, rad, `(7,)`."""
    @property
    def q_d(self) -> _Float64Array:
        """Desired joint positions, rad, `(7,)`."""
    @property
    def dq(self) -> _Float64Array:
        """Measured joint velocities, rad/s, `(7,)`."""
    @property
    def dq_d(self) -> _Float64Array:
        """Desired joint velocities, rad/s, `(7,)`."""
    @property
    def ddq_d(self) -> _Float64Array:
        """Desired joint accelerations, rad/s^2, `(7,)`."""
    @property
    def tau_J(self) -> _Float64Array:
        """Measured joint torques, Nm, `(7,)`."""
    @property
    def tau_J_d(self) -> _Float64Array:
        """Desired joint torques, Nm, `(7,)`."""
    @property
    def dtau_J(self) -> _Float64Array:
        """Derivatives of the measured joint torques, Nm/s, `(7,)`."""
    @property
    def theta(self) -> _Float64Array:
        """Motor positions, rad, `(7,)`."""
    @property
    def dtheta(self) -> _Float64Array:
        """Motor velocities, rad/s, `(7,)`."""
    @property
    def joint_contact(self) -> _Float64Array:
        """Per-joint contact indicators as the arm sends them, `(7,)`."""
    @property
    def joint_collision(self) -> _Float64Array:
        """Per-joint collision indicators, `(7,)`."""
    @property
    def cartesian_contact(self) -> _Float64Array:
        """Per-axis contact indicators (x, y, z, roll, pitch, yaw), `(6,)`."""
    @property
    def cartesian_collision(self) -> _Float64Array:
        """Per-axis collision indicators (x, y, z, roll, pitch, yaw), `(6,)`."""
    @property
    def tau_ext_hat_filtered(self) -> _Float64Array:
        """Estimated external joint torques, filtered, Nm, `(7,)`."""
    @property
    def O_F_ext_hat_K(self) -> _Float64Array:
        """Estimated external wrench in the base frame: force N, torque Nm, `(6,)`."""
    @property
    def K_F_ext_hat_K(self) -> _Float64Array:
        """Estimated external wrench in the stiffness frame: force N, torque Nm, `(6,)`."""
    @property
    def O_dP_EE_d(self) -> _Float64Array:
        """Desired end-effector twist in the base frame: m/s, then rad/s, `(6,)`."""
    @property
    def O_dP_EE_c(self) -> _Float64Array:
        """Commanded end-effector twist in the base frame: m/s, then rad/s, `(6,)`."""
    @property
    def O_ddP_EE_c(self) -> _Float64Array:
        """Commanded end-effector acceleration in the base frame: m/s^2, then rad/s^2, `(6,)`."""
    @property
    def O_ddP_O(self) -> _Float64Array:
        """Gravity vector in the base frame, m/s^2, `(3,)`."""
    @property
    def elbow(self) -> _Float64Array:
        """Measured elbow configuration: joint 3's position (rad) and the elbow's sign (-1 or 1), `(2,)`."""
    @property
    def elbow_d(self) -> _Float64Array:
        """Desired elbow configuration: joint 3's position (rad) and the elbow's sign, `(2,)`."""
    @property
    def elbow_c(self) -> _Float64Array:
        """Commanded elbow configuration: joint 3's position (rad) and the elbow's sign, `(2,)`."""
    @property
    def delbow_c(self) -> _Float64Array:
        """Commanded elbow velocity: joint 3's (rad/s) and the elbow's sign, `(2,)`."""
    @property
    def ddelbow_c(self) -> _Float64Array:
        """Commanded elbow acceleration: joint 3's (rad/s^2) and the elbow's sign, `(2,)`."""
    @property
    def F_x_Cee(self) -> _Float64Array:
        """End-effector centre of mass in the flange frame, m, `(3,)`."""
    @property
    def F_x_Cload(self) -> _Float64Array:
        """Payload centre of mass in the flange frame, m, `(3,)`."""
    @property
    def F_x_Ctotal(self) -> _Float64Array:
        """Centre of mass of end effector and payload together in the flange frame, m, `(3,)`."""
    @property
    def O_T_EE(self) -> _Float64Array:
        """Measured end-effector pose in the base frame, `(4, 4)`, translation in m."""
    @property
    def O_T_EE_d(self) -> _Float64Array:
        """Desired end-effector pose in the base frame, `(4, 4)`, translation in m."""
    @property
    def O_T_EE_c(self) -> _Float64Array:
        """Commanded end-effector pose in the base frame, `(4, 4)`, translation in m."""
    @property
    def F_T_EE(self) -> _Float64Array:
        """End-effector frame relative to the flange, `(4, 4)`, translation in m."""
    @property
    def F_T_NE(self) -> _Float64Array:
        """Nominal end-effector frame relative to the flange, `(4, 4)`, translation in m."""
    @property
    def NE_T_EE(self) -> _Float64Array:
        """End-effector frame relative to the nominal end-effector frame, `(4, 4)`, translation in m."""
    @property
    def EE_T_K(self) -> _Float64Array:
        """Stiffness frame relative to the end-effector frame, `(4, 4)`, translation in m."""
    @property
    def I_ee(self) -> _Float64Array:
        """End-effector inertia about its centre of mass, kg m^2, `(3, 3)`."""
    @property
    def I_load(self) -> _Float64Array:
        """Payload inertia about its centre of mass, kg m^2, `(3, 3)`."""
    @property
    def I_total(self) -> _Float64Array:
        """Inertia of end effector and payload about their common centre of mass, kg m^2, `(3, 3)`."""
    @property
    def m_ee(self) -> float:
        """End-effector mass, kg."""
    @property
    def m_load(self) -> float:
        """Payload mass, kg."""
    @property
    def m_total(self) -> float:
        """Mass of end effector and payload, kg."""
    @property
    def control_command_success_rate(self) -> float:
        """Share of the robot commands the arm received, 0 to 1, as the arm reports it."""
    @property
    def accelerometer_top(self) -> _Float64Array:
        """`(6, 3)`, m/s^2; zero on an ZK1."""
    @property
    def accelerometer_bottom(self) -> _Float64Array:
        """`(6, 3)`, m/s^2; zero on an ZK1."""
    @property
    def current_errors(self) -> list[str]:
        """Names of the errors active on the robot."""
    @property
    def last_motion_errors(self) -> list[str]:
        """Names of the errors that aborted the last motion."""
    @property
    def robot_mode(self) -> _RobotMode:
        """'other', 'idle', 'move', 'guiding', 'reflex', 'user_stopped' or
        'automatic_error_recovery'."""
    @property
    def time(self) -> float:
        """The robot's timestamp, seconds."""
    def flat(self) -> _Float64Array:
        """The state as a 1-D float64 array of length `FLAT_LEN`, laid out as `FLAT_LAYOUT`."""
    def __reduce__(self) -> tuple[Callable[[bytes], RobotState], tuple[bytes]]:
        """Pickles the state (also serves `copy.copy` and `copy.deepcopy`)."""
    @classmethod
    def _from_bytes(cls, data: bytes, /) -> RobotState:
        """The state pickled by `__reduce__`."""

class CartesianTargets(metaclass=_Pybind11Type):
    """A running Cartesian target control: a pose target in the base frame under the budget
    of `Robot.cartesian_targets`. A target is `(x, y, z)` in m, optionally followed by a
    unit quaternion `(x, y, z, w)`; a delta is `(dx, dy, dz)` in m, optionally followed
    by a rotation vector (axis times angle, rad) in the base frame."""

    @property
    def running(self) -> bool:
        """`False` once the loop ended for any reason or `stop()` was called."""
    @property
    def last_follow(self) -> _FollowOutcome | None:
        """How the last `follow` chunk went, or `None` before the first: a dict with `outcome`
        ("running", "done", "cancelled" by a newer call, or "cut" when posting a row failed and
        the rest was dropped), `rows`, `posted`, and for a cut the failed `row` and the `reason`.
        A cut is also reported once as a `UserWarning` by the next call on the object."""
    def move_to(self, target: _Numbers) -> None:
        """3 elements keep the target orientation, 7 set it; cancels a `follow`; never blocks."""
    def move_by(self, delta: _Numbers) -> None:
        """Moves the *target* by (dx, dy, dz) m and, with 6 elements, rotates it. Cancels a `follow`."""
    def follow(self, chunk: _Matrix, dt: float = 0.02) -> None:
        """Posts row i of an `(N, 3)` or `(N, 7)` chunk at `i * dt` s; returns at once."""
    def target(self) -> _Float64Array:
        """The current target: position (m) and unit quaternion `(x, y, z, w)`, shape `(7,)`."""
    def wait(self, tolerance: float = 0.005, timeout: float = 30.0) -> None:
        """Waits (GIL released) until the arm has settled on the current target: within `tolerance`
        (rad for joints; m and rad for a pose) and still. Raises `TimeoutError` after `timeout` s, and
        the control's error (as `stop()` would) when the control has ended; `stop()` still reports it."""
    def target_pose(self) -> _Float64Array:
        """The current target pose as a `(4, 4)` matrix, the convention of `RobotState.O_T_EE`."""
    def state(self) -> RobotState:
        """The latest robot state the loop received; never blocks on the network."""
    def stop(self) -> None:
        """Cancels a `follow`, settles on the last target, finishes the motion and returns
        the loop's result (GIL released). A second call is a no-op."""
    def halt(self) -> None:
        """Cancels a `follow`, brings the arm to rest by the shortest jerk-limited stop from
        where it is (not on the target), finishes the motion and returns the loop's result
        (GIL released). A second call, or one after `stop()`, is a no-op."""
    def __enter__(self) -> CartesianTargets: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]: ...

class JointTargets(metaclass=_Pybind11Type):
    """A running joint target control: a joint position target (rad) under the per-joint
    limits of `Robot.joint_targets`."""

    @property
    def running(self) -> bool:
        """`False` once the loop ended for any reason or `stop()` was called."""
    @property
    def last_follow(self) -> _FollowOutcome | None:
        """How the last `follow` chunk went, or `None` before the first: a dict with `outcome`
        ("running", "done", "cancelled" by a newer call, or "cut" when posting a row failed and
        the rest was dropped), `rows`, `posted`, and for a cut the failed `row` and the `reason`.
        A cut is also reported once as a `UserWarning` by the next call on the object."""
    def move_to(self, target: _Numbers) -> None:
        """Absolute joint target, 7 values, rad. Cancels a `follow`; never blocks."""
    def move_by(self, delta: _Numbers) -> None:
        """Moves the *target* by `dq` (7 values, rad). Cancels a `follow`."""
    def follow(self, chunk: _Matrix, dt: float = 0.02) -> None:
        """Posts row i of an `(N, 7)` chunk at `i * dt` s; returns at once."""
    def target(self) -> _Float64Array:
        """The current target, rad, shape `(7,)`."""
    def wait(self, tolerance: float = 0.005, timeout: float = 30.0) -> None:
        """Waits (GIL released) until the arm has settled on the current target: within `tolerance`
        (rad for joints; m and rad for a pose) and still. Raises `TimeoutError` after `timeout` s, and
        the control's error (as `stop()` would) when the control has ended; `stop()` still reports it."""
    def state(self) -> RobotState:
        """The latest robot state the loop received; never blocks on the network."""
    def stop(self) -> None:
        """Cancels a `follow`, settles on the last target, finishes the motion and returns
        the loop's result (GIL released). A second call is a no-op."""
    def halt(self) -> None:
        """Cancels a `follow`, brings the arm to rest by the shortest jerk-limited stop from
        where it is (not on the target), finishes the motion and returns the loop's result
        (GIL released). A second call, or one after `stop()`, is a no-op."""
    def __enter__(self) -> JointTargets: ...
    def __exit__(
        self, exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]: ...

class Gripper(metaclass=_Pybind11Type):
    """The Korvex Hand. Commands return `True` on success, `False` when the hand reports
    "unsuccessful" (a grasp that did not hold), and raise `KorvexError` when they fail."""

    def __init__(self, address: str) -> None: ...
    @property
    def server_version(self) -> int:
        """The protocol version of the hand's server, from the handshake."""
    def homing(self) -> bool:
        """Homes the hand and estimates `max_width`; needed after changing the fingers."""
    def move(self, width: float, speed: float) -> bool:
        """Moves the fingers to `width` (m) at `speed` (m/s)."""
    def grasp(
        self,
        width: float,
        speed: float,
        force: float,
        epsilon_inner: float = 0.005,
        epsilon_outer: float = 0.005,
    ) -> bool:
        """Grasps at `width` (m), `speed` (m/s), `force` (N); success when the fingers end within
        `[width - epsilon_inner, width + epsilon_outer]`."""
    def stop(self) -> bool:
        """Stops a running move or grasp."""
    def read_once(self) -> GripperState:
        """Waits for the next gripper state."""
    def close(self) -> None:
        """Closes the connection to the hand; later calls raise `KorvexError` (kind
        'invalid_operation'). A second call is a no-op."""
    def __enter__(self) -> Gripper:
        """Returns the gripper itself; leaving the block calls `close()`."""
    def __exit__(
        self, exc_type: type[BaseException] | None, _exc_value: BaseException | None, _traceback: TracebackType | None
    ) -> Literal[False]:
        """Closes the gripper; an exception from the block propagates as it is."""

class GripperState(metaclass=_Pybind11Type):
    """One gripper state: `width` and `max_width` (m), `is_grasped`, `temperature` (C), `time` (s)."""

    @property
    def width(self) -> float:
        """Opening between the fingers, m."""
    @property
    def max_width(self) -> float:
        """Widest opening, measured by the last homing, m."""
    @property
    def is_grasped(self) -> bool:
        """Whether the fingers hold an object."""
    @property
    def temperature(self) -> int:
        """Temperature of the hand, degrees C."""
    @property
    def time(self) -> float:
        """The hand's timestamp, seconds."""
