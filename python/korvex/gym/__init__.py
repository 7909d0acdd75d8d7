"""Gymnasium environments on the arm: a simulated tabletop (lockstep) or a real arm at an address.

    import gymnasium
    import korvex.gym

    with gymnasium.make("korvex/Reach-v0") as env:
        obs, info = env.reset(seed=1)
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())

Needs the extra ``korvex-arm[gym]`` (gymnasium).
"""
from __future__ import annotations

import threading
import time
from typing import Any, Literal

import gymnasium
import numpy as np
from gymnasium import spaces

import korvex

__all__ = ["ArmEnv", "ReachEnv", "PickLiftEnv", "HOME", "WORKSPACE", "MAX_TRANSLATION", "MAX_ROTATION", "MAX_WIDTH",
           "CUBE_AREA", "CUBE_SPACING"]

#: The end effector's home pose: position (m) and unit quaternion (x, y, z, w), fingers pointing down.
HOME = np.array([0.307, 0.0, 0.487, 1.0, 0.0, 0.0, 0.0])
#: The box (low, high corners, m, base frame) the end-effector target is kept in.
WORKSPACE = np.array([[0.25, -0.3, 0.015], [0.7, 0.3, 0.55]])
#: The largest end-effector move one action asks for: m per axis, and rad per axis of the rotation vector.
MAX_TRANSLATION = 0.02
MAX_ROTATION = 0.1
#: The gripper's widest opening, m.
MAX_WIDTH = 0.08
#: Where `reset` puts the scene's cubes: their centres within this area of the table (m), at least
#: `CUBE_SPACING` apart, turned by a random angle about the vertical.
CUBE_AREA = np.array([[0.4, -0.25], [0.6, 0.25]])
CUBE_SPACING = 0.1
GRIPPER_SPEED = 0.1  # m/s
GRASP_FORCE = 20.0  # N
GRIPPER_DEADBAND = 0.005  # m: a smaller change of the asked opening leaves the fingers where they are
CONNECT_TIMEOUT = 30.0  # s
STEP_TIMEOUT = 10.0  # s of wall-clock time for one step, a loaded host included
HOME_TIMEOUT = 30.0  # s


