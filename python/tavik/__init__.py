"""Drive Tavik USB I/O boards from Python.

Two layers:

* :mod:`tavik.raw`: the 21 functions of libTavikD as they are (``raw.OpenDevice(0)``, ...).
* :class:`tavik.Board`: one card as a Python object::

      import tavik
      with tavik.Board(0) as board:
          board.digital_outputs = 0b10000001
          print(board.digital_inputs, board.analog_inputs, board.counters)

* :mod:`tavik.hub`: a client of tavik-hub, the service that keeps the cards open and shares
  them (``tavik.hub.Hub().set_digital(0, 3)``), with an iterator of its events. It needs no
  library.

The library is found through the environment variable ``TAVIKD_LIBRARY``, where the install put
it, beside this package, or on the system's library path (see :mod:`tavik.raw`).
"""

from . import _location, hub, raw
from .board import (Board, BoardNotFoundError, Inputs, OpenError, ServerError, TavikError)
from .raw import LibraryNotFoundError

# The project's version, one for the library, the tools and this package.
__version__: str = _location.version()

__all__ = ["raw", "hub", "Board", "Inputs", "TavikError", "OpenError", "BoardNotFoundError",
           "ServerError", "LibraryNotFoundError"]
