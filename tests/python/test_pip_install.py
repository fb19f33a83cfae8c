"""The README's install command, as a newcomer runs it: `pip install .` in a
fresh virtual environment (no system site packages, no package index), on a
terminal. The build shows its progress there, runs outside the source tree,
and installs the `zudizid` package: a stripped module, its stub and
`py.typed` inside the package, which mypy then finds. `pip uninstall` takes
away every file the install added."""
import fcntl
import os
import select
import shutil
import subprocess
import sys
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The build directory this test names (the backend's default is a temporary
# one): beside the release build, so that the compiler cache's entries,
# keyed by paths relative to the build directory, serve this build too.
BUILD_DIR = os.path.join(ROOT, "build-pip-test")


def source_tree_state():
    """Changed, new and ignored entries of the source tree, a new directory as one entry."""
    out = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--ignored"],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    return {line for line in out if "build-pip-test/" not in line and "__pycache__/" not in line}


def run_on_terminal(command, env, cwd, timeout):
    """Run `command` with a pseudo-terminal as its controlling terminal and
    standard streams; return (exit status, everything it printed)."""
    master, slave = os.openpty()
    proc = subprocess.Popen(command, env=env, cwd=cwd, stdin=slave, stdout=slave, stderr=slave,
                            start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    chunks, deadline = [], time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1.0)
            if ready:
                try:
                    data = os.read(master, 65536)
                except OSError:  # the terminal's last user is gone
                    break
                if not data:
                    break
                chunks.append(data)
            elif proc.poll() is not None:
                break
        else:
            proc.kill()
    finally:
        os.close(master)
    return proc.wait(), b"".join(chunks).decode("utf-8", "replace")


def files_under(directory):
    return {os.path.relpath(os.path.join(top, f), directory) for top, _, found in os.walk(directory) for f in found}


def test_readme_install_command_in_a_fresh_venv(tmp_path):
    readme = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read()
    assert "\n    pip install .\n" in readme
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    site = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    site_before = files_under(site)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    env.update(PATH=str(venv / "bin") + os.pathsep + env["PATH"], PIP_NO_INDEX="1",
               PIP_DISABLE_PIP_VERSION_CHECK="1", ZUDIZID_BUILD_DIR=BUILD_DIR, ZUDIZID_BUILD_JOBS="2")
    tree_before = source_tree_state()

    status, shown = run_on_terminal(["pip", "install", "."], env, ROOT, timeout=1800)
    assert status == 0, shown[-4000:]
    assert "zudizid: compiling [" in shown, shown[-2000:]  # the build's progress, on the terminal
    assert source_tree_state() == tree_before  # no build/, no egg-info, nothing written beside the sources

    package = os.path.join(site, "zudizid")
    installed = files_under(site) - site_before
    module = next(f for f in installed if f.startswith("zudizid/zudizid.") and f.endswith(".so"))
    assert {f for f in installed if f.startswith("zudizid/") and "__pycache__" not in f} == {
        "zudizid/__init__.py", "zudizid/__init__.pyi", "zudizid/py.typed", module}
    assert not os.path.exists(os.path.join(site, "py.typed"))
    sections = subprocess.run(["readelf", "-S", "--wide", os.path.join(site, module)],
                              capture_output=True, text=True, check=True).stdout
    assert ".debug_info" not in sections and ".symtab" not in sections
    assert os.path.getsize(os.path.join(site, module)) < 40_000_000

    probe = ("import zudizid; g = zudizid.Graph.in_memory(); tx = g.begin_transaction();"
             "tx.add_node('P', {'n': 1}); tx.commit(); print(zudizid.__file__, g.node_count(), zudizid.__version__,"
             " sorted(zudizid.__all__) == sorted(n for n in dir(zudizid) if not n.startswith('_')) + ['__version__'])")
    out = subprocess.run([python, "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True, check=True)
    path, count, _, same_names = out.stdout.split()
    assert path == os.path.join(package, "__init__.py") and count == "1" and same_names == "True"

    if shutil.which("mypy"):
        (tmp_path / "use.py").write_text("import zudizid\nreveal_type(zudizid.Graph.in_memory().get_stats())\n")
        checked = subprocess.run(["mypy", "--python-executable", python, "--no-incremental", "--cache-dir",
                                  os.devnull, "use.py"], cwd=tmp_path, capture_output=True, text=True)
        assert 'Revealed type is "builtins.dict[builtins.str, builtins.str]"' in checked.stdout, checked.stdout

    subprocess.run(["pip", "uninstall", "-y", "zudizid"], env=env, cwd=tmp_path, check=True, capture_output=True)
    assert files_under(site) == site_before
