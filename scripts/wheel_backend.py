"""The build backend behind `pip install .`: the standard library only, so it
works in a fresh virtual environment with no package index.

    pip install .                        # builds and installs the wheel
    pip install -v .                     # the same, with CMake's and Ninja's full output

`build_wheel` configures and builds the `zudizid` target with CMake and Ninja
in a build directory outside the source tree (a new temporary directory,
removed afterwards; $ZUDIZID_BUILD_DIR names a directory to use and keep
instead), strips the module and packs this wheel:

    zudizid/__init__.py      imports the extension and re-exports its names
    zudizid/__init__.pyi     the type stub (src/python/zudizid.pyi)
    zudizid/py.typed         marks the package as typed (PEP 561)
    zudizid/zudizid.<abi>.so the extension module
    zudizid-<v>.dist-info/   METADATA, WHEEL, top_level.txt, RECORD

RECORD lists every file, so `pip uninstall zudizid` removes them all.
Compiled objects come from the compiler cache (ccache) when it holds them;
$ZUDIZID_BUILD_JOBS caps the parallel compile jobs (default: every core).

Progress goes to stderr line by line (pip shows it with -v) and, when the
install runs on a terminal, as one updated status line on that terminal,
which pip does not capture.
"""
import base64
import csv
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import time
import tomllib
import zipfile

# Python caches this module's bytecode beside it on import; remove it so that
# a build leaves nothing in the source tree.
sys.dont_write_bytecode = True
if __spec__ is not None and __spec__.cached and os.path.exists(__spec__.cached):
    try:
        os.remove(__spec__.cached)
        os.rmdir(os.path.dirname(__spec__.cached))
    except OSError:
        pass  # shared with other cached files, or already gone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zudizid"

INIT_PY = '''"""ZudizID: an embedded, transactional property-graph database."""
from .zudizid import *  # noqa: F401,F403 (the extension's classes)
from .zudizid import __all__, __doc__, __version__  # noqa: F401

del zudizid  # the extension stays reachable through sys.modules only
'''


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _version():
    with open(os.path.join(ROOT, "src", "python", "module.cc"), encoding="utf-8") as f:
        return re.search(r'kVersion = "([^"]+)"', f.read()).group(1)


def _dist_info_name():
    return f"{PACKAGE}-{_version()}.dist-info"


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = re.sub(r"[^A-Za-z0-9_]", "_", sysconfig.get_platform())
    return f"{interpreter}-{interpreter}-{platform}"


def _metadata():
    project = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {_version()}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    if "license" in project:
        lines.append(f"License: {project['license']['text']}")
    lines.append("Description-Content-Type: text/markdown")
    with open(os.path.join(ROOT, project.get("readme", "README.md")), encoding="utf-8") as f:
        readme = f.read()
    return "\n".join(lines) + "\n\n" + readme


def _dist_info_files():
    wheel = (f"Wheel-Version: 1.0\nGenerator: {PACKAGE} wheel_backend\n"
             f"Root-Is-Purelib: false\nTag: {_tag()}\n")
    return {"METADATA": _metadata(), "WHEEL": wheel, "top_level.txt": PACKAGE + "\n"}


class _Progress:
    """Build output to stderr, and a one-line status on the terminal if any."""

    def __init__(self):
        self.started = time.monotonic()
        try:
            self.tty = open("/dev/tty", "w", encoding="utf-8")
        except OSError:
            self.tty = None

    def line(self, text):
        print(text, file=sys.stderr, flush=True)

    def status(self, text):
        if self.tty:
            elapsed = int(time.monotonic() - self.started)
            self.tty.write(f"\r\x1b[K{PACKAGE}: {text} ({elapsed // 60}:{elapsed % 60:02d})")
            self.tty.flush()

    def close(self):
        if self.tty:
            self.tty.write("\r\x1b[K")
            self.tty.close()
            self.tty = None


def _run(command, env, progress, label):
    """Run a build step, passing its output on; raise with the tail on failure."""
    progress.line("+ " + " ".join(command))
    progress.status(label)
    tail = []
    # A group of its own, so that a stopped install stops the compilers too.
    with subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", bufsize=1, start_new_session=True) as proc:
        try:
            for raw in proc.stdout:
                text = raw.rstrip("\n")
                progress.line(text)
                tail = (tail + [text])[-40:]
                step = re.match(r"\[(\d+)/(\d+)\]", text)
                if step:
                    progress.status(f"{label} [{step.group(1)}/{step.group(2)}]")
        except BaseException:
            os.killpg(proc.pid, signal.SIGTERM)
            raise
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed with exit status {proc.returncode}:\n" + "\n".join(tail))


