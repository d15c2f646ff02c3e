"""The package's version is the project's: CMakeLists.txt beside this folder says it, once.

A source distribution carries it in PKG-INFO instead. The build writes it, with no library path
(a pip install finds the system's library), into tavik/_install.py, as the CMake install does.
"""

import os
import re

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version() -> str:
    cmake = os.path.join(HERE, os.pardir, "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read(), re.M)
        if found:
            return found.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info, encoding="utf-8") as f:
            found = re.search(r"^Version:\s*(\S+)", f.read(), re.M)
        if found:
            return found.group(1)
    raise RuntimeError("no project version: build from the source tree or an sdist")


VERSION = project_version()


class BuildPy(build_py):  # type: ignore[misc]
    def run(self) -> None:
        super().run()
        if not self.dry_run:
            target = os.path.join(self.build_lib, "tavik", "_install.py")
            with open(target, "w", encoding="utf-8") as f:
                f.write("# Written by the package build: the version; the library is the "
                        "system's.\n"
                        f"VERSION = {VERSION!r}\nLIBRARY = None\n")


setup(version=VERSION, cmdclass={"build_py": BuildPy})