def _connect(make: Any) -> Any:
    """Builds a connection in a short-lived thread: a Robot raises its constructing thread's priority while it
    connects, and the caller's thread stays as it is."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = make()
        except BaseException as e:  # handed to the caller
            outcome["error"] = e

    thread = threading.Thread(target=run, name="korvex-gym-connect")
    thread.start()
    thread.join(CONNECT_TIMEOUT)
    if thread.is_alive():
        raise TimeoutError("korvex.gym: the connection was not made in time")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


class ArmEnv(gymnasium.Env):
    """The arm under a `CartesianTargets` control that runs across steps.

    Without `address` it starts its own simulated arm in the tabletop scene (lockstep) and its gripper;
    with `address` (and `gripper_address`, else port 1338 of the same host) it drives that arm in real time.

    An action is `(dx, dy, dz, rx, ry, rz, width)`: a move of the end-effector target (m, each within
    ±`MAX_TRANSLATION`), a rotation of it (rotation vector in the base frame, each within ±`MAX_ROTATION`),
    and the gripper's opening (m, 0 to `MAX_WIDTH`). Actions are clipped to these bounds and the target's
    position to `WORKSPACE`. A step posts the target, then returns once the arm's clock has advanced by
    at least one control period (`1 / control_rate` s).
    """

    metadata: dict[str, Any] = {"render_modes": []}

    def __init__(self, model: Literal["zk2", "zk1"] = "zk2", *, address: str | None = None,
                 gripper_address: str | None = None, control_rate: float = 20.0,
                 realtime: Literal["enforce", "ignore"] | None = None) -> None:
        if not control_rate > 0:
            raise ValueError(f"control_rate must be positive, not {control_rate}")
        self.period = 1.0 / control_rate
        self._sim: Any = None
        self._hand: Any = None
        self._robot: Any = None
        self._gripper: Any = None
        self._control: Any = None
        self._width: float | None = None  # the opening last asked of the gripper
        self._target = HOME.copy()  # the control's target, kept after it ended
        self._reason: str | None = None  # why the control ended
        self._time = 0.0  # the arm's clock at the last observation, s
        if address is None:
            import korvex.sim

            self._sim = korvex.sim.ArmSimulator(model, pacing="lockstep", scene="tabletop",
                                                lockstep_deadline_ms=200)
            self._sim.start()
            try:
                self._hand = korvex.sim.GripperSimulator(port=0, arm=self._sim)
                self._hand.start()
                address, gripper_address = self._sim.address, self._hand.address
                realtime = "ignore"
            except BaseException:
                self.close()
                raise
        elif gripper_address is None:
            gripper_address = address.rsplit(":", 1)[0] + ":1338"
        try:
            self._robot = _connect(lambda: korvex.Robot(address, realtime=realtime))
            self._gripper = _connect(lambda: korvex.Gripper(gripper_address))
        except BaseException:
            self.close()
            raise
        self._rest = {name: pose.copy() for name, pose in self._sim.objects.items()} if self._sim else {}
        bound = np.array([MAX_TRANSLATION] * 3 + [MAX_ROTATION] * 3)
        self.action_space: spaces.Box = spaces.Box(np.append(-bound, 0.0), np.append(bound, MAX_WIDTH),
                                                   dtype=np.float64)
        self.observation_space = spaces.Dict(self._observation_spaces())

    def _observation_spaces(self) -> dict[str, spaces.Space[Any]]:
        def box(low: float, high: float, n: int) -> spaces.Box:
            return spaces.Box(low, high, shape=(n,), dtype=np.float64)

        return {"q": box(-2 * np.pi, 2 * np.pi, 7), "dq": box(-10.0, 10.0, 7), "ee_pose": box(-2.0, 2.0, 7),
                "ee_target": box(-2.0, 2.0, 7),
                "gripper_width": box(0.0, 0.1, 1), "wrench": box(-1000.0, 1000.0, 6)}

    # The control

    def _start_control(self) -> None:
        if self._control is not None:
            try:
                self._control.stop()
            except korvex.KorvexError:
                pass  # already told as a truncation
        self._control = None
        self._reason = None
        if self._robot.read_once().robot_mode == "reflex":
            self._robot.automatic_error_recovery()
        self._control = self._robot.cartesian_targets(max_deviation=1.0, max_angular_deviation=3.0)

    def _ended(self) -> str | None:
        """Why the control ended, or None while it runs."""
        if self._control.running:
            return None
        if self._reason is None:
            self._reason = "the control ended"
            try:
                self._control.stop()
            except korvex.KorvexError as e:
                self._reason = str(e)
        return self._reason

    def _move_gripper(self, width: float) -> None:
        if self._width is None or abs(width - self._width) > GRIPPER_DEADBAND:
            if self._width is not None and width < self._width:
                # Closing holds what the fingers meet on the way, with force, wherever they meet it.
                self._gripper.grasp(width, GRIPPER_SPEED, GRASP_FORCE, epsilon_inner=MAX_WIDTH,
                                    epsilon_outer=MAX_WIDTH)
            else:
                self._gripper.move(width, GRIPPER_SPEED)
            self._width = width

    # The environment

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None
              ) -> tuple[dict[str, np.ndarray], dict[str, Any]]:
        super().reset(seed=seed)
        if self._control is None or not self._control.running:
            self._start_control()
        self._move_gripper(MAX_WIDTH)  # lets go of what it holds before going home
        self._control.move_to(HOME)
        self._target = self._control.target()
        self._control.wait(tolerance=0.003, timeout=HOME_TIMEOUT)
        if self._sim is not None:
            self._place_objects()
        self._reset_task()
        observation = self._observation()
        return observation, self._info(observation)

    def _place_objects(self) -> None:
        placed: list[np.ndarray] = []
        for name, rest in self._rest.items():
            while True:  # a free spot: the area holds many cubes this far apart
                xy = self.np_random.uniform(CUBE_AREA[0], CUBE_AREA[1])
                if all(np.linalg.norm(xy - other) >= CUBE_SPACING for other in placed):
                    break
            placed.append(xy)
            yaw = self.np_random.uniform(-np.pi, np.pi)
            pose = np.eye(4)
            pose[:2, :2] = [[np.cos(yaw), -np.sin(yaw)], [np.sin(yaw), np.cos(yaw)]]
            pose[:3, 3] = (*xy, rest[2, 3])
            self._sim.set_object_pose(name, pose)

    def step(self, action: Any) -> tuple[dict[str, np.ndarray], float, bool, bool, dict[str, Any]]:
        action = np.clip(np.asarray(action, dtype=np.float64), self.action_space.low, self.action_space.high)
        reason = self._ended()
        if reason is None:
            target = self._control.target()[:3]
            goal = np.clip(target + action[:3], WORKSPACE[0], WORKSPACE[1])
            try:
                self._control.move_by([*(goal - target), *action[3:6]])
                self._target = self._control.target()
                self._move_gripper(float(action[6]))
            except korvex.KorvexError as e:
                reason = str(e)
        if reason is None:
            reason = self._advance()
        observation = self._observation()
        reward, terminated = self._judge(observation)
        info = self._info(observation)
        if reason is not None:
            info["reason"] = reason
        return observation, reward, terminated, reason is not None, info

    def _advance(self) -> str | None:
        """Waits until the arm's clock has moved on by a control period; why the control ended, if it did."""
        start = self._control.state().time
        deadline = time.monotonic() + STEP_TIMEOUT
        while self._control.state().time < start + self.period:
            reason = self._ended()
            if reason is not None:
                return reason
            if time.monotonic() > deadline:
                return f"the arm's clock did not advance by {self.period} s within {STEP_TIMEOUT} s"
            time.sleep(0.0005)
        return self._ended()

    def _observation(self) -> dict[str, np.ndarray]:
        state = self._control.state() if self._control.running else self._robot.read_once()
        pose = state.O_T_EE
        self._time = state.time
        return {"q": np.array(state.q, dtype=np.float64), "dq": np.array(state.dq, dtype=np.float64),
                "ee_pose": np.concatenate([pose[:3, 3], _quaternion(pose[:3, :3])]),
                "ee_target": _canonical(self._target),
                "gripper_width": np.array([self._gripper.read_once().width]),
                "wrench": np.array(state.O_F_ext_hat_K, dtype=np.float64)}

    def _info(self, observation: dict[str, np.ndarray]) -> dict[str, Any]:
        return {"time": self._time}

    # What a task adds

    def _reset_task(self) -> None:
        pass

    def _judge(self, observation: dict[str, np.ndarray]) -> tuple[float, bool]:
        return 0.0, False

    def close(self) -> None:
        """Ends the control, the connections and the simulators; a second call does nothing."""
        if self._control is not None:
            try:
                self._control.stop()
            except korvex.KorvexError:
                pass  # the episode already reported it
            self._control = None
        for name in ("_gripper", "_robot", "_hand", "_sim"):
            part = getattr(self, name)
            setattr(self, name, None)
            if part is None:
                continue
            if hasattr(part, "close"):
                part.close()
            else:
                part.stop()


