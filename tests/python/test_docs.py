"""The examples the documentation shows are files under examples/, and each of them runs; the reference
shows every public member."""
import ast
import inspect
import os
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
                 "examples/pick_place.py",  # test_pick_place, on both arm models
                 "examples/gym_pick.py"}  # test_gym, on both arm models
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


def stub_members(stub):
    """Public classes of a stub with their public methods, properties and annotated attributes, and the
    parameters of their constructors."""
    classes = {}
    for cls in ast.parse(stub.read_text()).body:
        if isinstance(cls, ast.ClassDef) and not cls.name.startswith("_"):
            names = [node.name for node in cls.body if isinstance(node, ast.FunctionDef)]
            names += [node.target.id for node in cls.body if isinstance(node, ast.AnnAssign)]
            init = [node for node in cls.body if isinstance(node, ast.FunctionDef) and node.name == "__init__"]
            parameters = [a.arg for a in (init[0].args.args + init[0].args.kwonlyargs)[1:]] if init else []
            classes[cls.name] = ([n for n in names if not n.startswith("_")], parameters)
    return classes


def module_members(module):
    classes = {}
    for name in module.__all__:
        cls = getattr(module, name)
        if isinstance(cls, type) and cls.__module__ == module.__name__:
            parameters = [p for p in inspect.signature(cls).parameters]
            classes[name] = ([n for n in vars(cls) if not n.startswith("_")], parameters)
    return classes


def test_reference_shows_every_public_member_and_constructor(tmp_path):
    import korvex.gym
    import korvex.record
    import korvex.view

    site = tmp_path / "site"
    done = subprocess.run([sys.executable, "-m", "mkdocs", "build", "--strict", "--quiet", "-d", str(site)],
                          cwd=ROOT, capture_output=True, text=True, timeout=600,
                          env=dict(os.environ, NO_MKDOCS_2_WARNING="1"))
    assert done.returncode == 0, done.stderr
    pages = [("korvex", "korvex._korvex", stub_members(ROOT / "python/korvex/_korvex.pyi")),
             ("sim", "korvex._korvex_sim", stub_members(ROOT / "python/korvex/_korvex_sim.pyi")),
             *((m.__name__.split(".")[1], m.__name__, module_members(m)) for m in (korvex.record, korvex.view, korvex.gym))]
    for page, path, classes in pages:
        text = (site / "reference" / page / "index.html").read_text()
        shown = set(re.findall(r'id="([\w.]+)"', text))
        missing = [f"{path}.{cls}.{m}" for cls, (members, _) in classes.items()
                   for m in [""] + members if f"{path}.{cls}.{m}".rstrip(".") not in shown]
        assert not missing, (page, missing)
        for cls, (_, parameters) in classes.items():
            heading = text.index(f'id="{path}.{cls}"')
            signature = re.sub(r"<[^>]+>", "", text[heading:text.index("</code>", heading)])
            assert all(re.search(rf"\b{p}\b", signature) for p in parameters), (cls, parameters, signature)
    # Signatures are preformatted: without the wrap they would scroll out of sight.
    assert "reference.css" in (site / "reference" / "korvex" / "index.html").read_text()
    assert re.search(r"doc-signature[^{]*\{[^}]*white-space: pre-wrap", (site / "css" / "reference.css").read_text())
