"""The Gymnasium environment on the simulated tabletop, in lockstep."""
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
pytest.importorskip("mujoco")
import korvex.gym  # noqa: E402
from gymnasium.utils.env_checker import check_env  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import gym_pick  # noqa: E402
from conftest import native_threads  # noqa: E402


def korvex_threads():
    native = set(native_threads())
    return {name for name in native | {t.name for t in threading.enumerate()} if name.startswith("korvex")}


@pytest.fixture
def reach():
    env = gymnasium.make("korvex/Reach-v0")
    yield env
    env.close()


def reach_policy(observation):
    """Moves the target straight to the goal, at most one action's bound per axis and step."""
    return np.r_[observation["goal"] - observation["ee_target"][:3], 0.0, 0.0, 0.0, korvex.gym.MAX_WIDTH]


@pytest.mark.parametrize("task", ["korvex/Reach-v0", "korvex/PickLift-v0"])
def test_check_env_passes(task):
    env = gymnasium.make(task)
    try:
        check_env(env.unwrapped)
    finally:
        env.close()


@pytest.mark.parametrize("model", ["zk2", "zk1"])
def test_the_scripted_pick_lifts_the_cube(model):
    with gymnasium.make("korvex/PickLift-v0", model=model) as env:
        for seed in (0, 1):
            info = gym_pick.episode(env, seed)
            assert info["is_success"] and "reason" not in info
            assert 0.1 <= info["lift"] < 0.15
            assert env.unwrapped._hand.is_grasped


@pytest.mark.parametrize("seed", [1, 2])
def test_a_scripted_reach_succeeds(reach, seed):
    observation, info = reach.reset(seed=seed)
    assert not info["is_success"] and info["distance"] > 0.05
    for _ in range(100):
        observation, reward, terminated, truncated, info = reach.step(reach_policy(observation))
        assert not truncated
        if terminated:
            break
    assert info["is_success"] and info["distance"] < 0.02
    assert reward == pytest.approx(-info["distance"])


def test_reset_draws_goal_and_cubes_from_the_seed(reach):
    sim = reach.unwrapped._sim
    draws = []
    for seed in (5, 6, 5):
        observation, _ = reach.reset(seed=seed)
        cubes = sim.objects
        draws.append((observation["goal"], {name: pose[:2, 3] for name, pose in cubes.items()}))
        assert np.linalg.norm(observation["ee_pose"][:3] - korvex.gym.HOME[:3]) < 0.005
        area = korvex.gym.CUBE_AREA
        for pose in cubes.values():
            assert np.all(pose[:2, 3] >= area[0] - 1e-6) and np.all(pose[:2, 3] <= area[1] + 1e-6)
            assert pose[2, 2] == pytest.approx(1.0, abs=1e-6)  # upright on the table
    (goal_5, cubes_5), (goal_6, _), (goal_5b, cubes_5b) = draws
    assert np.array_equal(goal_5, goal_5b) and not np.array_equal(goal_5, goal_6)
    for name in cubes_5:  # settling on the table moves them by micrometres
        assert np.allclose(cubes_5[name], cubes_5b[name], atol=1e-3)


def test_actions_are_clipped_to_the_workspace(reach):
    reach.reset(seed=0)
    for _ in range(40):  # far beyond the box's bottom and front
        observation, *_ = reach.step(np.r_[1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 1.0])
    low, high = korvex.gym.WORKSPACE
    target = observation["ee_target"][:3]
    assert target[0] == pytest.approx(high[0]) and target[2] == pytest.approx(low[2])


def test_a_reflex_truncates_and_reset_recovers(reach):
    observation, _ = reach.reset(seed=0)
    reach.unwrapped._sim.trigger_reflex(["cartesian_reflex"])
    _, _, _, truncated, info = reach.step(np.zeros(7))
    assert truncated and "cartesian_reflex" in info["reason"]
    reach.reset(seed=0)
    _, _, _, truncated, _ = reach.step(reach_policy(observation))
    assert not truncated


def test_close_leaves_no_korvex_threads():
    before = korvex_threads()
    env = gymnasium.make("korvex/Reach-v0")
    observation, _ = env.reset(seed=0)
    env.step(reach_policy(observation))
    assert korvex_threads() - before
    env.close()
    env.close()
    # A joined thread can still be listed for a moment, until the kernel has reaped it.
    deadline = time.monotonic() + 1.0
    while not korvex_threads() <= before and time.monotonic() < deadline:
        time.sleep(0.005)
    assert korvex_threads() <= before
