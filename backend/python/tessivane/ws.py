"""A small RFC 6455 server over asyncio streams, standard library only: the opening handshake,
masked client frames, fragmented messages, ping and pong, and the closing handshake with its
status codes. A peer that breaks the protocol is closed with the code the RFC names for it."""

import asyncio
import base64
import binascii
import codecs
import hashlib
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

NORMAL, GOING_AWAY, PROTOCOL_ERROR, NO_STATUS, ABNORMAL = 1000, 1001, 1002, 1005, 1006
INVALID_DATA, POLICY, TOO_BIG = 1007, 1008, 1009

MAX_MESSAGE = 64 * 1024 * 1024
MAX_HEAD = 16 * 1024
CLOSE_LINGER = 2.0


class ConnectionClosed(Exception):
    """The connection has ended. `code` and `reason` are the peer's close frame (1005 when it
    had no status code), or 1006 and "" when the connection was lost without one."""

    def __init__(self, code, reason, received):
        super().__init__("connection closed (%d)" % code)
        self.code = code
        self.reason = reason
        self.received = received


class HandshakeError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")


def _valid_key(key):
    try:
        return len(base64.b64decode(key.encode("ascii"), validate=True)) == 16
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return False


def _tokens(value):
    return {t.strip().lower() for t in value.split(",")}


