"""A Pythonic view of one board: ``with tavik.Board(0) as board: board.digital_outputs = 0x81``.

One current card per process
----------------------------
libTavikD acts on one current card per process: ``OpenDevice`` makes a card current and every
other function acts on it, and ``CloseDevice`` stops every I/O server the process started.
Board objects share that state, and this module keeps it straight for them:

* Each Board makes its card current again before it acts, when another Board acted in between.
  That costs one extra probe of the board (one command exchange) per switch, so alternating
  between two cards is slower than staying on one.
* Closing a Board stops the I/O servers only when it was the last open Board of the process;
  until then the servers of the other Boards, and of this one, keep running. Interpreter exit
  closes whatever is still open.
* Two Boards on the same card share its I/O server and its outputs.
* Calls are serialised by a lock, so Boards may be used from several threads.

Calling the functions of :mod:`tavik.raw` directly while Boards are open bypasses this
bookkeeping; do not mix the two in one process.

Output values (``digital_outputs``, ``analog_outputs``, ``debounce_ms``) read back what was last
written through this module: the board cannot be asked for them. A card's I/O server starts with
every output at 0, and the debounce times are unknown (``None``) until set.
"""

import atexit
import ctypes
import errno
import operator
import os
import threading
from types import TracebackType
from typing import (Dict, Iterable, List, NamedTuple, Optional, Sequence, Sized, SupportsIndex,
                    Tuple, Type, Union, cast)

from . import raw

__all__ = ["Board", "Inputs", "TavikError", "OpenError", "BoardNotFoundError", "ServerError"]


class TavikError(Exception):
    """Base class of the errors of this package."""


class OpenError(TavikError):
    """The card could not be opened. ``card`` is the card address, ``code`` what OpenDevice gave."""

    def __init__(self, message: str, card: int, code: int) -> None:
        super().__init__(message)
        self.card = card
        self.code = code


class BoardNotFoundError(OpenError):
    """No board answered at the card (OpenDevice gave -1)."""


class ServerError(OpenError):
    """The card's I/O server could not be started or did not answer (OpenDevice gave -2).

    ``reason`` says why, when the library told: "refused" (a share block of the card, or the
    directory that holds it, is not a private object of this user), "held" (another process
    keeps the block locked), "missing-server" (no runnable I/O server beside the library),
    "server-ended" (it ended before it answered), "no-answer" (it did not answer in time), or
    None."""

    def __init__(self, message: str, card: int, code: int, reason: Optional[str] = None) -> None:
        super().__init__(message, card, code)
        self.reason = reason


# errno after OpenDevice gave -2: (reason, what it means).
_REASONS = {
    errno.EACCES: ("refused", "refused object: a share block of the card, or the directory that "
                   "holds it ($XDG_RUNTIME_DIR, else /dev/shm/tavik-UID, /run/tavik-0 for root), "
                   "is not a private object of this user"),
    errno.EBUSY: ("held", "held by another process: the card's share block stays locked by "
                  "another program"),
    errno.ENOENT: ("missing-server", "missing server: the I/O server program belongs beside "
                   "libTavikD (or in its tavikd directory) and must be executable"),
    errno.ENOEXEC: ("missing-server", "missing server: the I/O server program belongs beside "
                    "libTavikD (or in its tavikd directory) and must be executable"),
    errno.ESRCH: ("server-ended", "the I/O server ended before it answered (another program "
                  "took the card over, or wrote into its share block)"),
    errno.ETIMEDOUT: ("no-answer", "the I/O server did not answer within a few seconds and was "
                      "ended"),
}


class Inputs(NamedTuple):
    """Every input of one board read.

    digital_inputs: inputs 1 to 5 as bits 0 to 4; digital_inputs_raw: the board's raw input byte;
    board_card: the card address the board reports; analog_inputs and counters: pairs (1, 2)."""

    digital_inputs: int
    digital_inputs_raw: int
    board_card: int
    analog_inputs: Tuple[int, int]
    counters: Tuple[int, int]


_INT32_MAX = 2**31 - 1


class _CardOutputs:
    """What this process last wrote to one card."""

    def __init__(self) -> None:
        self.digital = 0
        self.analog = [0, 0]
        self.debounce_ms: List[Optional[int]] = [None, None]


class _Process:
    """The library's per-process state as the Boards see it."""

    def __init__(self) -> None:
        self.lock = threading.RLock()
        # The card made current last, or None before any open / after close.
        self.current: Optional[int] = None
        self.open_boards = 0
        self.outputs: Dict[int, _CardOutputs] = {}


_process = _Process()


def _close_all_at_exit() -> None:
    with _process.lock:
        if _process.open_boards > 0:
            raw.CloseDevice()
            _process.open_boards = 0
            _process.current = None


atexit.register(_close_all_at_exit)


def _check_int(value: object, name: str, low: int, high: int) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(cast(SupportsIndex, value))
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {number}")
    return number