class ReachEnv(ArmEnv):
    """Reach a point: the observation's `goal` (m, base frame) is drawn at every reset within `GOAL_AREA`;
    the reward is minus the end effector's distance to it (m); an episode ends in success within
    `SUCCESS_DISTANCE`."""

    GOAL_AREA = np.array([[0.35, -0.2, 0.15], [0.6, 0.2, 0.4]])
    SUCCESS_DISTANCE = 0.02  # m

    def __init__(self, model: Literal["zk2", "zk1"] = "zk2", **kwargs: Any) -> None:
        self.goal = np.zeros(3)
        super().__init__(model, **kwargs)

    def _observation_spaces(self) -> dict[str, spaces.Space[Any]]:
        return {**super()._observation_spaces(),
                "goal": spaces.Box(WORKSPACE[0], WORKSPACE[1], dtype=np.float64)}

    def _reset_task(self) -> None:
        self.goal = self.np_random.uniform(self.GOAL_AREA[0], self.GOAL_AREA[1])

    def _observation(self) -> dict[str, np.ndarray]:
        return {**super()._observation(), "goal": self.goal.copy()}

    def _distance(self, observation: dict[str, np.ndarray]) -> float:
        return float(np.linalg.norm(observation["ee_pose"][:3] - self.goal))

    def _judge(self, observation: dict[str, np.ndarray]) -> tuple[float, bool]:
        distance = self._distance(observation)
        return -distance, distance < self.SUCCESS_DISTANCE

    def _info(self, observation: dict[str, np.ndarray]) -> dict[str, Any]:
        distance = self._distance(observation)
        return {**super()._info(observation), "distance": distance,
                "is_success": distance < self.SUCCESS_DISTANCE}


