"""Type stubs of the native extension `_korvex_sim`, re-exported by `korvex.sim`."""
from collections.abc import Sequence
from types import TracebackType
from typing import Literal, SupportsFloat, SupportsIndex, TypeAlias, type_check_only

import numpy as np
import numpy.typing as npt

_Number: TypeAlias = SupportsFloat | SupportsIndex
_Model: TypeAlias = Literal["zk2", "zk1"]
_Pacing: TypeAlias = Literal["realtime", "lockstep"]

@type_check_only
class _Pybind11Type(type):
    """The metaclass of the extension's classes."""

class ArmSimulator(metaclass=_Pybind11Type):
    """A simulated arm: TCP commands and a 1 kHz UDP state stream on host:port."""

    def __init__(
        self,
        model: _Model = "zk2",
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        brakes_open: bool = True,
        pacing: _Pacing = "realtime",
        lockstep_deadline_ms: int = 20,
        log: bool = False,
        scene: str | None = None,
    ) -> None:
        """`scene`: "tabletop", "empty" or the path of an MJCF file; the arm then stands in it on MuJoCo's
        physics (ValueError for an unknown scene or one MuJoCo cannot load)."""
    def start(self) -> None:
        """Binds and starts serving; RuntimeError when it already runs or the address cannot be bound."""
    def stop(self) -> None:
        """Closes every socket and joins the server threads."""
    @property
    def running(self) -> bool: ...
    @property
    def port(self) -> int:
        """The bound TCP port (0 before `start`)."""
    @property
    def address(self) -> str:
        """"host:port" for `korvex.Robot`."""
    @property
    def kxp_version(self) -> int:
        """10 for a ZK2, 5 for a ZK1."""
    @property
    def brakes_open(self) -> bool: ...
    @brakes_open.setter
    def brakes_open(self, open: bool) -> None: ...
    @property
    def robot_mode(self) -> str:
        """"Idle", "Move", "Reflex", "User stopped", ..."""
    def force_status(self, command: str, status: int | None) -> None:
        """Replies to the named command carry this wire status until cleared with None."""
    def pause_states(self, paused: bool = True) -> None: ...
    def command_count(self, command: str) -> int:
        """Requests received for the named command."""
    @property
    def description(self) -> str:
        """The arm's URDF document."""
    @property
    def motion_running(self) -> bool: ...
    @property
    def q(self) -> list[float]:
        """The arm's joint positions [rad]; setting them (7 finite numbers) moves the arm there at once."""
    @q.setter
    def q(self, q: Sequence[_Number]) -> None: ...
    def drop_states(self, count: int) -> None:
        """Skips sending the next `count` states (0 or more)."""
    def delay_next_state(self, ms: int) -> None:
        """Holds back the next state by `ms` milliseconds (0 to 10000)."""
    def push(
        self,
        tau: Sequence[_Number] | None = None,
        wrench: Sequence[_Number] | None = None,
        duration_ms: int = 100,
    ) -> None:
        """Applies joint torques [Nm] and an end-effector wrench [N, Nm] for `duration_ms`."""
    def trigger_reflex(self, flags: Sequence[str] = ["joint_reflex"]) -> None:
        """Ends a running motion with a reflex carrying these flags, or puts the arm into mode Reflex."""
    @property
    def has_scene(self) -> bool:
        """True when the arm stands in a scene on MuJoCo's physics."""
    def mjcf(self) -> str:
        """The MJCF document the physics runs: the arm, its hand (cameras "hand" and "scene") and the
        scene's bodies; RuntimeError without a scene."""
    def qpos(self) -> npt.NDArray[np.float64]:
        """MuJoCo's generalized positions now, in the order of `mjcf()`."""
    @property
    def objects(self) -> dict[str, npt.NDArray[np.float64]]:
        """The scene's free bodies by name and their poses now (4x4, base frame)."""
    def set_object_pose(self, name: str, pose: npt.ArrayLike) -> None:
        """Puts a free body at rest at `pose` (4x4 rigid transform, base frame); ValueError for an unknown
        name or a pose that is not a rigid transform."""
    @property
    def contact_force(self) -> npt.NDArray[np.float64]:
        """Total force the scene's contacts exert on the arm and its hand now, base frame [N]."""
    def press_user_stop(self) -> None: ...
    def release_user_stop(self) -> None: ...
    def close_connection(self) -> None:
        """Hangs up on the connected client."""
    def start_recording(self, capacity: int = 20000) -> MotionRecorder:
        """Records every cycle of the motions from now on into a new `MotionRecorder` of `capacity` cycles
        (1 ms each) and returns it."""
    def stop_recording(self) -> None:
        """Stops recording; the recorder keeps its cycles."""
    def frame_poses(self) -> npt.NDArray[np.float64]:
        """Poses of joint1..joint7, flange, ee and stiffness at the arm's current state, `(10, 4, 4)`."""
    def record_round_trips(self, capacity: int) -> None:
        """From now on keeps, for at most `capacity` commands, the time from sending a state to the arrival
        of the command answering it (kernel receive timestamp), us."""
    def round_trips(self) -> list[float]:
        """The round trips kept so far, us."""
    def last_motion_stats(self) -> tuple[int, int]:
        """(cycles, commands in time) of the last motion that ended."""
    @property
    def model(self) -> _Model: ...
    def __enter__(self) -> ArmSimulator: ...
    def __exit__(
        self,
        *args: type[BaseException] | BaseException | TracebackType | None,
    ) -> None: ...

