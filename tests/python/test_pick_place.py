"""The pick-and-place example on both arm models, in lockstep: the cube is grasped, carried without slipping
and set down at its goal, and the hand camera sees it between the fingers."""
import sys
from pathlib import Path

import numpy as np
import pytest

import korvex
import korvex.sim
from conftest import PATIENT, connect

pytest.importorskip("mujoco")
pytest.importorskip("matplotlib")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
import pick_place  # noqa: E402

PNG = b"\x89PNG\r\n\x1a\n"


def red_share(image):
    """Share of the image's central half that shows the red cube."""
    h, w, _ = image.shape
    centre = image[h // 4: 3 * h // 4, w // 4: 3 * w // 4].astype(int)
    r, g, b = centre[..., 0], centre[..., 1], centre[..., 2]
    return float(np.mean((r > 60) & (r > 1.6 * g) & (r > 1.6 * b)))


@pytest.mark.parametrize("model", ["zk2", "zk1"])
def test_the_cube_is_placed_at_its_goal(model, tmp_path):
    with korvex.sim.ArmSimulator(model, pacing="lockstep", scene="tabletop", **PATIENT) as sim, \
            korvex.sim.GripperSimulator(port=0, arm=sim) as hand:
        result = pick_place.run(sim, connect(sim.address), korvex.Gripper(hand.address), hand, tmp_path)
    assert result["grasped"]
    assert result["slip"] < 1e-3  # m between grasping and arriving over the goal
    assert result["error"] < 0.01
    assert result["placed"][2] == pytest.approx(0.02, abs=1e-3)  # resting on the table, upright
    samples = result["samples"]
    carried = samples[:, 1] < 0.05  # the fingers closed on it
    assert carried.any() and np.abs(samples[carried, 2] - samples[carried, 3]).max() < 0.01  # it stayed in the hand
    above, holding, _ = result["images"]
    assert 0.05 < red_share(above) < 0.5 and red_share(holding) > 0.9
    for path in (result["plot"], result["camera"]):
        assert path.read_bytes().startswith(PNG)