class PickLiftEnv(ArmEnv):
    """Pick up the red cube (4 cm) and lift it by `LIFT`: the observation's `cube_pose` is the cube's pose
    (position, quaternion). The reward is minus the end effector's distance to the cube's centre (m) plus
    10 times the cube's height above where it rests, up to `LIFT`; an episode ends in success once the
    cube is `LIFT` above the table's surface it rested on. Simulator only."""

    CUBE = "red_cube"
    LIFT = 0.1  # m

    def __init__(self, model: Literal["zk2", "zk1"] = "zk2", **kwargs: Any) -> None:
        if kwargs.get("address") is not None:
            raise ValueError("the pick-and-lift task needs the simulated tabletop: no address")
        super().__init__(model, **kwargs)

    def _observation_spaces(self) -> dict[str, spaces.Space[Any]]:
        return {**super()._observation_spaces(), "cube_pose": spaces.Box(-2.0, 2.0, shape=(7,), dtype=np.float64)}

    def _observation(self) -> dict[str, np.ndarray]:
        pose = self._sim.objects[self.CUBE]
        return {**super()._observation(),
                "cube_pose": np.concatenate([pose[:3, 3], _quaternion(pose[:3, :3])])}

    def _lift(self, observation: dict[str, np.ndarray]) -> float:
        return float(observation["cube_pose"][2] - self._rest[self.CUBE][2, 3])

    def _judge(self, observation: dict[str, np.ndarray]) -> tuple[float, bool]:
        distance = float(np.linalg.norm(observation["ee_pose"][:3] - observation["cube_pose"][:3]))
        lift = self._lift(observation)
        return -distance + 10.0 * float(np.clip(lift, 0.0, self.LIFT)), lift >= self.LIFT

    def _info(self, observation: dict[str, np.ndarray]) -> dict[str, Any]:
        lift = self._lift(observation)
        return {**super()._info(observation), "lift": lift, "is_success": lift >= self.LIFT}


def _canonical(pose: np.ndarray) -> np.ndarray:
    """A pose (position, quaternion) with the quaternion's w >= 0."""
    return np.concatenate([pose[:3], pose[3:] if pose[6] >= 0 else -pose[3:]])


def _quaternion(rotation: np.ndarray) -> np.ndarray:
    """A rotation matrix's unit quaternion (x, y, z, w), w >= 0."""
    m = rotation
    w = np.sqrt(max(0.0, 1.0 + m[0, 0] + m[1, 1] + m[2, 2])) / 2
    x = np.copysign(np.sqrt(max(0.0, 1.0 + m[0, 0] - m[1, 1] - m[2, 2])) / 2, m[2, 1] - m[1, 2])
    y = np.copysign(np.sqrt(max(0.0, 1.0 - m[0, 0] + m[1, 1] - m[2, 2])) / 2, m[0, 2] - m[2, 0])
    z = np.copysign(np.sqrt(max(0.0, 1.0 - m[0, 0] - m[1, 1] + m[2, 2])) / 2, m[1, 0] - m[0, 1])
    return np.array([x, y, z, w])


# Simulated time runs on between steps while the policy thinks: episodes are not repeatable bit for bit.
gymnasium.register("korvex/Reach-v0", entry_point=ReachEnv, max_episode_steps=200, nondeterministic=True)
gymnasium.register("korvex/PickLift-v0", entry_point=PickLiftEnv, max_episode_steps=300, nondeterministic=True)