class MotionRecorder(metaclass=_Pybind11Type):
    """The simulated arm's recording of every motion cycle: a ring of `capacity` cycles, allocated once,
    filled by the arm's own thread (no interpreter lock involved); the oldest cycles are overwritten."""

    @property
    def capacity(self) -> int:
        """Cycles the ring holds."""
    @property
    def bytes(self) -> int:
        """Memory the ring holds, bytes."""
    @property
    def pending(self) -> int:
        """Cycles recorded and not yet taken."""
    @property
    def overwritten(self) -> int:
        """Cycles lost because the ring was full before they were taken."""
    def take(self, limit: int | None = None) -> dict[str, npt.NDArray[np.generic]]:
        """The pending cycles, oldest first, as a dict of arrays (first axis: cycle) named as the
        attributes of `RobotState`, plus `counter`, `state_sent`, the mode bytes and `command/...`."""

ERROR_NAMES: tuple[str, ...]

def arm_limits(model: _Model) -> dict[str, npt.NDArray[np.float64]]:
    """The arm model's joint limits: `q_min`, `q_max` [rad], `dq_max` [rad/s], `tau_max` [Nm], each `(7,)`."""

class GripperSimulator(metaclass=_Pybind11Type):
    """A simulated gripper on host:port (0: ephemeral)."""

    def __init__(
        self, host: str = "127.0.0.1", port: int = 1338, *, log: bool = False, arm: ArmSimulator | None = None
    ) -> None:
        """`arm`: an ArmSimulator whose scene holds the fingers this gripper drives; their width and grasps
        then follow from contact (without a scene the fingers stay scripted, with `object_width`)."""
    def start(self) -> None:
        """Binds and starts serving; RuntimeError when it already runs or the address cannot be bound."""
    def stop(self) -> None:
        """Closes every socket and joins the server threads."""
    def __enter__(self) -> GripperSimulator: ...
    def __exit__(
        self,
        *args: type[BaseException] | BaseException | TracebackType | None,
    ) -> None: ...
    @property
    def running(self) -> bool: ...
    @property
    def port(self) -> int: ...
    @property
    def address(self) -> str:
        """"host:port" for `korvex.Gripper`."""
    @property
    def max_width(self) -> float:
        """Opening at the end stop, m."""
    @property
    def width(self) -> float:
        """Current opening, m."""
    @property
    def is_grasped(self) -> bool: ...
    @property
    def busy(self) -> bool:
        """True while a homing, move or grasp runs."""
    @property
    def object_width(self) -> float | None:
        """Width of the object between the fingers, m, or None."""
    @object_width.setter
    def object_width(self, width: float | None) -> None: ...
    @property
    def temperature(self) -> int:
        """Degrees Celsius, as the states report it."""
    @temperature.setter
    def temperature(self, celsius: int) -> None: ...
    def force_status(self, command: str, status: int | None) -> None:
        """Replies to the named command carry this status and the command is not carried out."""
    def force_reply(self, command: str, payload: bytes | None) -> None:
        """Replies to the named command carry exactly this payload, until cleared with None."""
    def pause_states(self, paused: bool = True) -> None: ...
    def close_connection(self) -> None:
        """Hangs up on every connected client."""
    def send_state(self, message_id: int | None = None, size: int = 23) -> None:
        """Sends one state now, `size` bytes long."""
    def command_count(self, command: str) -> int: ...
    def last_request(self, command: str) -> bytes | None:
        """Payload of the last request for the named command, or None."""
