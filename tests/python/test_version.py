import importlib.metadata
import re
from pathlib import Path

import _korvex
import korvex

PYPROJECT = Path(__file__).resolve().parents[2] / "pyproject.toml"


def declared_version():
    """The installed distribution's version when this korvex is the installed one, else pyproject's."""
    try:
        dist = importlib.metadata.distribution("korvex-arm")
        if Path(dist.locate_file("korvex/__init__.py")).resolve() == Path(korvex.__file__).resolve():
            return dist.version
    except importlib.metadata.PackageNotFoundError:
        pass
    return re.search(r'^version\s*=\s*"([^"]+)"', PYPROJECT.read_text(), re.M).group(1)


def test_one_version_everywhere():
    assert korvex.__version__ == _korvex.__version__ == declared_version()