def _build_module(build_dir, progress):
    """Configure and build the extension in `build_dir`; the path of the built module."""
    env = dict(os.environ)
    # Paths under the source tree reach the compiler cache relative to the
    # build directory, so a build directory at the same depth shares entries.
    env.setdefault("CCACHE_BASEDIR", ROOT)
    env.setdefault("CCACHE_NOHASHDIR", "1")
    env.setdefault("CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime")
    for tool in ("cmake", "ninja"):
        if shutil.which(tool) is None:
            raise RuntimeError(f"building {PACKAGE} needs `{tool}`: run scripts/install-deps first")
    # Configured each time for this interpreter: a directory configured
    # earlier may name one that is gone (a removed virtual environment).
    _run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", f"-DPython3_EXECUTABLE={sys.executable}"],
         env, progress, "configuring")
    jobs = os.environ.get("ZUDIZID_BUILD_JOBS") or str(os.cpu_count() or 2)
    _run(["cmake", "--build", build_dir, "--target", "zudizid", "-j", jobs], env, progress, "compiling")
    built = os.path.join(build_dir, "src", "python")
    modules = [f for f in os.listdir(built) if f.startswith(PACKAGE + ".") and f.endswith(".so")]
    if len(modules) != 1:
        raise RuntimeError(f"expected one built module in {built}, found {modules}")
    return os.path.join(built, modules[0])


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return [path, f"sha256={digest}", str(len(data))]


def stage_package(module_path, directory):
    """Lay out the `zudizid` package as the wheel installs it, with the module
    at `module_path` copied in; returns {path in the package's parent: bytes}."""
    with open(os.path.join(ROOT, "src", "python", "zudizid.pyi"), "rb") as f:
        stub = f.read()
    with open(module_path, "rb") as f:
        module = f.read()
    files = {
        f"{PACKAGE}/__init__.py": INIT_PY.encode(),
        f"{PACKAGE}/__init__.pyi": stub,
        f"{PACKAGE}/py.typed": b"",
        f"{PACKAGE}/{os.path.basename(module_path)}": module,
    }
    if directory is not None:
        for name, data in files.items():
            path = os.path.join(directory, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return files


# ---------------------------------------------------------------- PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = os.path.join(metadata_directory, _dist_info_name())
    os.makedirs(dist_info, exist_ok=True)
    for name, text in _dist_info_files().items():
        with open(os.path.join(dist_info, name), "w", encoding="utf-8") as f:
            f.write(text)
    return _dist_info_name()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    # A stopped install (SIGTERM) unwinds like Ctrl-C: the build stops and its directory goes.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    progress = _Progress()
    kept = os.environ.get("ZUDIZID_BUILD_DIR")
    build_dir = os.path.abspath(kept) if kept else tempfile.mkdtemp(prefix=f"{PACKAGE}-build-")
    try:
        progress.line(f"building {PACKAGE} in {build_dir}")
        module_path = _build_module(build_dir, progress)
        progress.status("stripping")
        staging = os.path.join(build_dir, "wheel-staging")
        os.makedirs(staging, exist_ok=True)
        stripped = os.path.join(staging, os.path.basename(module_path))
        shutil.copyfile(module_path, stripped)
        subprocess.run(["strip", "--strip-unneeded", stripped], check=True)
        files = stage_package(stripped, None)
        dist_info = _dist_info_name()
        for name, text in _dist_info_files().items():
            files[f"{dist_info}/{name}"] = text.encode("utf-8")
        wheel_name = f"{PACKAGE}-{_version()}-{_tag()}.whl"
        record = io.StringIO()
        writer = csv.writer(record, lineterminator="\n")
        with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as whl:
            for name, data in files.items():
                info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
                info.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                whl.writestr(info, data)
                writer.writerow(_record_line(name, data))
            writer.writerow([f"{dist_info}/RECORD", "", ""])
            whl.writestr(f"{dist_info}/RECORD", record.getvalue())
        size = len(files[f"{PACKAGE}/{os.path.basename(module_path)}"])
        progress.line(f"built {wheel_name} (module {size / 1e6:.1f} MB, stripped)")
        return wheel_name
    finally:
        progress.close()
        if not kept:
            shutil.rmtree(build_dir, ignore_errors=True)


def build_sdist(sdist_directory, config_settings=None):
    """The tracked source files (or, outside git, every file but build trees
    and node_modules) with PKG-INFO, as <name>-<version>.tar.gz."""
    base = f"{PACKAGE}-{_version()}"
    try:
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True, capture_output=True).stdout
        names = [n for n in listed.decode().split("\0") if n and os.path.isfile(os.path.join(ROOT, n))]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for top, dirs, found in os.walk(ROOT):
            rel = os.path.relpath(top, ROOT)
            dirs[:] = [d for d in dirs if not (rel == "." and (d.startswith("build") or d in (".git", "node_modules")))
                       and d != "__pycache__"]
            names += [os.path.normpath(os.path.join(rel, f)) for f in found]
    sdist = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, sdist), "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(names):
            tar.add(os.path.join(ROOT, name), arcname=f"{base}/{name}", recursive=False)
        pkg_info = _metadata().encode("utf-8")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        info.size = len(pkg_info)
        tar.addfile(info, io.BytesIO(pkg_info))
    return sdist
