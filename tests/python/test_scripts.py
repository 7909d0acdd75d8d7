"""The shell scripts, run with a stand-in interpreter that logs what it is asked to do: what they
install and where they write."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STAND_IN = """#!/usr/bin/env bash
echo "$*" >> "$CALLS"
case "$1" in
  -c) [ "$IMPORTS" = present ] ;;
  *) exit 0 ;;
esac
"""


def run(script, tmp_path, imports, *args):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in [("python", STAND_IN), ("cc", STAND_IN), ("dpkg-query", "#!/bin/sh\necho 'install ok installed'\n")]:
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    calls = tmp_path / "calls"
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", PYTHON=str(bin_dir / "python"),
               CALLS=str(calls), IMPORTS=imports)
    done = subprocess.run(["bash", str(ROOT / "scripts" / script), *args], env=env, capture_output=True, text=True,
                          timeout=60, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return calls.read_text().splitlines()


def test_wheel_installs_only_build_tools_and_links_for_an_older_glibc(tmp_path):
    calls = run("wheel", tmp_path, "missing", str(tmp_path / "dist"))
    installed = " ".join(c for c in calls if c.startswith("-m pip install"))
    for tool in ("scikit-build-core", "pybind11", "auditwheel"):
        assert tool in installed
    for tooling in ("pytest", "mypy", "pin", "mkdocs", "matplotlib", "viser"):
        assert tooling not in installed.split(), installed
    assert any(c.startswith("-m auditwheel repair") for c in calls)
    (wheel,) = [c for c in calls if c.startswith("-m pip wheel .")]
    # Nothing in the wheel may ask for a newer glibc than the pthread functions do: no static libgcc (its
    # unwinder wants 2.35), and a stand-in for the C++ runtime's one 2.36 function.
    assert "-static-libstdc++" in wheel and "-static-libgcc" not in wheel and "glibc_compat.o" in wheel, wheel


@pytest.mark.skipif(not list((ROOT / "build" / "python").glob("_korvex_sim*.so")), reason="needs build/")
@pytest.mark.parametrize("imports", ["present", "missing"])  # installed korvex, or the extensions in build/
def test_demo_writes_to_build_demo(imports, tmp_path):
    calls = run("demo", tmp_path, imports)
    assert calls[-1] == "examples/demo.py --out build/demo", calls
