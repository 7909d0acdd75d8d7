"""Recordings of motions as NumPy arrays, saved to and loaded from ``.npz``.

Two recorders fill the same `Recording`:

- the simulator's own, native one: every state the simulated arm sends and every command it receives
  during a motion, recorded by the arm's thread in a ring allocated once (``sim.start_recording()``), the
  ground truth of a motion::

      recorder = sim.start_recording(capacity=20000)   # 20 s of motion, about 63 MB
      ...                                             # run motions
      rec = Recording.from_simulator(recorder, arm=sim.model)

- `Recorder`, on the client side: samples the state a `Robot`, a `JointTargets` or a `CartesianTargets`
  sees at a chosen rate, with host timestamps (``stamp``) and the arm's message counter (``counter``), so
  that gaps are visible::

      with targets, Recorder(targets, rate=200) as recorder:
          targets.move_to(...)
      rec = recorder.recording

  On a target control, leaving the recorder's block waits (``targets.wait()``, at most `settle_timeout`
  s) until the arm has settled on the target or the control has ended, so the whole move is recorded;
  sampling ends quietly when the control ends or is stopped inside the block (the control's own
  ``stop()`` or ``with`` reports its result).

Arrays are named as the attributes of `RobotState` (``rec.q`` is ``(N, 7)``, ``rec.O_T_EE`` ``(N, 4, 4)``,
``rec.time`` ``(N,)`` seconds); ``robot_mode`` holds mode codes (`ROBOT_MODES`), the error fields ``(N, 41)``
flags in the order of `ERROR_NAMES`. A motion's `ControlException` does not carry its motion log in this
module, so a failed motion is recorded by either recorder while it runs.
"""
from __future__ import annotations

import math
import os
import threading
import time
import zipfile
import zlib
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np

from _korvex import KorvexError
from . import _mujoco  # noqa: F401  # loads the C library the simulator extension links against
from _korvex_sim import ERROR_NAMES

__all__ = ["ERROR_NAMES", "MAX_LOAD_BYTES", "ROBOT_MODES", "STATE_FIELDS", "Recorder", "Recording"]

#: `RobotState.robot_mode` names by code.
ROBOT_MODES = ("other", "idle", "move", "guiding", "reflex", "user_stopped", "automatic_error_recovery")

#: The float64 attributes of `RobotState` a recording holds, with the shape of one value.
STATE_FIELDS: tuple[tuple[str, tuple[int, ...]], ...] = (
    *((name, (7,)) for name in (
        "q", "q_d", "dq", "dq_d", "ddq_d", "tau_J", "tau_J_d", "dtau_J", "theta", "dtheta",
        "joint_contact", "joint_collision")),
    ("cartesian_contact", (6,)), ("cartesian_collision", (6,)), ("tau_ext_hat_filtered", (7,)),
    *((name, (6,)) for name in ("O_F_ext_hat_K", "K_F_ext_hat_K", "O_dP_EE_d", "O_dP_EE_c", "O_ddP_EE_c")),
    ("O_ddP_O", (3,)),
    *((name, (2,)) for name in ("elbow", "elbow_d", "elbow_c", "delbow_c", "ddelbow_c")),
    *((name, (3,)) for name in ("F_x_Cee", "F_x_Cload", "F_x_Ctotal")),
    *((name, (4, 4)) for name in ("O_T_EE", "O_T_EE_d", "O_T_EE_c", "F_T_EE", "F_T_NE", "NE_T_EE", "EE_T_K")),
    *((name, (3, 3)) for name in ("I_ee", "I_load", "I_total")),
    *((name, ()) for name in ("m_ee", "m_load", "m_total", "control_command_success_rate")),
    ("accelerometer_top", (6, 3)), ("accelerometer_bottom", (6, 3)),
)

_META = "meta/"

#: What `Recording.load` reads at most by default, bytes of arrays in memory: a minute at 1 kHz from the
#: simulator takes some 190 MB.
MAX_LOAD_BYTES = 1 << 30


