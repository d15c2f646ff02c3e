"""A client of tavik-hub, the service that keeps the cards open and shares them.

    from tavik.hub import Hub

    hub = Hub()                       # the user's hub, through its Unix socket
    hub.set_digital(0, 3)             # output 3 of card 0 on; it stays on after this program ends
    print(hub.card(0).inputs.analog)
    with hub.events() as events:      # every change of every card, as it happens
        for event in events:
            print(event.state.card, event.changed, event.state.inputs.digital)

By default the client speaks to the hub through its owner-only Unix socket,
``$XDG_RUNTIME_DIR/tavik-hub.sock``. ``Hub("http://host:8470", token=...)`` reaches a hub over
TCP, which always needs the hub's access token (``token`` or ``token_file``); ``Hub().tcp()`` is
the user's own hub over TCP, with the address and token it tells over its socket.

Every request is a connection of its own, so one Hub may be used from several threads. A
state-changing call returns the card's state after the change has reached the board.
"""

from __future__ import annotations

import datetime as _dt
import http.client
import json
import os
import queue
import socket
import threading
import urllib.parse
from dataclasses import dataclass
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union, cast

from .board import TavikError

__all__ = ["Hub", "HubError", "HubUnavailableError", "CardState", "CardInputs", "CardOutputs",
           "Event", "EventStream", "Sample", "AttachedBoard", "HubInfo", "ServerSentEvent", "parse_sse",
           "default_socket_path", "STATUSES", "CHANGES"]

STATUSES = ("open", "closed", "no-board", "no-server", "taken")
CHANGES = ("inputs", "outputs", "presence", "status")

TimeArg = Union[_dt.datetime, int, float, None]


class HubError(TavikError):
    """The hub refused a request or answered it with an error. ``status`` is the HTTP status
    (400 bad value, 401 token, 403 host or origin, 404 unknown card, 409 card not open, ...)."""

    def __init__(self, message: str, status: int = 0):
        super().__init__(message)
        self.status = status


class HubUnavailableError(HubError):
    """No hub answers at the socket or address (none runs, or it cannot be reached)."""


def default_socket_path() -> Optional[str]:
    """``$XDG_RUNTIME_DIR/tavik-hub.sock``, or None when XDG_RUNTIME_DIR is not set."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    return os.path.join(runtime, "tavik-hub.sock") if runtime else None


def _parse_time(text: str) -> _dt.datetime:
    # fromisoformat before Python 3.11 does not take a "Z".
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    return _dt.datetime.fromisoformat(text)


def _int_pair(values: Sequence[Any]) -> Tuple[int, int]:
    return (int(values[0]), int(values[1]))


def _optional_int_pair(values: Sequence[Any]) -> Tuple[Optional[int], Optional[int]]:
    first, second = values[0], values[1]
    return (None if first is None else int(first), None if second is None else int(second))


# ---- What the hub answers ---------------------------------------------------------------------

@dataclass(frozen=True)
class CardInputs:
    """digital: inputs 1..5 (index 0 is input 1); analog and counters: channels 1 and 2."""
    digital: Tuple[bool, ...]
    analog: Tuple[int, int]
    counters: Tuple[int, int]

    @property
    def digital_bits(self) -> int:
        """The digital inputs as bits 0..4 (bit 0 is input 1)."""
        return sum(1 << i for i, on in enumerate(self.digital) if on)


@dataclass(frozen=True)
class CardOutputs:
    """digital: the output byte (bit 0 is output 1); analog: outputs 1 and 2."""
    digital: int
    analog: Tuple[int, int]

    def digital_on(self, channel: int) -> bool:
        return bool(self.digital >> (channel - 1) & 1)


@dataclass(frozen=True)
class CardState:
    card: int
    present: bool
    status: str
    inputs: CardInputs
    outputs: CardOutputs
    debounce_ms: Tuple[Optional[int], Optional[int]]
    time: _dt.datetime

    @property
    def is_open(self) -> bool:
        return self.status == "open"

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "CardState":
        inputs = data["inputs"]
        outputs = data["outputs"]
        debounce = data.get("debounce_ms")
        if debounce is None:
            debounce = (None, None)
        return cls(
            card=int(data["card"]),
            present=bool(data["present"]),
            status=str(data["status"]),
            inputs=CardInputs(tuple(bool(v) for v in inputs["digital"]),
                              _int_pair(inputs["analog"]), _int_pair(inputs["counters"])),
            outputs=CardOutputs(int(outputs["digital"]), _int_pair(outputs["analog"])),
            debounce_ms=_optional_int_pair(debounce),
            time=_parse_time(data["time"]))


@dataclass(frozen=True)
class Event:
    """One change of a card: ``changed`` names what moved (see CHANGES; empty for the states
    the stream starts with), ``state`` is the card's whole state after it."""
    changed: Tuple[str, ...]
    state: CardState