async def read_request(reader):
    """Reads the opening request; returns (request line, {lower-case name: value})."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.LimitOverrunError:
        raise HandshakeError(431, "request head too large") from None
    if len(head) > MAX_HEAD:
        raise HandshakeError(431, "request head too large")
    lines = head.decode("latin-1").split("\r\n")[:-2]
    request = lines[0]
    parts = request.split(" ")
    if len(parts) != 3 or parts[0] != "GET" or not parts[2].startswith("HTTP/1.1"):
        raise HandshakeError(400, "not a GET request of HTTP/1.1")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not name or name != name.strip():
            raise HandshakeError(400, "malformed header line")
        name = name.lower()
        value = value.strip()
        headers[name] = headers[name] + ", " + value if name in headers else value
    if "websocket" not in _tokens(headers.get("upgrade", "")) or "upgrade" not in _tokens(
        headers.get("connection", "")
    ):
        raise HandshakeError(400, "not a WebSocket upgrade")
    if headers.get("sec-websocket-version") != "13":
        raise HandshakeError(426, "unsupported WebSocket version")
    if not _valid_key(headers.get("sec-websocket-key", "")):
        raise HandshakeError(400, "missing or invalid Sec-WebSocket-Key")
    return request, headers


def answer(key, extra=None):
    lines = [
        "HTTP/1.1 101 Switching Protocols",
        "Upgrade: websocket",
        "Connection: Upgrade",
        "Sec-WebSocket-Accept: " + accept_key(key),
    ]
    for name, value in (extra or {}).items():
        lines.append("%s: %s" % (name, value))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def refusal(status):
    reason = {400: "Bad Request", 408: "Request Timeout", 426: "Upgrade Required", 431: "Request Header Fields Too Large"}
    extra = "Sec-WebSocket-Version: 13\r\n" if status == 426 else ""
    return ("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\nConnection: close\r\n\r\n" % (status, reason.get(status, ""), extra)).encode(
        "latin-1"
    )


def encode_frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def unmask(mask, payload):
    if not payload:
        return payload
    n = len(payload)
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "little")
    return (int.from_bytes(payload, "little") ^ key).to_bytes(n, "little")


class _Violation(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class Connection:
    """The server side of one WebSocket connection. recv() gives whole messages (str or bytes),
    answers pings and raises ConnectionClosed at the end; send() and close() may be called from
    other tasks."""

    def __init__(self, reader, writer, request, headers):
        self.reader = reader
        self.writer = writer
        self.request = request
        self.headers = headers
        self.path = request.split(" ")[1]
        self._write_lock = asyncio.Lock()
        self._close_sent = False
        self._closed = None  # the ConnectionClosed once the connection has ended
        self._ended = asyncio.Event()
        self._reading = False

    async def _write(self, opcode, payload):
        async with self._write_lock:
            if self._closed is not None:
                raise self._closed
            self.writer.write(encode_frame(opcode, payload))
            await self.writer.drain()

    async def send(self, message):
        if self._close_sent:
            raise self._closed or ConnectionClosed(ABNORMAL, "", False)
        if isinstance(message, str):
            await self._write(OP_TEXT, message.encode("utf-8"))
        else:
            await self._write(OP_BINARY, bytes(message))

    async def _read_frame(self):
        b0, b1 = await self.reader.readexactly(2)
        fin, rsv, opcode = bool(b0 & 0x80), b0 & 0x70, b0 & 0x0F
        masked, length = bool(b1 & 0x80), b1 & 0x7F
        if rsv:
            raise _Violation(PROTOCOL_ERROR, "reserved bits set")
        if opcode not in (OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG):
            raise _Violation(PROTOCOL_ERROR, "unknown opcode")
        if opcode >= OP_CLOSE and (not fin or length > 125):
            raise _Violation(PROTOCOL_ERROR, "fragmented or long control frame")
        if length == 126:
            (length,) = struct.unpack("!H", await self.reader.readexactly(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", await self.reader.readexactly(8))
        if not masked:
            raise _Violation(PROTOCOL_ERROR, "client frame not masked")
        if length > MAX_MESSAGE:
            raise _Violation(TOO_BIG, "frame too large")
        mask = await self.reader.readexactly(4)
        return fin, opcode, unmask(mask, await self.reader.readexactly(length))

    async def recv(self):
        if self._closed is not None:
            raise self._closed
        self._reading = True
        try:
            return await self._next_message()
        except _Violation as v:
            await self._fail(v.code, v.reason)
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            self._lost()
        finally:
            self._reading = False
        raise self._closed

    async def _next_message(self):
        kind, parts, size, decoder = None, [], 0, None
        while True:
            fin, opcode, payload = await self._read_frame()
            if opcode == OP_PING:
                if not self._close_sent:
                    await self._write(OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                await self._on_close(payload)
                raise self._closed
            if opcode == OP_CONT:
                if kind is None:
                    raise _Violation(PROTOCOL_ERROR, "continuation without a message")
            else:
                if kind is not None:
                    raise _Violation(PROTOCOL_ERROR, "new message inside a fragmented one")
                kind = opcode
                if kind == OP_TEXT:
                    decoder = codecs.getincrementaldecoder("utf-8")()
            size += len(payload)
            if size > MAX_MESSAGE:
                raise _Violation(TOO_BIG, "message too large")
            if decoder is not None:
                try:
                    parts.append(decoder.decode(payload, final=fin))
                except UnicodeDecodeError:
                    raise _Violation(INVALID_DATA, "text is not UTF-8") from None
            else:
                parts.append(payload)
            if fin:
                return "".join(parts) if kind == OP_TEXT else b"".join(parts)

    async def _on_close(self, payload):
        if len(payload) == 1:
            raise _Violation(PROTOCOL_ERROR, "close frame of one byte")
        code, reason = NO_STATUS, ""
        if payload:
            (code,) = struct.unpack("!H", payload[:2])
            try:
                reason = payload[2:].decode("utf-8")
            except UnicodeDecodeError:
                raise _Violation(INVALID_DATA, "close reason is not UTF-8") from None
            if code < 1000 or code in (1004, 1005, 1006, 1015) or 1016 <= code < 3000 or code >= 5000:
                raise _Violation(PROTOCOL_ERROR, "invalid close code")
        if not self._close_sent:
            self._close_sent = True
            try:
                await self._write(OP_CLOSE, payload[:2])
            except (ConnectionError, OSError):
                pass
        self._end(ConnectionClosed(code, reason, True))

    def _end(self, closed):
        if self._closed is None:
            self._closed = closed
        self._ended.set()
        self.writer.close()

    def _lost(self):
        self._end(ConnectionClosed(ABNORMAL, "", False))

    async def _fail(self, code, reason):
        """Closes after a protocol violation of the peer: the close frame with the code, a short
        wait for the peer's answer (what else it sends is skipped), and the end."""
        if not self._close_sent:
            self._close_sent = True
            try:
                await self._write(OP_CLOSE, struct.pack("!H", code) + reason.encode("utf-8")[:123])
                await asyncio.wait_for(self._skip_until_close(), CLOSE_LINGER)
            except (ConnectionError, OSError, ConnectionClosed, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
        self._end(ConnectionClosed(code, reason, False))

    async def _skip_until_close(self):
        while True:
            try:
                _, opcode, _ = await self._read_frame()
            except _Violation:
                continue
            if opcode == OP_CLOSE:
                return

    async def close(self, code=NORMAL, reason=""):
        """Starts the closing handshake and waits (a little) for the peer's close frame."""
        if self._close_sent:
            return
        self._close_sent = True
        try:
            await self._write(OP_CLOSE, struct.pack("!H", code) + reason.encode("utf-8")[:123])
        except (ConnectionError, OSError, ConnectionClosed):
            self._lost()
            return
        try:
            # A task reading the connection sees the peer's answer; else this one reads it.
            waiting = self._ended.wait() if self._reading else self._drain_until_close()
            await asyncio.wait_for(waiting, CLOSE_LINGER)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError, _Violation):
            self._lost()
        except ConnectionClosed:
            pass

    async def _drain_until_close(self):
        while self._closed is None:
            _, opcode, payload = await self._read_frame()
            if opcode == OP_CLOSE:
                await self._on_close(payload)


async def serve(handler, host, port, handshake_limit, extra_headers=None):
    """Listens on host:port; each accepted client that completes its opening handshake within the
    limit is handed to handler(Connection). One that does not is answered 408; a bad request 400
    or 426."""

    async def accept(reader, writer):
        try:
            try:
                request, headers = await asyncio.wait_for(read_request(reader), handshake_limit)
            except asyncio.TimeoutError:
                raise HandshakeError(408, "handshake timed out") from None
        except HandshakeError as e:
            try:
                writer.write(refusal(e.status))
                await writer.drain()
            except (ConnectionError, OSError):
                pass
            writer.close()
            return
        except (asyncio.IncompleteReadError, ConnectionError, OSError):
            writer.close()
            return
        try:
            writer.write(answer(headers["sec-websocket-key"], extra_headers))
            await writer.drain()
        except (ConnectionError, OSError):
            writer.close()
            return
        conn = Connection(reader, writer, request, headers)
        try:
            await handler(conn)
        finally:
            writer.close()

    return await asyncio.start_server(accept, host, port, limit=MAX_HEAD)
