"""Scenes on MuJoCo's physics: the tabletop and user files, objects, contact in the states, the physical
gripper. Lockstep throughout; the arm reaches its poses through the arm's own Cartesian impedance."""
import numpy as np
import pytest

import korvex
import korvex.sim
from conftest import PATIENT, WAIT, connect, wait_until

mujoco = pytest.importorskip("mujoco")

CUBES = {"red_cube": 0.02, "green_cube": 0.025, "blue_cube": 0.015}  # half sizes [m]
STIFFNESS = 3000.0  # N/m, the arm's default Cartesian stiffness


@pytest.fixture(params=["zk2", "zk1"])
def tabletop(request):
    with korvex.sim.ArmSimulator(request.param, pacing="lockstep", scene="tabletop", **PATIENT) as s:
        yield s, connect(s.address)


@pytest.fixture
def zk2_tabletop():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep", scene="tabletop", **PATIENT) as s:
        yield s, connect(s.address)


def go(targets, xyz, tolerance=1e-3):
    """Moves the end effector to `xyz` (keeping its orientation) and waits until it is there."""
    goal = targets.target().copy()
    goal[:3] = xyz
    targets.move_to(goal)
    wait_until(lambda: np.linalg.norm(targets.state().O_T_EE[:3, 3] - xyz) < tolerance)


def test_scene_document_positions_and_objects(tabletop):
    sim, robot = tabletop
    m = mujoco.MjModel.from_xml_string(sim.mjcf())
    assert {m.camera(i).name for i in range(m.ncam)} >= {"scene", "hand"}
    qpos = sim.qpos()
    assert qpos.shape == (m.nq,)
    np.testing.assert_allclose(qpos[:7], robot.read_once().q, atol=1e-9)
    objects = sim.objects
    assert set(objects) == set(CUBES)
    for name, half in CUBES.items():  # resting on the table where the scene puts them
        assert objects[name][2, 3] == pytest.approx(half, abs=1e-4)
    pose = np.eye(4)
    pose[:3, 3] = 0.3, -0.3, 0.2
    sim.set_object_pose("red_cube", pose)
    # The physics runs on meanwhile: the cube may already have begun to fall straight down (0.05 m in
    # a 100 ms stall of this process), nothing else.
    placed = sim.objects["red_cube"]
    np.testing.assert_allclose(placed[:, :3], pose[:, :3], atol=1e-9)
    np.testing.assert_allclose(placed[:2, 3], pose[:2, 3], atol=1e-9)
    assert 0.15 < placed[2, 3] <= 0.2
    wait_until(lambda: sim.objects["red_cube"][2, 3] < 0.021)  # it falls back onto the table
    with pytest.raises(ValueError, match="no free body named table"):
        sim.set_object_pose("table", pose)
    with pytest.raises(ValueError, match="rigid transform"):
        sim.set_object_pose("red_cube", 2 * pose)


def test_user_scene_files_and_their_faults(tmp_path):
    scene = tmp_path / "bin.xml"
    scene.write_text('<mujoco><worldbody><body name="ball" pos="0.4 0.3 0.5"><freejoint/>'
                     '<geom type="sphere" size="0.03" mass="0.2"/></body></worldbody></mujoco>')
    sim = korvex.sim.ArmSimulator("zk2", scene=str(scene))
    assert list(sim.objects) == ["ball"]
    assert sim.has_scene and not korvex.sim.ArmSimulator("zk2").has_scene
    reserved = tmp_path / "reserved.xml"
    reserved.write_text('<mujoco><worldbody><body name="hand"/></worldbody></mujoco>')
    cases = [
        ("kitchen", 'korvex-sim: unknown scene "kitchen" (expected tabletop, empty or the path of an MJCF .xml file)'),
        (str(reserved), f'korvex-sim: scene "{reserved}" uses the name "hand", which the arm reserves'),
        ("missing.xml", 'korvex-sim: cannot read the scene file "missing.xml"'),
    ]
    for name, message in cases:
        with pytest.raises(ValueError) as e:
            korvex.sim.ArmSimulator("zk2", scene=name)
        assert str(e.value) == message
    with pytest.raises(RuntimeError, match="no scene"):
        korvex.sim.ArmSimulator("zk2").mjcf()


def test_pressing_on_the_table_settles_at_stiffness_times_depth(zk2_tabletop):
    sim, robot = zk2_tabletop
    robot.set_collision_behavior_simple([20] * 7, [100] * 7, [10] * 6, [100] * 6)
    with robot.cartesian_targets(backend="robot", max_deviation=0.6) as t:
        go(t, (0.35, -0.1, 0.01))
    depth = 0.01
    with robot.cartesian_targets(backend="robot", max_velocity=0.01) as t:
        goal = t.target().copy()
        goal[2] = -depth
        t.move_to(goal)
        forces = []

        def settled():
            forces.append(sim.contact_force[2])
            return len(forces) > 50 and abs(forces[-1] - forces[-50]) < 0.01 and forces[-1] > 1

        wait_until(settled)
        state = t.state()
        force = sim.contact_force
    # 29.94 N against 30 N when written: the contact gives way by 0.02 mm.
    assert force[2] == pytest.approx(STIFFNESS * depth, rel=0.15)
    assert state.O_F_ext_hat_K[2] == pytest.approx(force[2], rel=0.10)
    assert state.tau_ext_hat_filtered[1] < -5  # the table lifts the shoulder
    assert state.cartesian_contact[2] == 1 and state.cartesian_collision[2] == 0


