"""Builds the `zudizid` extension module with the project's CMake (Ninja,
ccache) for `pip install .`.

The CMake build directory is $ZUDIZID_BUILD_DIR, else build/ in the source
tree: an existing release build is reused (configured again for the running
interpreter, built again only where sources changed). Compiled objects come from the shared
compiler cache when it holds them.
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    text = open(os.path.join(ROOT, "src", "python", "module.cc"), encoding="utf-8").read()
    return re.search(r'kVersion = "([^"]+)"', text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.environ.get("ZUDIZID_BUILD_DIR") or os.path.join(ROOT, "build"))
        env = dict(os.environ)
        env.setdefault("CCACHE_BASEDIR", ROOT)
        env.setdefault("CCACHE_NOHASHDIR", "1")
        env.setdefault("CCACHE_SLOPPINESS", "pch_defines,time_macros,include_file_mtime,include_file_ctime")
        # Configured each time for this interpreter: a tree configured earlier
        # may name one that is gone (a removed virtual environment), and
        # CMake runs itself again whenever the source list changes.
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True, env=env)
        jobs = os.environ.get("ZUDIZID_BUILD_JOBS") or str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", build_dir, "--target", "zudizid", "-j", jobs], check=True, env=env)
        built = os.path.join(build_dir, "src", "python")
        module = next(f for f in os.listdir(built) if f.startswith("zudizid.") and f.endswith(".so"))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, module), target)
        for extra in ("zudizid.pyi", "py.typed"):
            shutil.copyfile(os.path.join(ROOT, "src", "python", extra),
                            os.path.join(os.path.dirname(target), extra))


setup(
    version=version(),
    ext_modules=[Extension("zudizid", sources=[])],
    packages=[],  # the module is the extension alone: no Python package to discover in the tree
    py_modules=[],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    # setuptools' own staging stays out of the CMake build tree
    options={"build": {"build_base": os.path.join(ROOT, "build-setuptools")}},
)
