"""The 21 functions of libTavikD exactly as the library exports them.

    from tavik import raw
    raw.OpenDevice(0)
    raw.WriteAllDigital(0x81)
    values = (ctypes.c_int32 * 8)()
    raw.ReadAll(values)
    raw.CloseDevice()

Each name is the library's own function with its argument and result types set, so ctypes
converts Python integers to signed 32-bit arguments (keeping the low 32 bits, as C would) and
the library itself never sees a wrong type. ``ReadDigitalChannel`` returns the library's
one-byte Boolean as ``True``/``False``. ``ReadAll`` takes an array of eight ``c_int32``
(ctypes refuses any other array, so the library can never write past it) and
``ReadAllAnalog`` two ``c_int32`` passed with ``ctypes.byref``; neither takes ``None``.

The library is loaded on first use, from the first of these places that has it:

1. the file named by the environment variable ``TAVIKD_LIBRARY`` (nothing else is tried then);
2. the library installed with this package, as its install recorded it (relative to the
   package, so that an install under any prefix finds its own library);
3. the directory of this package, then the directory that holds the package;
4. the library directories of the prefix the package is installed in (``PREFIX/lib``, with
   the multiarch directory, and ``PREFIX/lib64``), for a package installed by pip into the
   prefix the library was installed in;
5. the system's library search (``libTavikD.so.1`` / ``libTavikD.so``; ``TavikD.dll`` on Windows).

The library starts its I/O servers from the directory that holds the library file, so they must
be installed beside it (or in its ``tavikd`` subdirectory).
"""

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from typing import (TYPE_CHECKING, Any, Dict, Iterator, List, Optional, Sequence, Tuple, Type,
                    Union)

from . import _location

ENVIRONMENT_VARIABLE = "TAVIKD_LIBRARY"

_i32 = ctypes.c_int32

# Eight signed 32-bit integers: the array ReadAll fills.
ReadAllValues = ctypes.c_int32 * 8


class _Address:
    """An argument type for an address the library writes through: ctypes' own pointer check,
    except that None (a null address) is refused instead of crashing the interpreter."""

    def __init__(self, pointer_type: Any) -> None:
        self.pointer_type = pointer_type

    def __repr__(self) -> str:
        return f"<address of {self.pointer_type._type_.__name__}>"

    def from_param(self, value: Any) -> Any:
        if value is None:
            raise TypeError("the library writes here: an address is needed, not None")
        return self.pointer_type.from_param(value)


_i32_pointer = _Address(ctypes.POINTER(ctypes.c_int32))
_values_pointer = _Address(ctypes.POINTER(ReadAllValues))

# name: (ordinal, result type, argument types)
PROTOTYPES: Dict[str, Tuple[int, Optional[Type[Any]], Tuple[Any, ...]]] = {
    "SetCounterDebounceTime": (1, None, (_i32, _i32)),
    "ResetCounter": (2, None, (_i32,)),
    "ReadCounter": (3, _i32, (_i32,)),
    "ReadAll": (4, None, (_values_pointer,)),
    "ReadAllDigital": (5, _i32, ()),
    "ReadDigitalChannel": (6, ctypes.c_bool, (_i32,)),
    "SetAllDigital": (7, None, ()),
    "SetDigitalChannel": (8, None, (_i32,)),
    "ClearAllDigital": (9, None, ()),
    "ClearDigitalChannel": (10, None, (_i32,)),
    "WriteAllDigital": (11, None, (_i32,)),
    "SetAllAnalog": (12, None, ()),
    "SetAnalogChannel": (13, None, (_i32,)),
    "ClearAllAnalog": (14, None, ()),
    "ClearAnalogChannel": (15, None, (_i32,)),
    "OutputAllAnalog": (16, None, (_i32, _i32)),
    "OutputAnalogChannel": (17, None, (_i32, _i32)),
    "ReadAllAnalog": (18, None, (_i32_pointer, _i32_pointer)),
    "ReadAnalogChannel": (19, _i32, (_i32,)),
    "CloseDevice": (20, None, ()),
    "OpenDevice": (21, _i32, (_i32,)),
}

__all__ = ["ENVIRONMENT_VARIABLE", "PROTOTYPES", "ReadAllValues", "LibraryNotFoundError",
           "library", "load"] + list(PROTOTYPES)


class LibraryNotFoundError(OSError):
    """libTavikD could not be found or loaded."""


_load_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _is_windows() -> bool:
    return sys.platform == "win32"


def _open(path: str) -> ctypes.CDLL:
    # The 32-bit Windows library uses the stdcall convention, which WinDLL speaks; on other
    # platforms the two are the same.
    # use_errno: after OpenDevice gives -2, errno tells why (see tavik.board.ServerError).
    loader: Any = getattr(ctypes, "WinDLL") if _is_windows() else ctypes.CDLL
    library: ctypes.CDLL = loader(path, use_errno=True)
    return library


