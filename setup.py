"""The wheel of the Python package quarnel_dat, for pip: CMake configures the
project with only the library and the module (the tests, benchmarks and
programs off), builds the module for the interpreter that runs pip, and the
package it lays out in <build>/python/quarnel_dat goes into the wheel. The
version is the project's, from CMakeLists.txt."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# Everything the build writes stays in one folder under build/, which git
# ignores, apart from the CMake build directories of the presets.
WORK = Path("build") / "pip"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(quarnel_dat VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / WORK / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DQUARNEL_BUILD_PYTHON=ON", "-DQUARNEL_REQUIRE_PYTHON=ON",
            "-DQUARNEL_BUILD_TESTS=OFF", "-DQUARNEL_BUILD_BENCHMARKS=OFF",
            "-DQUARNEL_BUILD_PARITY=OFF", "-DQUARNEL_BUILD_CLI=OFF", "-DQUARNEL_INSTALL=OFF",
        ]
        if shutil.which("ninja") and "CMAKE_GENERATOR" not in os.environ:
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "quarnel_dat_python"],
                       check=True)
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for file in (build_dir / "python" / "quarnel_dat").iterdir():
            shutil.copy2(file, target / file.name)


(ROOT / WORK).mkdir(parents=True, exist_ok=True)
setup(
    version=project_version(),
    packages=["quarnel_dat"],
    package_dir={"": "crates/quarnel-dat-python/python"},
    package_data={"quarnel_dat": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("quarnel_dat._quarnel_dat", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": str(WORK)}, "egg_info": {"egg_base": str(WORK)}},
    zip_safe=False,
)