@dataclass(frozen=True)
class Sample:
    """One recorded sample: the card's inputs and outputs when any of them changed.
    ``card`` is None when the query named a card (all samples are of that card)."""
    time: _dt.datetime
    card: Optional[int]
    digital_inputs: int
    analog: Tuple[int, int]
    counters: Tuple[int, int]
    digital_outputs: int
    analog_outputs: Tuple[int, int]

    @classmethod
    def from_json(cls, data: Dict[str, Any], card: Optional[int]) -> "Sample":
        return cls(time=_parse_time(data["time"]), card=data.get("card", card),
                   digital_inputs=int(data["digital_inputs"]), analog=_int_pair(data["analog"]),
                   counters=_int_pair(data["counters"]),
                   digital_outputs=int(data["digital_outputs"]),
                   analog_outputs=_int_pair(data["analog_outputs"]))


@dataclass(frozen=True)
class AttachedBoard:
    """A board the hub sees attached: its card address, USB ids, where it is (hidraw node or
    virtual slot) and whether the hub serves its card."""
    card: int
    vendor_id: int
    product_id: int
    where: str
    served: bool

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "AttachedBoard":
        return cls(int(data["card"]), int(data["vendor_id"]), int(data["product_id"]),
                   str(data["where"]), bool(data["served"]))


@dataclass(frozen=True)
class HubInfo:
    """The hub itself: whether it records history (``problem`` says why not) and whether its
    API needs the access token (over TCP it always does). ``url`` and ``token`` are the panel's
    address and the access token; the hub tells them over its owner-only socket only."""
    recording: bool
    problem: Optional[str]
    token_required: bool
    url: Optional[str] = None
    token: Optional[str] = None

    @classmethod
    def from_json(cls, data: Dict[str, Any]) -> "HubInfo":
        history = data.get("history") or {}
        url = data.get("url")
        token = data.get("token")
        return cls(bool(history.get("recording")), history.get("problem"),
                   bool(data.get("token_required")),
                   str(url) if url is not None else None,
                   str(token) if token is not None else None)


# ---- Server-Sent Events -------------------------------------------------------------------------

@dataclass(frozen=True)
class ServerSentEvent:
    event: str
    data: str
    id: Optional[str] = None


def parse_sse(lines: Iterable[Union[str, bytes]]) -> Iterator[ServerSentEvent]:
    """Events of a text/event-stream, from its lines (with or without their line ends), as the
    HTML standard's event-stream interpretation gives them; a last event without its blank line
    is not given."""
    event_type = ""
    data: List[str] = []
    last_id: Optional[str] = None
    for line in lines:
        if isinstance(line, bytes):
            line = line.decode("utf-8", errors="replace")
        line = line.rstrip("\r\n")
        if not line:
            if data:
                yield ServerSentEvent(event_type or "message", "\n".join(data), last_id)
            event_type = ""
            data = []
            continue
        if line.startswith(":"):
            continue
        name, colon, value = line.partition(":")
        if colon and value.startswith(" "):
            value = value[1:]
        if name == "event":
            event_type = value
        elif name == "data":
            data.append(value)
        elif name == "id":
            if "\0" not in value:
                last_id = value
        # "retry" and unknown fields change nothing for a client that does not reconnect itself


