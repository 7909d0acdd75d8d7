"""The type stubs describe the extensions as they are: mypy's stubtest compares every public name, class
member and signature of `korvex/_korvex.pyi`, `_korvex_sim.pyi` and `_korvex_plan.pyi` with the imported modules, and
mypy checks the package (`korvex.sim` included) against them."""
import ast
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _korvex

pytest.importorskip("mypy.stubtest", reason="scripts/setup installs mypy")

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "korvex"
STUB = PACKAGE / "_korvex.pyi"
SIM_STUB = PACKAGE / "_korvex_sim.pyi"
PLAN_STUB = PACKAGE / "_korvex_plan.pyi"

# Classes that Python cannot instantiate keep the generic `object.__init__` at runtime; calling them
# raises TypeError, which a stub cannot say.
ALLOWLIST = """\
_korvex.Model.__init__
_korvex.RobotState.__init__
_korvex.GripperState.__init__
_korvex.JointTargets.__init__
_korvex.CartesianTargets.__init__
"""
SIM_ALLOWLIST = "_korvex_sim.MotionRecorder.__init__\n"


def stubtest(module, stub, tmp_path, allowlist=""):
    # The stubs sit in the package as korvex/<module>.pyi; the extensions are top-level modules.
    shutil.copy(stub, tmp_path / f"{module}.pyi")
    allowed = tmp_path / "allowlist.txt"
    allowed.write_text(allowlist)
    extension_dir = str(Path(_korvex.__file__).parent)
    env = dict(os.environ, MYPYPATH=str(tmp_path),
               PYTHONPATH=os.pathsep.join([extension_dir, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", module, "--allowlist", str(allowed)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300,
    )


@pytest.mark.parametrize("module, stub, allowlist", [("_korvex", STUB, ALLOWLIST), ("_korvex_sim", SIM_STUB, SIM_ALLOWLIST),
                                                     ("_korvex_plan", PLAN_STUB, "")])
def test_stub_matches_the_extension(module, stub, allowlist, tmp_path):
    result = stubtest(module, stub, tmp_path, allowlist)
    assert result.returncode == 0, result.stdout + result.stderr


def parameters(function):
    """Name, kind and default of every parameter of an `ast` function definition."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    out = [(a.arg, "positional", d and ast.literal_eval(d)) for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, "*", None))
    out += [(a.arg, "keyword", d and ast.literal_eval(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return out


def test_simulator_stub_signatures_match_the_runtime_ones():
    # pybind11 writes each method's signature as the first line of its docstring (stubtest cannot read
    # it there): names, kinds and defaults must be the stub's.
    import _korvex_sim

    stub = ast.parse(SIM_STUB.read_text())
    for cls in (c for c in stub.body if isinstance(c, ast.ClassDef) and not c.name.startswith("_")):
        runtime_cls = vars(getattr(_korvex_sim, cls.name))
        for method in (f for f in cls.body if isinstance(f, ast.FunctionDef) and not f.decorator_list):
            runtime = ast.parse(f"def {runtime_cls[method.name].__doc__.splitlines()[0]}: ...").body[0]
            assert parameters(runtime) == parameters(method), f"{cls.name}.{method.name}"


def test_package_type_checks_against_the_stubs(tmp_path):
    for stub in (STUB, SIM_STUB, PLAN_STUB):  # what `import _korvex`, `_korvex_sim`, `_korvex_plan` find
        shutil.copy(stub, tmp_path / stub.name)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, str(PACKAGE)],
        cwd=tmp_path, env=dict(os.environ, MYPYPATH=str(tmp_path)), capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
