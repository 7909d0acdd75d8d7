"""The examples the documentation shows are files under examples/, and each of them runs."""
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").rglob("*.md"))
INCLUDE = re.compile(r'^--8<-- "(examples/[^"]+\.py)"$', re.M)
SHOWN = sorted({name for page in PAGES for name in INCLUDE.findall(page.read_text())})
RUN_ELSEWHERE = {"examples/joint_move.py", "examples/cartesian_move.py", "examples/follow_circle.py",  # test_targets
                 "examples/record_and_plot.py",  # test_plot
                 "examples/view.py",  # test_view: serves for a bounded time on a free port
                 "examples/pick_place.py"}  # test_pick_place, on both arm models
# What the pages say these examples show.
SHOWS = {"examples/errors.py": ['current mode ("Other")', "after recovery: idle"],
         "examples/fault_injection.py": ["contact: [1. 0. 0. 0. 0. 0.] collision: [0. 0. 0. 0. 0. 0.]"]}


def test_the_site_shows_python_only_from_examples():
    blocks = [(page.name, block) for page in PAGES
              for block in re.findall(r"^```python\n(.*?)^```", page.read_text(), re.M | re.S)]
    assert blocks and all(INCLUDE.fullmatch(block.strip()) for _, block in blocks), blocks
    assert len(SHOWN) >= 10 and RUN_ELSEWHERE <= set(SHOWN)


@pytest.mark.parametrize("example", sorted(set(SHOWN) - RUN_ELSEWHERE))
def test_shown_example_runs(example, tmp_path):
    extra = ["--out", str(tmp_path / "motion")] if example.endswith("record_states.py") else []
    result = subprocess.run([sys.executable, str(ROOT / example), *extra], capture_output=True, text=True,
                            timeout=120, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip()
    for text in SHOWS.get(example, []):
        assert text in result.stdout, result.stdout
