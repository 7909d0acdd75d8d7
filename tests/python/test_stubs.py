"""The type stubs describe the extension as it is: mypy's stubtest compares every public name, class
member and signature of `korvex/_korvex.pyi` with the imported module."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _korvex

pytest.importorskip("mypy.stubtest", reason="scripts/setup installs mypy")

STUB = Path(__file__).resolve().parents[2] / "python" / "korvex" / "_korvex.pyi"

# Classes that Python cannot instantiate keep the generic `object.__init__` at runtime; calling them
# raises TypeError, which a stub cannot say.
ALLOWLIST = """\
_korvex.Model.__init__
_korvex.RobotState.__init__
_korvex.GripperState.__init__
_korvex.JointTargets.__init__
_korvex.CartesianTargets.__init__
"""


def test_stub_matches_the_extension(tmp_path):
    # The stub sits in the package as korvex/_korvex.pyi; the extension is the top-level `_korvex`.
    shutil.copy(STUB, tmp_path / "_korvex.pyi")
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text(ALLOWLIST)
    extension_dir = str(Path(_korvex.__file__).parent)
    env = dict(os.environ, MYPYPATH=str(tmp_path),
               PYTHONPATH=os.pathsep.join([extension_dir, os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "_korvex", "--allowlist", str(allowlist)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
