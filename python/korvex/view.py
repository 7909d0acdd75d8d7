"""A live 3D view of the arm in the browser, served by viser::

    view = View(targets, robot.model(), gripper=hand)   # or View(robot), View(sim)
    print(view.url)                                      # open it in a browser
    ...
    view.close()

The arm is drawn from the model's frame poses: links as capsules between the joint origins, frames at the
joints, the flange and the end effector (the model has no meshes), the current target of a running target
control, a fading trail of the end effector and, given a gripper, its fingers at their opening. The scene
follows the source at `rate` Hz from a thread of its own; it reads only what its source already has (a
target control's latest state, a `Robot`'s `read_once`, a simulator in the same process) and never opens a
connection of its own to an arm.

Needs the extra ``view``: ``pip install 'korvex-arm[view]'``.
"""
from __future__ import annotations

import threading
from typing import Any

try:
    import viser
    import viser.transforms as vtf
except ImportError as e:  # pragma: no cover - depends on the installation
    raise ImportError("korvex.view needs viser: pip install 'korvex-arm[view]'") from e

import numpy as np

__all__ = ["FRAMES", "View", "capsule", "scene_shapes"]

#: The frames drawn, in the order of `Model.pose`'s frame names.
FRAMES = ("joint1", "joint2", "joint3", "joint4", "joint5", "joint6", "joint7", "flange", "ee")
LINK_RADIUS = 0.045  # m
LINK_COLOR = (235, 235, 240)
TRAIL_COLOR = np.array([30, 110, 230], np.uint8)
BACKGROUND = np.array([255, 255, 255], np.uint8)
FINGER = (0.018, 0.012, 0.05)  # m: across, along the opening, along the approach


