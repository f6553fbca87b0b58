"""A small RFC 6455 server side over asyncio streams: the opening handshake and message framing."""

import asyncio
import base64
import hashlib
import struct

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA

MAX_MESSAGE = 16 * 1024 * 1024


class ProtocolError(Exception):
    pass


async def accept(reader, writer):
    """Reads the HTTP upgrade request and answers 101. Returns the request headers."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if not lines[0].startswith("GET "):
        raise ProtocolError("not a GET request")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    key = headers.get("sec-websocket-key")
    if headers.get("upgrade", "").lower() != "websocket" or not key:
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        await writer.drain()
        raise ProtocolError("not a websocket upgrade")
    digest = hashlib.sha1((key + GUID).encode("ascii")).digest()
    accept_key = base64.b64encode(digest).decode("ascii")
    writer.write(
        (
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            f"Sec-WebSocket-Accept: {accept_key}\r\n\r\n"
        ).encode("ascii")
    )
    await writer.drain()
    return lines[0], headers


async def read_frame(reader):
    b0, b1 = await reader.readexactly(2)
    fin = bool(b0 & 0x80)
    opcode = b0 & 0x0F
    masked = bool(b1 & 0x80)
    length = b1 & 0x7F
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    if length > MAX_MESSAGE:
        raise ProtocolError("frame too large")
    if not masked:
        raise ProtocolError("client frame not masked")
    mask = await reader.readexactly(4)
    payload = await reader.readexactly(length)
    if length:
        n = int.from_bytes(payload, "little")
        m = int.from_bytes((mask * (length // 4 + 1))[:length], "little")
        payload = (n ^ m).to_bytes(length, "little")
    return fin, opcode, payload


def encode_frame(opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Connection:
    """One accepted WebSocket connection (server side, frames unmasked)."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.closed = False

    async def receive(self):
        """Next message as ("text", str) or ("binary", bytes); ("close", code) at the end.
        Ping frames are answered; pong frames are skipped."""
        parts = []
        kind = None
        while True:
            fin, opcode, payload = await read_frame(self.reader)
            if opcode == OP_PING:
                await self.send_raw(OP_PONG, payload)
                continue
            if opcode == OP_PONG:
                continue
            if opcode == OP_CLOSE:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                if not self.closed:
                    self.closed = True
                    await self.send_raw(OP_CLOSE, payload[:2])
                return "close", code
            if opcode in (OP_TEXT, OP_BINARY):
                kind = "text" if opcode == OP_TEXT else "binary"
                parts = [payload]
            elif opcode == OP_CONT and kind is not None:
                parts.append(payload)
            else:
                raise ProtocolError("unexpected opcode %d" % opcode)
            if sum(len(p) for p in parts) > MAX_MESSAGE:
                raise ProtocolError("message too large")
            if fin:
                data = b"".join(parts)
                return (kind, data.decode("utf-8")) if kind == "text" else (kind, data)

    async def send_raw(self, opcode, payload):
        self.writer.write(encode_frame(opcode, payload))
        await self.writer.drain()

    async def send_text(self, text):
        await self.send_raw(OP_TEXT, text.encode("utf-8"))

    async def send_close(self, code=1000):
        """Starts the closing handshake; the reading side then sees the peer's close frame."""
        if not self.closed:
            self.closed = True
            await self.send_raw(OP_CLOSE, struct.pack("!H", code))

    async def close(self, code=1000, linger=2.0):
        """Sends a close frame and waits (a little) for the peer's, so the peer sees a clean close."""
        if not self.closed:
            self.closed = True
            try:
                await self.send_raw(OP_CLOSE, struct.pack("!H", code))
                await asyncio.wait_for(self._drain_until_close(), linger)
            except (ConnectionError, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ProtocolError):
                pass
        self.writer.close()

    async def _drain_until_close(self):
        while True:
            _, opcode, _ = await read_frame(self.reader)
            if opcode == OP_CLOSE:
                return