class Recording:
    """A recorded motion: arrays with one row per sample (first axis), named as the attributes of
    `RobotState` (plus ``counter``, ``stamp``, ``target``, ``target_pose``, ``command/...`` where the
    recorder has them), and text metadata (``meta["source"]``, ``meta["arm"]``)."""

    def __init__(self, fields: Mapping[str, np.ndarray], meta: Mapping[str, str] | None = None):
        self.fields: dict[str, np.ndarray] = dict(fields)
        self.meta: dict[str, str] = dict(meta or {})
        lengths = {len(a) for a in self.fields.values()}
        if len(lengths) > 1:
            raise ValueError(f"korvex: the arrays of a recording have one length, got {sorted(lengths)}")

    def __len__(self) -> int:
        return len(self.fields.get("time", ()))

    def __getattr__(self, name: str) -> np.ndarray:
        fields = self.__dict__.get("fields", {})
        if name in fields:
            value: np.ndarray = fields[name]
            return value
        raise AttributeError(f"this recording has no {name!r}")

    def __getitem__(self, name: str) -> np.ndarray:
        return self.fields[name]

    def __contains__(self, name: object) -> bool:
        return name in self.fields

    def __repr__(self) -> str:
        span = f", {self.seconds[-1]:.3f} s" if len(self) else ""
        return f"Recording({len(self)} samples{span}, source={self.meta.get('source', '?')!r})"

    @property
    def seconds(self) -> np.ndarray:
        """Time axis from the first sample, s: host time for client recordings, the arm's time otherwise."""
        t = self.fields["stamp"] if "stamp" in self.fields else self.fields["time"]
        return t - t[0] if len(t) else t

    @property
    def lost(self) -> int:
        """States missing between the samples: the arm's counter skipped them."""
        if len(self) < 2:
            return 0
        steps = np.diff(self.fields["counter"].astype(np.int64))
        return int(np.sum(np.maximum(steps - 1, 0)))

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes every array bit for bit, and the metadata, to an ``.npz`` file; returns its path."""
        path = Path(path)
        arrays: dict[str, Any] = dict(self.fields)
        arrays.update({_META + k: np.array(v) for k, v in self.meta.items()})
        with open(path, "wb") as f:
            np.savez(f, **arrays)
        return path

    @classmethod
    def load(cls, path: str | os.PathLike[str], *, max_bytes: int = MAX_LOAD_BYTES) -> Recording:
        """Reads a recording written by `save`. Sizes are checked from the file's headers before anything is
        read: a file whose arrays would take more than `max_bytes` in memory, or that is not such a recording,
        raises `ValueError` (a missing file `OSError`)."""
        try:
            with zipfile.ZipFile(path) as npz:
                members = npz.infolist()
                total = sum(info.file_size for info in members)
                if total > max_bytes:
                    raise ValueError(f"its arrays take {total} bytes, more than max_bytes={max_bytes}")
                for info in members:
                    _check_member(npz, info)
                arrays = {}
                for info in members:
                    with npz.open(info) as f:
                        arrays[info.filename[: -len(".npy")]] = np.lib.format.read_array(f, allow_pickle=False)
        except (zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError) as e:
            raise ValueError(f"not a recording: {e}") from None
        fields = {k: a for k, a in arrays.items() if not k.startswith(_META)}
        meta = {k[len(_META):]: str(a) for k, a in arrays.items() if k.startswith(_META)}
        for name, shape in STATE_FIELDS:
            if name in fields and fields[name].shape[1:] != shape:
                raise ValueError(f"{name} has rows of shape {fields[name].shape[1:]}, expected {shape}")
        return cls(fields, meta)

    @classmethod
    def from_simulator(cls, recorder: Any, *, arm: str | None = None, limit: int | None = None) -> Recording:
        """Takes the pending cycles of the simulator's `MotionRecorder` (``sim.start_recording()``): one row
        per millisecond of motion, with ``state_sent`` false for a state the arm did not send and the
        command that arrived in the cycle under ``command/...``."""
        meta = {"source": "simulator"}
        if arm is not None:
            meta["arm"] = arm
        return cls(recorder.take(limit), meta)

    def state_names(self) -> list[str]:
        """The `RobotState` attributes this recording holds."""
        known = {name for name, _ in STATE_FIELDS} | {"current_errors", "last_motion_errors", "robot_mode", "time"}
        return [k for k in self.fields if k in known]


def _check_member(npz: zipfile.ZipFile, info: zipfile.ZipInfo) -> None:
    """Refuses a member that is not an array whose header agrees with the size the archive declares for it,
    before its data is read: the data of a member never reads past that size."""
    if not info.filename.endswith(".npy"):
        raise ValueError(f"{info.filename!r} is not an array")
    name = info.filename[: -len(".npy")]
    with npz.open(info) as f:
        version = np.lib.format.read_magic(f)
        if version == (1, 0):
            shape, _, dtype = np.lib.format.read_array_header_1_0(f)
        elif version == (2, 0):
            shape, _, dtype = np.lib.format.read_array_header_2_0(f)
        else:
            raise ValueError(f"{name}: unsupported array format {version}")
        header = f.tell()
    if dtype.hasobject:
        raise ValueError(f"{name} holds Python objects")
    size = math.prod(shape) * dtype.itemsize
    if header + size != info.file_size:
        raise ValueError(f"{name}: its header declares {size} bytes of data, the file holds {info.file_size - header}")


class Recorder:
    """Samples ``source.state()`` (a running `JointTargets` or `CartesianTargets`) or
    ``source.read_once()`` (a `Robot`; during a control it gets the states the control receives and
    takes none from it) at `rate` Hz into arrays allocated once,
    from a thread of its own; the newest `capacity` samples are kept (default: a minute).

    It also records the target (``target``, and ``target_pose`` for a Cartesian target or, given the
    robot's `model`, for a joint target) when the source has one. `bytes` states the memory bound.

    On a target control, sampling ends quietly when the control ends or is stopped, and leaving the
    ``with`` block first waits until the arm has settled on the target or the control has ended (at
    most `settle_timeout` s)."""

    def __init__(self, source: Any, *, rate: float = 100.0, capacity: int | None = None,
                 model: Any = None, arm: str | None = None, settle_timeout: float = 10.0):
        if not (np.isfinite(rate) and 0 < rate <= 1000):
            raise ValueError(f"korvex: rate must be 0 to 1000 Hz, got {rate}")
        self._source = source
        self._period = 1.0 / rate
        self._capacity = int(capacity if capacity is not None else round(60 * rate))
        if self._capacity < 1:
            raise ValueError(f"korvex: capacity must be at least 1 sample, got {capacity}")
        self._model = model
        if not (np.isfinite(settle_timeout) and settle_timeout >= 0):
            raise ValueError(f"korvex: settle_timeout must be finite, non-negative seconds, got {settle_timeout}")
        self._settle_timeout = float(settle_timeout)
        self._is_control = hasattr(source, "wait") and hasattr(source, "running")
        self._meta = {"source": type(source).__name__, "rate": repr(float(rate))}
        if arm is not None:
            self._meta["arm"] = arm
        self._read = source.state if hasattr(source, "state") else source.read_once
        self._has_target = hasattr(source, "target")
        n = self._capacity
        shapes: dict[str, tuple[tuple[int, ...], Any]] = {name: (shape, np.float64) for name, shape in STATE_FIELDS}
        shapes.update({
            "current_errors": ((len(ERROR_NAMES),), np.bool_),
            "last_motion_errors": ((len(ERROR_NAMES),), np.bool_),
            "robot_mode": ((), np.uint8),
            "time": ((), np.float64),
            "counter": ((), np.uint64),
            "stamp": ((), np.float64),
        })
        if self._has_target:
            shapes["target"] = ((7,), np.float64)
            if hasattr(source, "target_pose") or model is not None:
                shapes["target_pose"] = ((4, 4), np.float64)
        self._arrays = {k: np.zeros((n, *shape), dtype) for k, (shape, dtype) in shapes.items()}
        self._error_index = {name: i for i, name in enumerate(ERROR_NAMES)}
        self._mode_code = {name: i for i, name in enumerate(ROBOT_MODES)}
        self._count = 0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self._failure: BaseException | None = None
        self._t0 = 0.0
        self.recording: Recording | None = None

    @property
    def bytes(self) -> int:
        """Memory the recorder's arrays hold, bytes: its bound, whatever the length of the motion."""
        return sum(a.nbytes for a in self._arrays.values())

    @property
    def samples(self) -> int:
        """Samples taken so far (those beyond `capacity` replaced the oldest)."""
        return self._count

    def start(self) -> Recorder:
        """Starts sampling on the thread ``korvex-recorder``; returns the recorder."""
        if self._thread is not None:
            raise RuntimeError("korvex: this recorder was started already")
        self._t0 = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="korvex-recorder", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout: float = 5.0) -> Recording:
        """Ends the sampling and returns the recording (also kept as `recording`); re-raises what stopped
        the sampling early, if anything did."""
        if self.recording is not None:
            return self.recording
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                raise RuntimeError(f"korvex: the recorder did not stop within {timeout} s")
        n = min(self._count, self._capacity)
        first = self._count % self._capacity if self._count > self._capacity else 0
        order = (np.arange(n) + first) % self._capacity
        self.recording = Recording({k: a[order] for k, a in self._arrays.items()}, self._meta)
        if self._failure is not None:
            raise self._failure
        return self.recording

    def __enter__(self) -> Recorder:
        return self.start()

    def __exit__(self, exc_type: Any, *_: Any) -> None:
        if exc_type is None and self._is_control and self.recording is None:
            try:
                self._source.wait(timeout=self._settle_timeout)
            except (KorvexError, TimeoutError):
                pass  # ended, stopped or still moving: the control's own stop() has the say
        try:
            self.stop()
        except Exception:
            if exc_type is None:
                raise

    def sample(self) -> None:
        """Takes one sample now (the sampling thread calls it at `rate`)."""
        state = self._read()
        i = self._count % self._capacity
        a = self._arrays
        for name, _ in STATE_FIELDS:
            a[name][i] = getattr(state, name)
        for field in ("current_errors", "last_motion_errors"):
            row = a[field][i]
            row[:] = False
            for name in getattr(state, field):
                row[self._error_index[name]] = True
        a["robot_mode"][i] = self._mode_code[state.robot_mode]
        a["time"][i] = state.time
        a["counter"][i] = round(state.time * 1000)
        a["stamp"][i] = time.monotonic() - self._t0
        if self._has_target:
            target = self._source.target()
            a["target"][i] = target
            if "target_pose" in a:
                if hasattr(self._source, "target_pose"):
                    a["target_pose"][i] = self._source.target_pose()
                else:
                    a["target_pose"][i] = self._model.pose("ee", target, state.F_T_EE, state.EE_T_K)
        self._count += 1

    def _run(self) -> None:
        due = time.monotonic()
        try:
            while not self._stop.is_set():
                if self._is_control and not self._source.running:
                    break  # ended or stopped: nothing more to sample
                try:
                    self.sample()
                except KorvexError:
                    if self._is_control and not self._source.running:
                        break  # stopped between the check and the sample
                    raise
                due += self._period
                now = time.monotonic()
                if due < now:  # late: keep the rate from now on instead of catching up in a burst
                    due = now
                self._stop.wait(due - now)
        except BaseException as e:  # handed to stop()
            self._failure = e