def capsule(start: np.ndarray, end: np.ndarray, radius: float, segments: int = 16,
            rings: int = 4) -> tuple[np.ndarray, np.ndarray]:
    """Vertices `(V, 3)` and triangles `(F, 3)` of a capsule around the segment from `start` to `end`."""
    start, end = np.asarray(start, float), np.asarray(end, float)
    axis = end - start
    length = float(np.linalg.norm(axis))
    z = axis / length if length > 1e-9 else np.array([0.0, 0.0, 1.0])
    helper = np.array([1.0, 0.0, 0.0]) if abs(z[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    x = np.cross(helper, z)
    x /= np.linalg.norm(x)
    y = np.cross(z, x)
    # Latitude rings from the bottom pole to the top pole; the equator appears twice, once per end.
    polar = np.concatenate([np.linspace(0, np.pi / 2, rings + 1), np.linspace(np.pi / 2, np.pi, rings + 1)])
    offset = np.concatenate([np.zeros(rings + 1), np.full(rings + 1, length)])
    azimuth = np.linspace(0, 2 * np.pi, segments, endpoint=False)
    th, ph = np.meshgrid(polar, azimuth, indexing="ij")
    local = np.stack([radius * np.sin(th) * np.cos(ph), radius * np.sin(th) * np.sin(ph),
                      -radius * np.cos(th) + offset[:, None]], axis=-1).reshape(-1, 3)
    vertices = start + local @ np.stack([x, y, z])
    faces = []
    for a in range(len(polar) - 1):
        for j in range(segments):
            k = (j + 1) % segments
            p, q, r, s = a * segments + j, a * segments + k, (a + 1) * segments + j, (a + 1) * segments + k
            faces += [(p, q, s), (p, s, r)]
    return vertices.astype(np.float32), np.array(faces, np.uint32)


def scene_shapes(mjcf: str, objects: Any) -> list[dict[str, Any]]:
    """The shapes a view draws of a MuJoCo scene: the geometries of the bodies named in `objects` and the
    fixed ones of the world, each a dict of `body` (an object's name, or None when fixed), `type` ("box",
    "sphere" or "plane"), `size` (half sizes, radius or half extents) [m], `pose` (4x4, in its body's
    frame) and `color` (0-255 RGB). Shapes other than spheres and planes become their bounding boxes."""
    import mujoco  # type: ignore[import-untyped]

    m = mujoco.MjModel.from_xml_string(mjcf)
    bodies = {m.body(name).id: name for name in objects}
    shapes = []
    for g in range(m.ngeom):
        body = int(m.geom_bodyid[g])
        if body != 0 and body not in bodies:
            continue
        kind = int(m.geom_type[g])
        pose = np.eye(4)
        pose[:3, 3] = m.geom_pos[g]
        rotation = np.zeros(9)
        mujoco.mju_quat2Mat(rotation, m.geom_quat[g])
        pose[:3, :3] = rotation.reshape(3, 3)
        if kind == mujoco.mjtGeom.mjGEOM_SPHERE:
            name, size = "sphere", m.geom_size[g][:1].copy()
        elif kind == mujoco.mjtGeom.mjGEOM_PLANE:
            name, size = "plane", m.geom_size[g][:2].copy()
        elif kind == mujoco.mjtGeom.mjGEOM_BOX:
            name, size = "box", m.geom_size[g].copy()
        else:
            name, size = "box", m.geom_aabb[g][3:].copy()
            pose[:3, 3] += pose[:3, :3] @ m.geom_aabb[g][:3]
        rgba = m.mat_rgba[m.geom_matid[g]] if m.geom_matid[g] >= 0 else m.geom_rgba[g]
        if rgba[3] == 0:
            continue
        shapes.append({"body": bodies.get(body), "type": name, "size": size, "pose": pose,
                       "color": tuple(int(round(255 * c)) for c in rgba[:3])})
    return shapes


def _wxyz(pose: np.ndarray) -> np.ndarray:
    return vtf.SO3.from_matrix(pose[:3, :3]).wxyz


class View:
    """Serves the arm's scene on http://host:port (port 0: any free one; `url` tells which) and follows
    `source` at `rate` Hz once started (``with View(...) as view:`` or `start`).

    `source` is a running `JointTargets` or `CartesianTargets` (with `model`, the robot's `Model`), a
    `Robot` (its model is read once when `model` is not given; during a control its `read_once` takes
    no state from the control) or a
    `korvex.sim.ArmSimulator` in the same process. `gripper` is a `korvex.Gripper`, a `korvex.sim.GripperSimulator` or None. `trail` is how many
    seconds of the end effector's path stay on screen, fading. `scene` is a `korvex.sim.ArmSimulator` in a
    scene whose objects and fixed bodies are drawn too (a simulator source in a scene draws its own)."""

    def __init__(self, source: Any, model: Any = None, *, gripper: Any = None, scene: Any = None,
                 host: str = "127.0.0.1", port: int = 8080, rate: float = 30.0, trail: float = 3.0):
        if not (np.isfinite(rate) and 1 <= rate <= 240):
            raise ValueError(f"korvex: rate must be 1 to 240 Hz, got {rate}")
        self._source = source
        self._simulated = hasattr(source, "frame_poses")
        if model is None and not self._simulated:
            if not hasattr(source, "model"):
                raise ValueError("korvex: a view of a target control needs the robot's model: "
                                 "View(targets, robot.model())")
            model = source.model()
        self._model = model
        self._read: Any = getattr(source, "state", None) or getattr(source, "read_once", None)
        self._gripper = gripper
        if scene is None and self._simulated and getattr(source, "has_scene", False):
            scene = source
        self._scene = scene
        self._period = 1.0 / rate
        self._trail = np.zeros((max(2, int(round(trail * rate))), 3))
        self._trail_count = 0
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        self.error: BaseException | None = None
        self.updates = 0

        self.server = viser.ViserServer(host=host, port=port, label="korvex", verbose=False)
        scene = self.server.scene
        self.server.initial_camera.position = (1.3, -1.0, 0.9)
        self.server.initial_camera.look_at = (0.25, 0.0, 0.35)
        self.server.initial_camera.up = (0.0, 0.0, 1.0)
        self.ground = scene.add_grid("/ground", width=2.0, height=2.0, cell_size=0.1, section_size=0.5)
        self.base = scene.add_frame("/base", axes_length=0.15, axes_radius=0.006)
        self.frames: dict[str, Any] = {}
        for name in FRAMES:
            big = name in ("flange", "ee")
            self.frames[name] = scene.add_frame(f"/arm/{name}", axes_length=0.1 if big else 0.07,
                                                axes_radius=0.006 if big else 0.004)
        self.target = scene.add_frame("/target", axes_length=0.1, axes_radius=0.005, origin_radius=0.015,
                                      origin_color=(230, 40, 40), visible=False)
        self.trail = scene.add_line_segments("/trail", points=np.zeros((1, 2, 3), np.float32),
                                             colors=np.zeros((1, 2, 3), np.uint8), thickness=3.0,
                                             thickness_units="screen", visible=False)
        self.fingers = [scene.add_box(f"/arm/ee/finger{i}", color=(60, 60, 70), dimensions=FINGER,
                                      visible=gripper is not None) for i in (0, 1)]
        #: The scene's objects by name, each a frame holding its shapes.
        self.objects: dict[str, Any] = {}
        #: The drawn shapes, as `scene_shapes` describes them, each with its scene node under "handle".
        self.shapes: list[dict[str, Any]] = []
        if self._scene is not None:
            self._add_scene(self._scene)
        self.status = self.server.gui.add_markdown("waiting for the first state")
        self._links = False
        try:
            self.update()
        except BaseException:
            self.server.stop()
            raise

    @property
    def url(self) -> str:
        """Where the view is served, ``http://host:port``."""
        return f"http://{self.server.get_host()}:{self.server.get_port()}"

    def _frame_poses(self) -> tuple[np.ndarray, Any]:
        """Poses of `FRAMES` `(9, 4, 4)` and the state (None for a simulator)."""
        if self._simulated:
            return np.asarray(self._source.frame_poses())[: len(FRAMES)], None
        state = self._read()
        poses = np.stack([self._model.pose(f, state.q, state.F_T_EE, state.EE_T_K) for f in FRAMES])
        return poses, state

    def _target_pose(self, state: Any) -> np.ndarray | None:
        source = self._source
        if hasattr(source, "target_pose"):
            return np.asarray(source.target_pose())
        if hasattr(source, "target") and state is not None:
            return np.asarray(self._model.pose("ee", source.target(), state.F_T_EE, state.EE_T_K))
        return None

    def _opening(self) -> float:
        g = self._gripper
        if hasattr(g, "width"):
            return float(g.width)
        return float(g.read_once().width)

    def _add_scene(self, sim: Any) -> None:
        scene = self.server.scene
        objects = sim.objects
        for name in objects:
            self.objects[name] = scene.add_frame(f"/objects/{name}", show_axes=False)
        for k, shape in enumerate(scene_shapes(sim.mjcf(), objects)):
            parent = "/scene" if shape["body"] is None else f"/objects/{shape['body']}"
            path, pose, size, color = f"{parent}/shape{k}", shape["pose"], shape["size"], shape["color"]
            where = {"position": pose[:3, 3], "wxyz": _wxyz(pose)}
            handle: Any
            if shape["type"] == "plane":  # the floor: a grid where it lies instead of the one at the base
                self.ground.visible = False
                side = [2 * s if s > 0 else 2.0 for s in size]  # an infinite plane as 2 m square
                handle = scene.add_grid(path, width=side[0], height=side[1], cell_size=0.1, section_size=0.5,
                                        **where)
            elif shape["type"] == "sphere":
                handle = scene.add_icosphere(path, radius=float(size[0]), color=color, **where)
            else:
                handle = scene.add_box(path, color=color, dimensions=tuple(2 * size), **where)
            self.shapes.append({**shape, "handle": handle})

    def _add_links(self, poses: np.ndarray) -> None:
        # Each link hangs on the frame before it, so moving the frames moves the links: base -> joint1,
        # joint k -> joint k+1, joint7 -> flange. The segment is fixed in its parent's frame.
        parents = ["/base", *(f"/arm/{f}" for f in FRAMES[:7])]
        parent_poses = [np.eye(4), *poses[:7]]
        for k, (parent, pose) in enumerate(zip(parents, parent_poses)):
            end = np.linalg.solve(pose, np.append(poses[k][:3, 3], 1.0))[:3]
            vertices, faces = capsule(np.zeros(3), end, LINK_RADIUS)
            self.server.scene.add_mesh_simple(f"{parent}/link{k}", vertices, faces, color=LINK_COLOR)
        self._links = True

    def update(self) -> None:
        """Brings the scene to the source's present state (the view's thread calls it at `rate`)."""
        poses, state = self._frame_poses()
        target = self._target_pose(state)
        opening = self._opening() if self._gripper is not None else None
        objects = self._scene.objects if self._scene is not None else {}
        n = len(self._trail)
        self._trail[self._trail_count % n] = poses[-1][:3, 3]
        self._trail_count += 1
        with self.server.atomic():
            if not self._links:
                self._add_links(poses)
            for name, pose in zip(FRAMES, poses):
                frame = self.frames[name]
                frame.position = pose[:3, 3]
                frame.wxyz = _wxyz(pose)
            if target is not None:
                self.target.position = target[:3, 3]
                self.target.wxyz = _wxyz(target)
                self.target.visible = True
            for name, pose in objects.items():
                if name in self.objects:
                    self.objects[name].position = pose[:3, 3]
                    self.objects[name].wxyz = _wxyz(pose)
            if opening is not None:
                for sign, finger in zip((1, -1), self.fingers):
                    finger.position = (0.0, sign * (opening / 2 + FINGER[1] / 2), -FINGER[2] / 2)
            self._draw_trail()
            x, y, z = poses[-1][:3, 3]
            text = [f"**ee** ({x:.3f}, {y:.3f}, {z:.3f}) m"]
            if state is not None:
                text.append(f"**mode** {state.robot_mode}, **time** {state.time:.3f} s")
            if opening is not None:
                text.append(f"**gripper** {opening * 1000:.1f} mm")
            self.status.content = "  \n".join(text)
        self.updates += 1

    def _draw_trail(self) -> None:
        n = len(self._trail)
        count = min(self._trail_count, n)
        if count < 2:
            return
        order = (np.arange(count) + (self._trail_count - count)) % n
        points = self._trail[order]
        # Older segments fade towards the background.
        age = np.linspace(1.0, 0.0, count - 1)[:, None]
        colors = (age * BACKGROUND + (1 - age) * TRAIL_COLOR).astype(np.uint8)
        self.trail.points = np.stack([points[:-1], points[1:]], axis=1).astype(np.float32)
        self.trail.colors = np.repeat(colors[:, None, :], 2, axis=1)
        self.trail.visible = True

    def start(self) -> View:
        """Follows the source from a thread of its own until `close`."""
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="korvex-view", daemon=True)
            self._thread.start()
        return self

    def _run(self) -> None:
        while not self._stop.wait(self._period):
            try:
                self.update()
            except Exception as e:  # the source ended (a stopped target control): keep the last scene
                self.error = e
                self.status.content = f"stopped following: {e}"
                return

    def close(self, timeout: float = 5.0) -> None:
        """Stops following and serving."""
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout)
        self.server.stop()

    def __enter__(self) -> View:
        return self.start()

    def __exit__(self, *_: Any) -> None:
        self.close()
