"""Stand-in for the local speech backend: speaks the desktop program's IPC protocol on
127.0.0.1:<port> and turns what it hears into subtitles.

Test behaviours come from the environment (inherited from the program that starts it):
  TESSIVANE_FAKE_RECORD        file to append one JSON line per thing received (never the secret)
  TESSIVANE_FAKE_ONCE          marker file: the behaviours below apply only to the first process
                               that creates it
  TESSIVANE_FAKE_EXIT_AT_START exit at once with this status
  TESSIVANE_FAKE_LISTEN_DELAY  seconds to wait before listening
  TESSIVANE_FAKE_CRASH_AFTER   seconds after start to die
  TESSIVANE_FAKE_CRASH_ON_AUDIO  die on the first audio frame
  TESSIVANE_FAKE_REFUSE_AUTH   refuse every auth (close 1008)
  TESSIVANE_FAKE_SILENT        send nothing at all
  TESSIVANE_FAKE_STOP_READING  stop reading a connection after its auth
  TESSIVANE_FAKE_CLOSE_AFTER   close each connection this many seconds after its auth (1001,
                               "stand-in closing")
  TESSIVANE_FAKE_SCRIPT        JSON file [{"after_ms": n, "text": "..."}]: raw texts sent after the
                               first reload_config of each connection; a step with "after_file":
                               path is sent once that file exists (then after its after_ms)
  TESSIVANE_FAKE_SUBTITLE_EVERY  milliseconds: after the first reload_config of each connection, a
                               subtitle this often for as long as the connection lasts (each
                               fifth one final, with a translation)
  TESSIVANE_FAKE_ANSWER_HEADER "Name: value" added to the handshake's answer, asked for or not
  TESSIVANE_FAKE_LAUNCHER      run the server as a child process of this one (which holds no
                               socket) and wait for it, as a small launcher script would

  TESSIVANE_FAKE_FIRST_ANSWER_DELAY  seconds the event loop is kept busy (blocked, as by loading
                               a model) right after the process's first good auth, before it
                               answers anything
  TESSIVANE_FAKE_FAIL_AT_START text written to standard error (and a line to standard output)
                               before exiting with status 1 at start, as a missing model would

Standard library only (the WebSocket side is tessivane/ws.py), so it runs on whatever python3
comes first on PATH, also with -S.
"""

import argparse
import array
import asyncio
import hashlib
import hmac
import itertools
import json
import math
import os
import struct
import subprocess
import sys
import threading
import time

from tessivane import history_store, ws
from tessivane.ws import ConnectionClosed

RMS_THRESHOLD = 0.01
SILENCE_TO_FINAL = 0.3
PARTIAL_EVERY = 0.3
HANDSHAKE_LIMIT = 10.0
AUTH_LIMIT = 10.0

_record_lock = threading.Lock()


def record(event, **fields):
    path = os.environ.get("TESSIVANE_FAKE_RECORD")
    if not path:
        return
    fields.update(event=event, pid=os.getpid(), t=time.monotonic())
    line = json.dumps(fields, sort_keys=True) + "\n"
    with _record_lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line)


class Behaviour:
    def __init__(self, env):
        active = True
        marker = env.get("TESSIVANE_FAKE_ONCE")
        if marker:
            try:
                os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
            except FileExistsError:
                active = False

        def get(name):
            return env.get("TESSIVANE_FAKE_" + name) if active else None

        def number(name):
            value = get(name)
            return float(value) if value else None

        self.exit_at_start = get("EXIT_AT_START")
        self.fail_at_start = get("FAIL_AT_START")
        self.first_answer_delay = number("FIRST_ANSWER_DELAY")
        self.listen_delay = number("LISTEN_DELAY")
        self.crash_after = number("CRASH_AFTER")
        self.crash_on_audio = bool(get("CRASH_ON_AUDIO"))
        self.refuse_auth = bool(get("REFUSE_AUTH"))
        self.silent = bool(get("SILENT"))
        self.stop_reading = bool(get("STOP_READING"))
        self.close_after = number("CLOSE_AFTER")
        self.answer_header = get("ANSWER_HEADER")
        self.subtitle_every = number("SUBTITLE_EVERY")
        self.script = []
        script = env.get("TESSIVANE_FAKE_SCRIPT")
        if script:
            with open(script, encoding="utf-8") as f:
                self.script = json.load(f)