def _check_pair(values: object, name: str, low: int, high: int) -> Tuple[int, int]:
    if (isinstance(values, (str, bytes)) or not isinstance(values, Sized)
            or not isinstance(values, Iterable)):
        raise TypeError(f"{name} must be a pair of integers, not {type(values).__name__}")
    if len(values) != 2:
        raise ValueError(f"{name} must be a pair of integers, not {len(values)} values")
    first, second = values
    return (_check_int(first, f"{name}[0]", low, high),
            _check_int(second, f"{name}[1]", low, high))


def _decode_inputs(raw_byte: int) -> int:
    # Raw bits 4, 5, 0, 6, 7 carry inputs 1 to 5.
    return (((raw_byte >> 4) & 1) | ((raw_byte >> 5) & 1) << 1 | (raw_byte & 1) << 2
            | ((raw_byte >> 6) & 1) << 3 | ((raw_byte >> 7) & 1) << 4)


class Board:
    """One card, 0 to 3. Opens it on ``open()`` or ``with``, closes it on ``close()``.

    Digital outputs are channels 1 to 8, digital inputs 1 to 5, analog outputs and inputs 1 and
    2 (levels 0 to 255), counters 1 and 2. Wrong types raise TypeError, values out of range
    ValueError, use of a closed Board TavikError, and a card that cannot be opened
    BoardNotFoundError or ServerError.
    """

    def __init__(self, card: int = 0) -> None:
        self._card = _check_int(card, "card", 0, 3)
        self._open = False
        self.reported_card: Optional[int] = None

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        return f"<tavik.Board card={self._card} {state}>"

    @property
    def card(self) -> int:
        return self._card

    @property
    def closed(self) -> bool:
        return not self._open

    # -- opening and closing ---------------------------------------------------------------

    def open(self) -> "Board":
        """Opens the card: starts its I/O server and probes the board. Returns self."""
        with _process.lock:
            if self._open:
                return self
            first = _process.open_boards == 0
            if first:
                # No server of this process runs: the card's server starts afresh.
                _process.outputs.clear()
            ctypes.set_errno(0)
            result = raw.OpenDevice(self._card)
            error = ctypes.get_errno()
            _process.current = self._card
            if result < 0:
                if first:
                    raw.CloseDevice()
                    _process.current = None
                if result == -1:
                    raise BoardNotFoundError(
                        f"no board answered at card {self._card} (is it plugged in?)",
                        self._card, result)
                reason, why = _REASONS.get(error, (None, None))
                if why is None:
                    why = ("the I/O server could not be started or did not answer"
                           + (f" ({os.strerror(error)})" if error else ""))
                raise ServerError(f"card {self._card} could not be opened: {why} "
                                  f"(OpenDevice gave {result})", self._card, result, reason)
            _process.outputs.setdefault(self._card, _CardOutputs())
            _process.open_boards += 1
            self._open = True
            self.reported_card = result
            return self

    def close(self) -> None:
        """Closes the card; the last open Board of the process stops the I/O servers."""
        with _process.lock:
            if not self._open:
                return
            self._open = False
            _process.open_boards -= 1
            if _process.open_boards == 0:
                raw.CloseDevice()
                _process.current = None

    def __enter__(self) -> "Board":
        return self.open()

    def __exit__(self, exc_type: Optional[Type[BaseException]],
                 exc_value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def _select(self) -> _CardOutputs:
        """Makes this Board's card current; call with the lock held."""
        if not self._open:
            raise TavikError(f"card {self._card} is not open")
        if _process.current != self._card:
            result = raw.OpenDevice(self._card)
            _process.current = self._card
            if result < 0:
                raise OpenError(f"card {self._card} no longer answers (OpenDevice gave {result})",
                                self._card, result)
        return _process.outputs[self._card]

    # -- digital ---------------------------------------------------------------------------

    @property
    def digital_outputs(self) -> int:
        """The eight digital outputs as a value 0 to 255 (bit 0 is output 1)."""
        with _process.lock:
            return self._select().digital

    @digital_outputs.setter
    def digital_outputs(self, value: int) -> None:
        value = _check_int(value, "digital_outputs", 0, 255)
        with _process.lock:
            outputs = self._select()
            raw.WriteAllDigital(value)
            outputs.digital = value

    def set_digital(self, channel: int, on: bool = True) -> None:
        """Switches digital output ``channel`` (1 to 8) on or off."""
        channel = _check_int(channel, "channel", 1, 8)
        with _process.lock:
            outputs = self._select()
            if on:
                raw.SetDigitalChannel(channel)
                outputs.digital |= 1 << (channel - 1)
            else:
                raw.ClearDigitalChannel(channel)
                outputs.digital &= ~(1 << (channel - 1)) & 0xFF

    @property
    def digital_inputs(self) -> int:
        """The five digital inputs as a value 0 to 31 (bit 0 is input 1), from one board read."""
        with _process.lock:
            self._select()
            return raw.ReadAllDigital()

    def read_digital(self, channel: int) -> bool:
        """Digital input ``channel`` (1 to 5) as True (on) or False."""
        channel = _check_int(channel, "channel", 1, 5)
        with _process.lock:
            self._select()
            return bool(raw.ReadDigitalChannel(channel))

    # -- analog ----------------------------------------------------------------------------

    @property
    def analog_outputs(self) -> Tuple[int, int]:
        """Both analog outputs as a pair of levels 0 to 255; assign a pair to set both."""
        with _process.lock:
            analog = self._select().analog
            return (analog[0], analog[1])

    @analog_outputs.setter
    def analog_outputs(self, levels: Sequence[int]) -> None:
        level1, level2 = _check_pair(levels, "analog_outputs", 0, 255)
        with _process.lock:
            outputs = self._select()
            raw.OutputAllAnalog(level1, level2)
            outputs.analog = [level1, level2]

    def set_analog(self, channel: int, level: int) -> None:
        """Sets analog output ``channel`` (1 or 2) to ``level`` (0 to 255)."""
        channel = _check_int(channel, "channel", 1, 2)
        level = _check_int(level, "level", 0, 255)
        with _process.lock:
            outputs = self._select()
            raw.OutputAnalogChannel(channel, level)
            outputs.analog[channel - 1] = level

    @property
    def analog_inputs(self) -> Tuple[int, int]:
        """Both analog inputs as a pair of levels 0 to 255, from one board read."""
        first, second = ctypes.c_int32(), ctypes.c_int32()
        with _process.lock:
            self._select()
            raw.ReadAllAnalog(ctypes.byref(first), ctypes.byref(second))
        return (first.value, second.value)

    def read_analog(self, channel: int) -> int:
        """The level (0 to 255) of analog input ``channel`` (1 or 2)."""
        channel = _check_int(channel, "channel", 1, 2)
        with _process.lock:
            self._select()
            return raw.ReadAnalogChannel(channel)

    # -- counters --------------------------------------------------------------------------

    @property
    def counters(self) -> Tuple[int, int]:
        """Both counters as a pair of counts 0 to 65535, from one board read."""
        inputs = self.read_all()
        return inputs.counters

    def read_counter(self, counter: int) -> int:
        """The count (0 to 65535) of ``counter`` (1 or 2)."""
        counter = _check_int(counter, "counter", 1, 2)
        with _process.lock:
            self._select()
            return raw.ReadCounter(counter)

    def reset_counter(self, counter: int) -> None:
        """Sets ``counter`` (1 or 2) to 0."""
        counter = _check_int(counter, "counter", 1, 2)
        with _process.lock:
            self._select()
            raw.ResetCounter(counter)

    @property
    def debounce_ms(self) -> Tuple[Optional[int], Optional[int]]:
        """The debounce times of counters 1 and 2 in milliseconds, as last set (None: not set).

        Assign one time for both counters or a pair. Times are 0 or more; the board's longest
        debounce is reached at 7401 ms, and longer times give the same.
        """
        with _process.lock:
            debounce = self._select().debounce_ms
            return (debounce[0], debounce[1])

    @debounce_ms.setter
    def debounce_ms(self, times: Union[int, Sequence[int]]) -> None:
        pair: Tuple[int, int]
        if isinstance(times, bool) or not hasattr(times, "__len__"):
            time = _check_int(times, "debounce_ms", 0, _INT32_MAX)
            pair = (time, time)
        else:
            pair = _check_pair(times, "debounce_ms", 0, _INT32_MAX)
        with _process.lock:
            outputs = self._select()
            for counter, time in enumerate(pair, start=1):
                raw.SetCounterDebounceTime(counter, time)
                outputs.debounce_ms[counter - 1] = time

    def set_debounce_ms(self, counter: int, time: int) -> None:
        """Sets the debounce time of ``counter`` (1 or 2) to ``time`` milliseconds (0 or more)."""
        counter = _check_int(counter, "counter", 1, 2)
        time = _check_int(time, "time", 0, _INT32_MAX)
        with _process.lock:
            outputs = self._select()
            raw.SetCounterDebounceTime(counter, time)
            outputs.debounce_ms[counter - 1] = time

    # -- everything ------------------------------------------------------------------------

    def read_all(self) -> Inputs:
        """Every input from one board read, as :class:`Inputs`.

        Raises ServerError when the card's I/O server stopped answering (the other reads cannot
        tell and give 0 then).
        """
        values = raw.ReadAllValues()
        with _process.lock:
            self._select()
            raw.ReadAll(values)
        v = list(values)
        if v[1] == 0:
            # A board always reports its card address plus one; the library reads 0 once the
            # card's server has ended or was given up.
            raise ServerError(f"the I/O server of card {self._card} stopped answering",
                              self._card, -2)
        return Inputs(
            digital_inputs=_decode_inputs(v[0]),
            digital_inputs_raw=v[0],
            board_card=v[1] - 1,
            analog_inputs=(v[2], v[3]),
            counters=((v[4] + 256 * v[5]) & 0xFFFF, (v[6] + 256 * v[7]) & 0xFFFF),
        )
