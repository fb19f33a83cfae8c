"""mypy and pyright read the package as `pip install .` lays it out (the stub
as `zudizid/__init__.pyi` beside `py.typed`) and report exactly the two
deliberate errors of typing_sample.py, which otherwise runs. mypy comes from
Debian, pyright from the repo's node_modules (scripts/install-deps); a
checker that is not installed is skipped, saying so."""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

import zudizid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(HERE, "typing_sample.py")
PYRIGHT = os.path.join(ROOT, "node_modules", ".bin", "pyright")


def wrong_lines():
    with open(SAMPLE, encoding="utf-8") as f:
        return {i for i, line in enumerate(f, 1) if "# wrong:" in line}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A directory holding the package as the wheel has it, and the sample."""
    spec = importlib.util.spec_from_file_location("wheel_backend", os.path.join(ROOT, "scripts", "wheel_backend.py"))
    backend = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(backend)
    where = tmp_path_factory.mktemp("site")
    backend.stage_package(zudizid.__file__, str(where))
    shutil.copy(SAMPLE, where / "sample.py")
    return where


def test_the_sample_runs_with_the_package(installed):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "sample.py"], cwd=installed, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[0] == "Person_name"


def test_mypy_reports_the_two_errors(installed):
    if shutil.which("mypy") is None:
        pytest.skip("mypy is not installed (Debian package mypy; scripts/install-deps installs it)")
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, "--no-error-summary",
                           "sample.py"], cwd=installed, capture_output=True, text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert {int(re.match(r"sample\.py:(\d+):", line).group(1)) for line in errors} == wrong_lines(), done.stdout
    assert len(errors) == 2, done.stdout


def test_pyright_reports_the_two_errors(installed):
    if not os.path.exists(PYRIGHT):
        pytest.skip("pyright is not installed (npm pyright, into node_modules by scripts/install-deps)")
    done = subprocess.run([PYRIGHT, "--outputjson", "sample.py"], cwd=installed, capture_output=True, text=True,
                          timeout=300)
    report = json.loads(done.stdout)
    errors = [d for d in report["generalDiagnostics"] if d["severity"] == "error"]
    assert {d["range"]["start"]["line"] + 1 for d in errors} == wrong_lines(), errors
    assert len(errors) == 2, errors