def _file_names() -> List[str]:
    if _is_windows():
        return ["TavikD.dll"]
    if sys.platform == "darwin":
        return ["libTavikD.dylib"]
    # The soname first: the linker name comes only with the development files.
    return ["libTavikD.so.1", "libTavikD.so"]


def _prefix_library_dirs(package_dir: str) -> List[str]:
    """The library directories of the prefix that holds the package: the parent of the nearest
    ``lib``-like directory above it (``PREFIX/lib/python3.11/site-packages/tavik``)."""
    directory = package_dir
    while True:
        parent = os.path.dirname(directory)
        if parent == directory:
            return []
        if os.path.basename(parent) in ("lib", "lib64", "lib32"):
            prefix = os.path.dirname(parent)
            break
        directory = parent
    multiarch = sysconfig.get_config_var("MULTIARCH")
    dirs = [os.path.join(prefix, "lib", multiarch)] if multiarch else []
    return dirs + [os.path.join(prefix, "lib"), os.path.join(prefix, "lib64"),
                   os.path.join(prefix, "bin")]


def _candidates() -> Iterator[str]:
    """Yields paths or names in the order the library is searched for."""
    package_dir = os.path.dirname(os.path.abspath(__file__))
    recorded = _location.installed_library(package_dir)
    if recorded is not None:
        yield recorded
    directories = [package_dir, os.path.dirname(package_dir)]
    directories += _prefix_library_dirs(package_dir)
    for directory in directories:
        for name in _file_names():
            path = os.path.join(directory, name)
            if os.path.isfile(path):
                yield path
    found = ctypes.util.find_library("TavikD")
    if found:
        yield found
    for name in _file_names():
        yield name


def _apply_prototypes(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (_ordinal, restype, argtypes) in PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = list(argtypes)
    return lib


def load(path: "Optional[str | os.PathLike[str]]" = None) -> ctypes.CDLL:
    """Loads libTavikD (from ``path`` if given) and returns it with every prototype set.

    Loading happens once per process; later calls return the library already loaded.
    """
    global _library
    with _load_lock:
        if _library is not None:
            return _library
        if path is None:
            path = os.environ.get(ENVIRONMENT_VARIABLE) or None
        tried: List[str] = []
        candidates: Sequence[str]
        if path is not None:
            candidates = [os.fspath(path)]
        else:
            candidates = list(dict.fromkeys(_candidates()))
        for candidate in candidates:
            try:
                lib = _open(candidate)
            except OSError as error:
                tried.append(f"{candidate}: {error}")
                continue
            try:
                _library = _apply_prototypes(lib)
            except AttributeError as error:
                tried.append(f"{candidate}: not the Tavik library ({error})")
                continue
            return _library
        where = (f"the file named by {ENVIRONMENT_VARIABLE}" if path is not None else
                 f"beside the tavik package, through {ENVIRONMENT_VARIABLE}, or on the system's "
                 "library path")
        raise LibraryNotFoundError(
            f"libTavikD could not be loaded from {where}; tried:\n  " + "\n  ".join(tried))


def library() -> ctypes.CDLL:
    """The loaded library (loading it on first use)."""
    return _library if _library is not None else load()


def __getattr__(name: str) -> Any:
    # The 21 functions are looked up here, so that importing the package never needs the
    # library and the first call loads it.
    if name in PROTOTYPES:
        return getattr(library(), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> List[str]:
    return sorted(list(globals()) + list(PROTOTYPES))


if TYPE_CHECKING:
    # The 21 functions as a type checker sees them; at run time __getattr__ hands out the
    # library's own, with these argument and result types set by PROTOTYPES.
    from ctypes import _CArgObject, _Pointer

    _Int32Ref = Union[_CArgObject, _Pointer[ctypes.c_int32]]

    def SetCounterDebounceTime(counter: int, time_ms: int, /) -> None: ...
    def ResetCounter(counter: int, /) -> None: ...
    def ReadCounter(counter: int, /) -> int: ...
    def ReadAll(values: Union["ctypes.Array[ctypes.c_int32]", _CArgObject], /) -> None: ...
    def ReadAllDigital() -> int: ...
    def ReadDigitalChannel(channel: int, /) -> bool: ...
    def SetAllDigital() -> None: ...
    def SetDigitalChannel(channel: int, /) -> None: ...
    def ClearAllDigital() -> None: ...
    def ClearDigitalChannel(channel: int, /) -> None: ...
    def WriteAllDigital(value: int, /) -> None: ...
    def SetAllAnalog() -> None: ...
    def SetAnalogChannel(channel: int, /) -> None: ...
    def ClearAllAnalog() -> None: ...
    def ClearAnalogChannel(channel: int, /) -> None: ...
    def OutputAllAnalog(level1: int, level2: int, /) -> None: ...
    def OutputAnalogChannel(channel: int, level: int, /) -> None: ...
    def ReadAllAnalog(value1: _Int32Ref, value2: _Int32Ref, /) -> None: ...
    def ReadAnalogChannel(channel: int, /) -> int: ...
    def CloseDevice() -> None: ...
    def OpenDevice(card: int, /) -> int: ...
