"""`pip install .` into a fresh virtual environment builds the module with
the project's CMake and installs it with its type stub; the installed module
imports and opens a database with no help from PYTHONPATH. No package index
is used."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_pip_install_into_a_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    # A build tree of its own inside the clone: compiled objects come from the
    # compiler cache the release build filled (paths relative to the clone),
    # and a second run only relinks what changed.
    env["ZUDIZID_BUILD_DIR"] = os.path.join(ROOT, "build-pip-test")
    env["ZUDIZID_BUILD_JOBS"] = "2"
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "-q", ROOT], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stdout + done.stderr
    probe = ("import os, zudizid; d = os.path.dirname(zudizid.__file__);"
             "g = zudizid.Graph.in_memory(); tx = g.begin_transaction(); tx.add_node('P', {'n': 1}); tx.commit();"
             "print(zudizid.__file__.startswith(os.environ['VIRTUAL_ENV']), g.node_count(),"
             " os.path.exists(os.path.join(d, 'zudizid.pyi')), os.path.exists(os.path.join(d, 'py.typed')))")
    env["VIRTUAL_ENV"] = str(venv)
    out = subprocess.run([python, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "1", "True", "True"]