class EventStream:
    """The hub's event stream: an iterator of :class:`Event`.

    The stream starts with one event per card (its state, ``changed`` empty), then one event per
    change. A reader thread fills a queue, so :meth:`next` can wait with a bound without losing
    the stream. Iteration ends when the hub ends the stream or after :meth:`close`. With a
    ``timeout``, iteration raises TimeoutError when no event came in that time.
    """

    _END = object()

    def __init__(self, connection: http.client.HTTPConnection, response: http.client.HTTPResponse,
                 sock: socket.socket, timeout: Optional[float]):
        self._connection = connection
        self._response = response
        self._sock = sock
        self._timeout = timeout
        self._queue: "queue.Queue[object]" = queue.Queue()
        self._closed = False
        self._error: Optional[BaseException] = None
        self._thread = threading.Thread(target=self._read, name="tavik-hub-events", daemon=True)
        self._thread.start()

    def _read(self) -> None:
        try:
            for sse in parse_sse(iter(self._response.readline, b"")):
                if sse.event != "card":
                    continue
                message = json.loads(sse.data)
                self._queue.put(Event(tuple(message.get("changed", ())),
                                      CardState.from_json(message["state"])))
        except (OSError, ValueError, KeyError, http.client.HTTPException) as error:
            if not self._closed:
                self._error = error
        finally:
            self._queue.put(self._END)

    def next(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The next event, waiting at most `timeout` seconds (None: without end); None when
        none came in time. Raises StopIteration when the stream has ended."""
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is self._END:
            self._queue.put(self._END)  # stays ended for every later call
            if self._error is not None and not self._closed:
                raise HubError(f"the event stream broke: {self._error}")
            raise StopIteration
        return cast(Event, item)

    def __iter__(self) -> "EventStream":
        return self

    def __next__(self) -> Event:
        event = self.next(self._timeout)
        if event is None:
            raise TimeoutError(f"no event from the hub in {self._timeout} s")
        return event

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the reader thread
        except OSError:
            pass
        self._thread.join(timeout=5)
        self._response.close()
        self._connection.close()

    def __enter__(self) -> "EventStream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# ---- The client --------------------------------------------------------------------------------

class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path: str, timeout: Optional[float]):
        super().__init__("localhost", timeout=timeout)
        self._path = path

    def connect(self) -> None:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            sock.settimeout(self.timeout)
            sock.connect(self._path)
        except BaseException:
            sock.close()
            raise
        self.sock = sock


def _number(value: object, name: str) -> int:
    # Card, channel and counter numbers go into the request's path: whole numbers only.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return value


def _time_param(value: TimeArg, name: str) -> Optional[str]:
    if value is None:
        return None
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            raise ValueError(f"{name} must be an aware datetime (with a time zone)")
        return str(round(value.timestamp() * 1000))
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return str(round(value))
    raise TypeError(f"{name} must be a datetime or milliseconds since the epoch")


class Hub:
    """A client of one tavik-hub.

    ``Hub()``: the user's hub through ``socket_path`` (default :func:`default_socket_path`).
    ``Hub(url)``: a hub over HTTP (``http://127.0.0.1:8470``), with ``token`` or ``token_file``
    (every request over TCP needs the token). ``timeout`` bounds every request (seconds).
    """

    def __init__(self, url: Optional[str] = None, *, socket_path: Optional[str] = None,
                 token: Optional[str] = None, token_file: Optional[str] = None,
                 timeout: float = 10.0):
        if url is not None and socket_path is not None:
            raise ValueError("give a url or a socket_path, not both")
        if token is not None and token_file is not None:
            raise ValueError("give a token or a token_file, not both")
        if token_file is not None:
            with open(token_file, encoding="utf-8") as f:
                token = f.read().strip()
        self._token = token
        self._timeout = timeout
        self._socket_path: Optional[str] = None
        if url is None:
            self._socket_path = socket_path or default_socket_path()
            if not self._socket_path:
                raise HubUnavailableError("XDG_RUNTIME_DIR is not set: name the hub's socket or URL")
            self._prefix = ""
            self.address = self._socket_path
        else:
            parts = urllib.parse.urlsplit(url)
            if parts.scheme not in ("http", "https") or not parts.hostname:
                raise ValueError(f"not an http(s) URL: {url!r}")
            self._scheme = parts.scheme
            self._host = parts.hostname
            self._port = parts.port
            self._prefix = parts.path.rstrip("/")
            self.address = url

    def __repr__(self) -> str:
        return f"Hub({self.address!r})"

    # -- transport

    def _connection(self, timeout: Optional[float]) -> http.client.HTTPConnection:
        if self._socket_path is not None:
            return _UnixConnection(self._socket_path, timeout)
        if self._scheme == "https":
            return http.client.HTTPSConnection(self._host, self._port, timeout=timeout)
        return http.client.HTTPConnection(self._host, self._port, timeout=timeout)

    def _headers(self, accept: str) -> Dict[str, str]:
        headers = {"Accept": accept}
        if self._token:
            headers["Authorization"] = f"Bearer {self._token}"
        return headers

    def _open(self, method: str, path: str, body: Optional[Dict[str, Any]], accept: str,
              timeout: Optional[float]
              ) -> Tuple[http.client.HTTPConnection, http.client.HTTPResponse, socket.socket]:
        connection = self._connection(timeout)
        headers = self._headers(accept)
        payload = None
        if body is not None:
            payload = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        try:
            connection.request(method, self._prefix + path, body=payload, headers=headers)
            # Kept apart: a response that ends with its connection takes the socket from it.
            sock = connection.sock
            response = connection.getresponse()
        except (ConnectionRefusedError, FileNotFoundError) as error:
            connection.close()
            raise HubUnavailableError(f"no hub answers at {self.address}: {error}") from None
        except (OSError, http.client.HTTPException) as error:
            connection.close()
            raise HubUnavailableError(f"the hub at {self.address} did not answer: {error}") from None
        if response.status >= 400:
            text = response.read().decode("utf-8", errors="replace")
            connection.close()
            try:
                message = json.loads(text)["error"]
            except (ValueError, KeyError, TypeError):
                message = text.strip() or response.reason
            raise HubError(f"{response.status}: {message}", response.status)
        return connection, response, sock

    def _request(self, method: str, path: str, body: Optional[Dict[str, Any]] = None,
                 accept: str = "application/json") -> bytes:
        connection, response, _ = self._open(method, path, body, accept, self._timeout)
        try:
            return response.read()
        finally:
            connection.close()

    def _json(self, method: str, path: str, body: Optional[Dict[str, Any]] = None) -> Any:
        data = self._request(method, path, body)
        try:
            return json.loads(data)
        except ValueError:
            raise HubError(f"the hub's answer to {method} {path} is not JSON") from None

    def _post(self, card: int, action: str, body: Optional[Dict[str, Any]] = None) -> CardState:
        card = _number(card, "card")
        return CardState.from_json(self._json("POST", f"/api/cards/{card}/{action}", body or {}))

    # -- reading

    def cards(self) -> List[CardState]:
        """The state of every card address 0..3."""
        return [CardState.from_json(c) for c in self._json("GET", "/api/cards")["cards"]]

    def card(self, card: int) -> CardState:
        return CardState.from_json(self._json("GET", f"/api/cards/{_number(card, 'card')}"))

    def info(self) -> HubInfo:
        return HubInfo.from_json(self._json("GET", "/api/hub"))

    def tcp(self) -> "Hub":
        """This hub over TCP: its address and access token as it tells them over its socket
        (so it is the user's own hub, whoever else listens on a port)."""
        info = self.info()
        if info.url is None or info.token is None:
            raise HubError("the hub tells its address and token over its Unix socket only")
        return Hub(info.url, token=info.token, timeout=self._timeout)

    def boards(self) -> List[AttachedBoard]:
        """The boards attached now (real and virtual)."""
        return [AttachedBoard.from_json(b) for b in self._json("GET", "/api/boards")["boards"]]

    def _history_query(self, card: Optional[int], start: TimeArg, end: TimeArg, fmt: str) -> str:
        params = {"format": fmt}
        if card is not None:
            params["card"] = str(_number(card, "card"))
        for name, value in (("from", start), ("to", end)):
            text = _time_param(value, name)
            if text is not None:
                params[name] = text
        return "/api/history?" + urllib.parse.urlencode(params)

    def history(self, card: Optional[int] = None, start: TimeArg = None,
                end: TimeArg = None) -> List[Sample]:
        """Recorded samples of one card (or of all, card None) from `start` to `end`: aware
        datetimes or milliseconds since the epoch; the hub's default is the last hour."""
        answer = self._json("GET", self._history_query(card, start, end, "json"))
        if "error" in answer:
            raise HubError(f"history: {answer['error']}")
        return [Sample.from_json(s, answer.get("card")) for s in answer["samples"]]

    def history_csv(self, card: Optional[int] = None, start: TimeArg = None,
                    end: TimeArg = None) -> str:
        """The same samples as CSV text, with its header line."""
        return self._request("GET", self._history_query(card, start, end, "csv"),
                             accept="text/csv").decode("utf-8")

    def events(self, timeout: Optional[float] = None) -> EventStream:
        """The live event stream (see :class:`EventStream`); close it, or use it in a with."""
        connection, response, sock = self._open("GET", "/api/events", None, "text/event-stream",
                                                None)
        return EventStream(connection, response, sock, timeout)

    # -- driving

    def open(self, card: int) -> CardState:
        """Opens the card, or takes it back from another application."""
        return self._post(card, "open")

    def close(self, card: int) -> CardState:
        return self._post(card, "close")

    def set_digital_outputs(self, card: int, value: int) -> CardState:
        """All eight outputs from one byte (bit 0 is output 1)."""
        return self._post(card, "digital", {"value": value})

    def set_digital(self, card: int, channel: int, on: bool = True) -> CardState:
        """One output (1..8) on or off."""
        return self._post(card, f"digital/{_number(channel, 'channel')}", {"on": bool(on)})

    def set_analog_outputs(self, card: int, values: Sequence[int]) -> CardState:
        """Both analog outputs, levels 0..255."""
        return self._post(card, "analog", {"values": list(values)})

    def set_analog(self, card: int, channel: int, value: int) -> CardState:
        """One analog output (1 or 2), level 0..255."""
        return self._post(card, f"analog/{_number(channel, 'channel')}", {"value": value})

    def reset_counter(self, card: int, counter: int) -> CardState:
        return self._post(card, f"counters/{_number(counter, 'counter')}/reset")

    def set_debounce(self, card: int, counter: int, ms: int) -> CardState:
        """The counter's debounce time in ms (7401 and more give the board's longest)."""
        return self._post(card, f"counters/{_number(counter, 'counter')}/debounce", {"ms": ms})
