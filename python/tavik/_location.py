"""What the install of this copy of the package recorded: the project's version and the library
installed with it.

The CMake install and the package build (setup.py) both write ``_install.py`` beside this file;
in the source tree there is none, and the version comes from the project's CMakeLists.txt.
"""

import importlib
import os
import re
from types import ModuleType
from typing import Optional

_install: Optional[ModuleType]
try:
    _install = importlib.import_module(f"{__package__}._install")
except ImportError:  # the source tree
    _install = None


def _source_version() -> str:
    cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                         "CMakeLists.txt")
    try:
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"^project\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read(), re.M)
    except OSError:
        found = None
    return found.group(1) if found else "unknown"


def version() -> str:
    if _install is not None:
        return str(_install.VERSION)
    return _source_version()


def installed_library(package_dir: str) -> Optional[str]:
    """The library the install recorded, as a path, or None when it recorded none."""
    library: Optional[str] = getattr(_install, "LIBRARY", None)
    if library is None:
        return None
    return os.path.normpath(os.path.join(package_dir, library))