def test_a_fast_move_into_the_table_ends_in_a_reflex_and_the_arm_recovers(zk2_tabletop):
    sim, robot = zk2_tabletop
    with pytest.raises(korvex.ControlException) as e:
        with robot.cartesian_targets(backend="robot", max_deviation=0.6, max_velocity=0.5) as t:
            goal = t.target().copy()
            goal[:3] = 0.35, -0.1, -0.05
            t.move_to(goal)
            wait_until(lambda: not t.running)
    assert "cartesian_reflex" in str(e.value)
    state = robot.read_once()
    assert state.robot_mode == "reflex" and "cartesian_reflex" in state.last_motion_errors
    # The brakes give way to the squeezed contact until it falls below the collision thresholds.
    wait_until(lambda: not robot.read_once().cartesian_collision.any())
    robot.automatic_error_recovery()
    with robot.cartesian_targets(backend="robot") as t:
        start = t.state().O_T_EE[:3, 3].copy()
        go(t, start + (0, 0, 0.1))


def test_a_grasped_cube_is_carried_without_slipping_and_weighs_on_the_arm(tabletop):
    sim, robot = tabletop
    with korvex.sim.GripperSimulator(port=0, arm=sim) as hand:
        gripper = korvex.Gripper(hand.address)
        with robot.cartesian_targets(backend="robot", max_deviation=0.6) as t:
            go(t, (0.5, 0.0, 0.1))
            free = t.state().tau_ext_hat_filtered.copy()
            go(t, (0.5, 0.0, 0.015))
            assert gripper.grasp(0.04, 0.1, 20.0, 0.005, 0.005)
            assert hand.is_grasped and gripper.read_once().width == pytest.approx(0.04, abs=1e-3)
            offset = sim.objects["red_cube"][:3, 3] - t.state().O_T_EE[:3, 3]
            go(t, (0.5, 0.0, 0.2))
            wait_until(lambda: np.abs(t.state().dq).max() < 1e-3)
            carried = sim.objects["red_cube"][:3, 3] - t.state().O_T_EE[:3, 3]
            held = t.state()
        np.testing.assert_allclose(carried, offset, atol=5e-4)  # it did not slip
        assert hand.is_grasped
        # 100 g hanging in the hand: about 1 N down, seen by the estimate and by the contacts.
        assert sim.contact_force[2] == pytest.approx(-0.981, rel=0.05)
        assert held.O_F_ext_hat_K[2] == pytest.approx(-0.981, rel=0.05)
        assert np.abs(held.tau_ext_hat_filtered - free).max() > 0.2
        # Declared, its weight is compensated and leaves the estimate.
        idle = robot.read_once()
        weight = 0.1 * 9.81
        assert idle.O_F_ext_hat_K[2] == pytest.approx(-weight, rel=0.2)
        O_T_F = idle.O_T_EE @ np.linalg.inv(idle.F_T_EE)
        F_x_Cload = (np.linalg.inv(O_T_F) @ np.append(sim.objects["red_cube"][:3, 3], 1))[:3]
        robot.set_load(0.1, F_x_Cload, np.eye(3) * 0.1 * 0.04**2 / 6)
        wait_until(lambda: robot.read_once().m_load > 0)  # states sent before it may still wait
        declared = robot.read_once()
        assert declared.m_load == pytest.approx(0.1) and declared.m_total == pytest.approx(0.83)
        assert abs(declared.O_F_ext_hat_K[2]) < 0.2 * weight
        assert gripper.move(0.08, 0.1)  # lets it go
        wait_until(lambda: sim.objects["red_cube"][2, 3] < 0.03)
        assert not hand.is_grasped


def test_grasping_nothing_fails():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep", scene="tabletop", **PATIENT) as sim, \
            korvex.sim.GripperSimulator(port=0, arm=sim) as hand:
        gripper = korvex.Gripper(hand.address)
        assert not gripper.grasp(0.04, 0.1, 20.0, 0.005, 0.005)
        assert gripper.read_once().width == pytest.approx(0.0, abs=1e-3) and not hand.is_grasped


def test_set_load_reaches_the_states_and_refuses_bad_values():
    with korvex.sim.ArmSimulator("zk2", pacing="lockstep", **PATIENT) as sim:
        robot = connect(sim.address)
        inertia = np.diag([1e-3, 2e-3, 3e-3])
        robot.set_load(0.5, [0.0, 0.01, 0.05], inertia)
        wait_until(lambda: robot.read_once().m_load > 0)
        state = robot.read_once()
        assert state.m_load == 0.5 and state.m_total == pytest.approx(0.73 + 0.5)
        np.testing.assert_allclose(state.F_x_Cload, [0.0, 0.01, 0.05], rtol=1e-6)
        np.testing.assert_allclose(state.I_load, inertia, rtol=1e-6)
        bad = [
            ((-0.1, [0, 0, 0], inertia), korvex.KorvexError, "mass must be finite and at least 0, got -0.1"),
            ((float("nan"), [0, 0, 0], inertia), korvex.KorvexError, "mass must be finite and at least 0, got NaN"),
            ((0.1, [0, 0, float("inf")], inertia), korvex.KorvexError,
             r"F_x_Cload must be finite, got \[0.0, 0.0, inf\]"),
            ((0.1, [0, 0, 0], np.full((3, 3), np.nan)), korvex.KorvexError, "load_inertia must be finite"),
            ((0.1, [0, 0], inertia), ValueError, "expected a sequence of length 3"),
            ((0.1, [0, 0, 0], np.zeros(9)), ValueError, r"load_inertia has shape \(3, 3\)"),
        ]
        for args, kind, message in bad:
            with pytest.raises(kind, match=message):
                robot.set_load(*args)