def own_command_line():
    try:
        with open("/proc/self/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return sys.argv


def read_settings(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


class Listener:
    """Turns sound into subtitles: partial lines while it lasts, a final line after it stops."""

    def __init__(self, send):
        self.send = send
        self.in_sound = False
        self.sound_secs = 0.0
        self.silence_secs = 0.0
        self.since_partial = 0.0
        self.heard_secs = 0.0
        self.finals = 0
        self.utterances = itertools.count(1)
        self.utterance_id = None

    async def feed(self, samples, rate, channels):
        if not rate or not channels:
            return
        secs = len(samples) / channels / rate
        self.heard_secs += secs
        rms = math.sqrt(sum(x * x for x in samples) / len(samples)) if samples else 0.0
        if rms >= RMS_THRESHOLD:
            if not self.in_sound:
                self.in_sound = True
                self.sound_secs = 0.0
                self.since_partial = 0.0
                self.utterance_id = "u%d-%d" % (os.getpid(), next(self.utterances))
            self.sound_secs += secs
            self.silence_secs = 0.0
            self.since_partial += secs
            if self.since_partial >= PARTIAL_EVERY:
                self.since_partial = 0.0
                await self.send(
                    {
                        "type": "subtitle",
                        "text": "a sound of %.1f s" % self.sound_secs,
                        "is_final": False,
                        "utterance_id": self.utterance_id,
                    }
                )
        elif self.in_sound:
            self.silence_secs += secs
            if self.silence_secs >= SILENCE_TO_FINAL:
                self.in_sound = False
                self.finals += 1
                await self.send(
                    {
                        "type": "subtitle",
                        "text": "a sound of %.1f s" % self.sound_secs,
                        "translated": "一段 %.1f 秒的声音" % self.sound_secs,
                        "is_final": True,
                        "utterance_id": self.utterance_id,
                        "language": "en",
                    }
                )


class Backend:
    def __init__(self, port, env, behaviour):
        self.port = port
        self.secret = env.get("TESSIVANE_IPC_SECRET", "")
        self.settings_path = env.get("TESSIVANE_SETTINGS_PATH", "")
        self.behaviour = behaviour
        self.ids = itertools.count(1)
        self.history = history_store.FinalRecorder(env.get("TESSIVANE_DATA_DIR"), self.settings_path)
        self.answered_once = False

    async def handle(self, conn):
        conn_id = next(self.ids)
        record("connect", conn=conn_id, request=conn.request, headers=sorted(conn.headers))
        try:
            await self.serve(conn, conn_id)
        except ConnectionClosed as e:
            if e.received:
                record("closed", conn=conn_id, code=e.code, reason=e.reason)
            else:
                record("dropped", conn=conn_id, reason=e.reason, code=e.code)

    async def serve(self, conn, conn_id):
        b = self.behaviour

        async def send(obj):
            if b.silent:
                return
            await conn.send(obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False))
            self.history(obj)

        try:
            data = await asyncio.wait_for(conn.recv(), AUTH_LIMIT)
        except asyncio.TimeoutError:
            record("auth", conn=conn_id, ok=False, first="timeout")
            await conn.close(1008, "auth timeout")
            return
        msg = None
        if isinstance(data, str):
            try:
                msg = json.loads(data)
            except ValueError:
                msg = None
        if not isinstance(msg, dict) or msg.get("type") != "auth" or not isinstance(msg.get("secret"), str):
            record("auth", conn=conn_id, ok=False, first="text" if isinstance(data, str) else "binary")
            await conn.close(1008)
            return
        ok = bool(self.secret) and hmac.compare_digest(msg["secret"].encode(), self.secret.encode())
        record("auth", conn=conn_id, ok=ok, keys=sorted(msg), raw_order=list(msg))
        if not ok or b.refuse_auth:
            await conn.close(1008)
            return
        if b.first_answer_delay and not self.answered_once:
            record("busy", conn=conn_id, secs=b.first_answer_delay)
            time.sleep(b.first_answer_delay)  # the whole loop, as a model loaded in it would
        self.answered_once = True

        if b.close_after is not None:
            asyncio.get_running_loop().call_later(
                b.close_after, lambda: asyncio.ensure_future(conn.close(1001, "stand-in closing"))
            )
        if b.stop_reading:
            record("stop_reading", conn=conn_id)
            await asyncio.Event().wait()

        listener = Listener(send)
        reloads = 0
        while True:
            data = await conn.recv()
            if isinstance(data, bytes):
                await self.on_frame(conn_id, data, listener)
                continue
            try:
                msg = json.loads(data)
            except ValueError:
                record("text", conn=conn_id, raw=data)
                continue
            record("text", conn=conn_id, msg=msg, raw=data)
            kind = msg.get("type") if isinstance(msg, dict) else None
            if kind == "reload_config":
                reloads += 1
                settings = read_settings(self.settings_path)
                self.history.reload_settings()
                record("reload", conn=conn_id, settings_read=settings is not None)
                await send({"type": "asr_connection", "state": "ok"})
                if reloads == 1 and b.script:
                    asyncio.ensure_future(self.play_script(send))
                if reloads == 1 and b.subtitle_every:
                    asyncio.ensure_future(self.play_subtitles(send, b.subtitle_every / 1000.0))
            elif kind == "ping":
                await send({"type": "pong"})
            elif kind == "get_usage":
                await send(
                    {
                        "type": "usage",
                        "tokens_input": int(listener.heard_secs),
                        "tokens_output": listener.finals,
                        "provider": "stand-in",
                        "model": "sound-detector",
                        "session_id": "standin-%d" % os.getpid(),
                    }
                )

    async def play_script(self, send):
        try:
            for step in self.behaviour.script:
                gate = step.get("after_file")
                while gate and not os.path.exists(gate):
                    await asyncio.sleep(0.05)
                await asyncio.sleep(step.get("after_ms", 0) / 1000.0)
                await send(step["text"])
        except (ConnectionClosed, OSError):
            pass

    async def play_subtitles(self, send, every):
        try:
            for n in itertools.count(1):
                await asyncio.sleep(every)
                final = n % 5 == 0
                msg = {
                    "type": "subtitle",
                    "text": "subtitle number %d of a long run" % n,
                    "is_final": final,
                    "utterance_id": "soak-%d" % ((n - 1) // 5),
                }
                if final:
                    msg["translated"] = "长时间运行的第 %d 条字幕" % n
                    msg["language"] = "en"
                await send(msg)
        except (ConnectionClosed, OSError):
            pass

    async def on_frame(self, conn_id, data, listener):
        if len(data) < 16 or data[:4] != b"PCMB":
            record("bad_frame", conn=conn_id, len=len(data))
            return
        rate, frames, channels, r8, r16 = struct.unpack("<IIBBH", data[4:16])
        body = data[16:]
        samples = array.array("f")
        samples.frombytes(body[: len(body) - len(body) % 4])
        if sys.byteorder != "little":
            samples.byteswap()
        record(
            "pcmb",
            conn=conn_id,
            len=len(data),
            rate=rate,
            frames=frames,
            channels=channels,
            reserved=r8 + r16,
            samples=len(samples),
            sha256=hashlib.sha256(body).hexdigest(),
        )
        if self.behaviour.crash_on_audio:
            os._exit(3)
        await listener.feed(samples, rate, channels)


async def run(port, behaviour):
    if behaviour.crash_after is not None:
        asyncio.get_running_loop().call_later(behaviour.crash_after, os._exit, 3)
    if behaviour.listen_delay:
        await asyncio.sleep(behaviour.listen_delay)
    backend = Backend(port, os.environ, behaviour)
    extra = None
    if behaviour.answer_header:
        name, _, value = behaviour.answer_header.partition(":")
        extra = {name.strip(): value.strip()}
    # No pings of its own: the native side keeps the link alive with JSON messages, and pings
    # would hide a silent backend from its idle rule.
    server = await ws.serve(backend.handle, "127.0.0.1", port, HANDSHAKE_LIMIT, extra)
    record("listening", port=port)
    async with server:
        await server.serve_forever()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="tessivane.main")
    parser.add_argument("--port", type=int, required=True)
    args = parser.parse_args(argv)
    if os.environ.get("TESSIVANE_FAKE_LAUNCHER"):
        server_env = {k: v for k, v in os.environ.items() if k != "TESSIVANE_FAKE_LAUNCHER"}
        record("launcher", port=args.port)
        flags = [f for f in ("-S",) if sys.flags.no_site]
        server = subprocess.Popen(
            [sys.executable, *flags, "-m", "tessivane.main", "--port", str(args.port)], env=server_env
        )
        sys.exit(server.wait())
    env = os.environ
    behaviour = Behaviour(env)
    record(
        "start",
        cmdline=own_command_line(),
        cwd=os.getcwd(),
        port=args.port,
        data_dir=env.get("TESSIVANE_DATA_DIR"),
        settings_path=env.get("TESSIVANE_SETTINGS_PATH"),
        models_dir=env.get("TESSIVANE_MODELS_DIR"),
        secret_len=len(env.get("TESSIVANE_IPC_SECRET", "")),
    )
    if behaviour.exit_at_start is not None:
        os._exit(int(behaviour.exit_at_start))
    if behaviour.fail_at_start is not None:
        print("stand-in backend starting on port %d" % args.port, flush=True)
        print(behaviour.fail_at_start, file=sys.stderr, flush=True)
        sys.exit(1)
    try:
        asyncio.run(run(args.port, behaviour))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
