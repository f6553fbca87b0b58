"""The benchmark report: each row a figure of the program beside a reference measured in the same
run, alternating program and reference, several repetitions, median and spread (min..max).
Runs under the private desktop.    bench.py BUILD_DIR REPORT [--quick]"""

import json
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc_memory  # noqa: E402
from soak import Program, sample_growth  # noqa: E402

QUICK = "--quick" in sys.argv
BUILD = os.path.abspath(sys.argv[1])
REPORT = sys.argv[2]
REPS = 1 if QUICK else 5
PROGRAM = os.path.join(BUILD, "tessivane")
REFERENCE = os.path.join(BUILD, "bench", "bench_ui_reference")
PROGRAM_NO_PAUSES = os.path.join(BUILD, "bench", "bench_tessivane_no_pauses")
PAINT_WATCH = os.path.join(BUILD, "bench", "bench_paint_watch")
OVERLAY_TITLE = "Tessivane Subtitle"
rows = []


def figure(values, unit, digits=1):
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    med = statistics.median(values)
    if len(values) == 1:
        return "%.*f %s" % (digits, med, unit)
    return "%.*f %s (%.*f..%.*f)" % (digits, med, unit, digits, min(values), digits, max(values))


def row(what, program, reference, ref_name):
    rows.append((what, program, reference, ref_name))
    print("bench: %s: %s | %s: %s" % (what, program, ref_name, reference), flush=True)


class Reference:
    """The minimal GTK + WebKitGTK program with the program's two windows, idle unless told
    `("--every", MS)` (the stand-in's steady run: the same messages the program gets with
    SUBTITLE_EVERY MS)."""

    TITLE = "Reference Subtitle"

    def __init__(self, mode=("--idle",)):
        self.paint = PaintWatch(self.TITLE)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([REFERENCE, *mode], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class PaintWatch:
    """Times the first paint of a window's page content on the screen (bench_paint_watch), the one
    measure of "shown" for the program and its reference alike."""

    def __init__(self, title):
        self.proc = subprocess.Popen([PAINT_WATCH, "--title", title, "--since", "%.6f" % time.time(), "--seconds", "60",
                                      "--every-ms", "20", "--after-paint", "0"], stdout=subprocess.PIPE, text=True)

    def first_paint_ms(self):
        out, _ = self.proc.communicate(timeout=120)
        s = json.loads(out.strip().splitlines()[-1]).get("first_paint_s")
        return s * 1000 if s is not None else None


def until(cond, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False


def thread_wakeups(pid):
    """{(process, thread): wake-ups} over the process tree."""
    out = {}
    for p in proc_memory.tree(pid):
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tids:
            n = proc_memory.wakeups(p, int(tid))
            if n is not None:
                out[(p, tid)] = n
    return out


def wakeups_per_second(pid, seconds):
    """(all processes, the backend's) wake-ups a second over the next `seconds`, thread by thread:
    a thread that ends meanwhile takes its count with it, so summing two totals could even go negative;
    a new thread counts from zero."""
    before = thread_wakeups(pid)
    time.sleep(seconds)
    after = thread_wakeups(pid)
    total = backend = 0
    for key, n in after.items():
        delta = n - before.get(key, 0)
        total += delta
        if proc_memory.comm(key[0]).startswith("python"):
            backend += delta
    return total / seconds, backend / seconds


def memory_by_role(pid, overlay_title):
    """{'native', 'overlay', 'panel', 'network'} -> rollup; the backend left out."""
    return {role: mem for role, _, mem in proc_memory.labelled(pid, overlay_title) if role != "backend"}


def timed_start(binary, overlay_ms, link_ms):
    """Starts the program and notes when its overlay first paints and when its link is up; returns it
    running."""
    paint = PaintWatch(OVERLAY_TITLE)
    prog = Program(binary)
    try:
        shown = paint.first_paint_ms()
        if shown is not None:
            overlay_ms.append(shown)
        if prog.wait_linked():
            link_ms.append((time.monotonic() - prog.started) * 1000)
    except BaseException:
        prog.stop()
        raise
    return prog


def start_rows():
    overlay_ms, link_ms, ref_ms = [], [], []
    overlay_np_ms, link_np_ms = [], []
    program_mem, ref_mem = [], []
    wake_prog, wake_backend, wake_ref = [], [], []
    idle = 5 if QUICK else 30
    for _ in range(REPS):
        prog = timed_start(PROGRAM, overlay_ms, link_ms)
        try:
            prog.wait_capturing()
            time.sleep(3)
            program_mem.append(memory_by_role(prog.pid, OVERLAY_TITLE))
            total, backend = wakeups_per_second(prog.pid, idle)
            wake_prog.append(total)
            wake_backend.append(backend)
        finally:
            prog.stop()
        timed_start(PROGRAM_NO_PAUSES, overlay_np_ms, link_np_ms).stop()
        ref = Reference()
        try:
            shown = ref.paint.first_paint_ms()
            if shown is not None:
                ref_ms.append(shown)
            time.sleep(3)
            ref_mem.append(memory_by_role(ref.pid, Reference.TITLE))
            wake_ref.append(wakeups_per_second(ref.pid, idle)[0])
        finally:
            ref.stop()
    first_paint = "minimal GTK+WebKit window's first paint"
    row("start to the overlay's first paint", figure(overlay_ms, "ms", 0), figure(ref_ms, "ms", 0), first_paint)
    row("start to link up (backend has the settings)", figure(link_ms, "ms", 0), figure(ref_ms, "ms", 0), first_paint)
    row("start to the overlay's first paint, without the setup's fixed pauses", figure(overlay_np_ms, "ms", 0),
        figure(ref_ms, "ms", 0), first_paint)
    row("start to link up, without the setup's fixed pauses", figure(link_np_ms, "ms", 0), figure(ref_ms, "ms", 0),
        first_paint)
    for role in sorted({k for m in program_mem for k in m}):
        for key, name in (("pss", "PSS"), ("private_anon", "private anonymous")):
            row("memory %s, %s" % (name, role), figure([m[role][key] / 1024 for m in program_mem if role in m], "MB"),
                figure([m[role][key] / 1024 for m in ref_mem if role in m], "MB") if any(role in m for m in ref_mem)
                else "n/a", "minimal GTK+WebKit program")
    row("idle wake-ups (voluntary context switches/s over %d s, all processes; the program capturing)" % idle,
        figure(wake_prog, "/s"), figure(wake_ref, "/s"), "minimal GTK+WebKit program")
    row("of which the speech backend (it receives the captured audio; the reference has none)",
        figure(wake_backend, "/s"), "n/a", "minimal GTK+WebKit program")


def growth_row():
    minutes = 1 if QUICK else 10
    prog = Program(PROGRAM, {"SUBTITLE_EVERY": "200"})
    ref = Reference(("--every", "200"))
    try:
        prog.wait_linked()
        prog.wait_capturing()
        ref.paint.first_paint_ms()
        time.sleep(5)
        ref_first = memory_by_role(ref.pid, Reference.TITLE)
        samples = sample_growth(prog, minutes, tag="bench")
        ref_last = memory_by_role(ref.pid, Reference.TITLE)
    finally:
        prog.stop()
        ref.stop()
    first, last = samples[0], samples[-1]
    for role in first:
        if role in last and role != "backend":
            grow = (last[role]["private_anon"] - first[role]["private_anon"]) / 1024
            ref_grow = ((ref_last[role]["private_anon"] - ref_first[role]["private_anon"]) / 1024
                        if role in ref_first and role in ref_last else None)
            row("private anonymous growth over %d min of subtitles every 200 ms, %s" % (minutes, role),
                "%+.1f MB" % grow, "%+.1f MB" % ref_grow if ref_grow is not None else "n/a",
                "minimal program fed the same messages")


def perf_rows():
    """The performance bench's table (start, idle, UI side CPU while subtitles flow, capture and link
    threads vs parec, log volume), one run of scripts/bench-perf with its own rounds, its rows taken
    over as they are (the native floor's figure beside the reference's)."""
    out = os.path.join(os.path.dirname(os.path.abspath(REPORT)), "perf")
    seconds, rounds = ("10", "1") if QUICK else ("60", "3")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    subprocess.run([os.path.join(root, "scripts", "bench-perf"), "--seconds", seconds, "--rounds", rounds,
                    "--build", BUILD, "--out", out], check=True, stdout=subprocess.DEVNULL, timeout=3600)
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 5 and cells[0] not in ("figure", "---") and (cells[1] or cells[2] or cells[4]):
                reference = cells[2] + ("; native floor " + cells[3] if cells[3] else "")
                row(cells[0] + " (performance bench)", cells[1] + (" (%s)" % cells[4] if cells[4] else ""), reference,
                    "the performance bench's references, %s round(s)" % rounds)


def gbench(name, env=None, extra=()):
    """Runs tests/bench's Google Benchmark program; {benchmark name: {counter: value}}."""
    exe = os.path.join(BUILD, "bench", "bench_" + name)
    if not os.path.exists(exe):
        return {}
    out = subprocess.run([exe, "--benchmark_format=json", *extra], env=env or os.environ,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    try:
        data = json.loads(out.stdout)
    except ValueError:
        return {}
    return {b["name"].split("/")[0] if "/" not in b["name"] or "iterations" in b["name"] else b["name"]: b
            for b in data.get("benchmarks", [])}


def by_prefix(results, prefix):
    """The result whose benchmark name starts with prefix (names carry /min_time:... and such)."""
    for name, values in results.items():
        if name.split("/")[0] == prefix:
            return values
    return None


def latency_rows():
    """p50/p99 of the bridge, the IPC audio path and the subtitle path, each beside its bare
    counterpart: a WebKit view with a script message handler and nothing of ours (bridge, subtitle
    path), a plain WebSocket client on loopback (audio)."""
    specs = [
        ("bridge_latency", "BM_InvokeRoundTrip", "bridge invoke round trip", "us",
         ("webkit_message", "BM_BareMessageRoundTrip", "bare WebKit script message round trip")),
        ("bridge_latency", "BM_EmitToListener", "bridge emit to listener", "us",
         ("webkit_message", "BM_BareScriptToMessage", "bare WebKit script run until its message")),
        ("ipc_audio", "BM_BridgeToSocket", "IPC audio, chunk to the backend's socket", "us",
         ("ipc_audio", "BM_PlainWebSocketToSocket", "plain WebSocket write on loopback, same frame")),
        ("app_subtitle_path", "BM_BackendMessageToPageListenerAndBack", "subtitle path, backend message to page listener",
         "ms", ("webkit_message", "BM_BareScriptToMessage", "bare WebKit script run until its message")),
    ]
    runs = {}
    programs = sorted({s[0] for s in specs} | {s[4][0] for s in specs})
    for _ in range(REPS):
        for prog in programs:  # the program's benchmark and its reference alternate
            for bench, values in gbench(prog).items():
                runs.setdefault((prog, bench.split("/")[0]), []).append(values)
    for prog, bench, what, unit, (ref_prog, ref_bench, ref_name) in specs:
        scale = 1000.0 if unit == "ms" else 1.0  # the references count in microseconds
        for q in ("p50", "p99"):
            got = [r[q + "_" + unit] for r in runs.get((prog, bench), []) if q + "_" + unit in r]
            ref = [r[q + "_us"] / scale for r in runs.get((ref_prog, ref_bench), []) if q + "_us" in r]
            row("%s %s" % (what, q), figure(got, unit), figure(ref, unit), ref_name)


def transfer_rows():
    """The models' download, SHA-256 and extraction beside curl -o, sha256sum and unzip (one run of
    bench_models_transfer, which alternates them itself), in MB/s."""
    exe = os.path.join(BUILD, "bench", "bench_models_transfer")
    size = "20" if QUICK else "200"
    env = dict(os.environ, TESSIVANE_BENCH_ROUNDS=str(REPS), TESSIVANE_BENCH_ARCHIVE_MB=size)
    out = subprocess.run([exe], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                         timeout=900, check=True).stdout
    names = {"download": "model download from loopback", "sha256": "model archive SHA-256",
             "extract": "model archive extraction"}
    for line in out.splitlines():
        m = re.match(r"(\w+)\s+ours\s+(.+? MB/s(?: \(.*?\))?)\s+(\S.*?)\s+([\d.]+ MB/s(?: \(.*?\))?)\s+ratio", line)
        if m and m.group(1) in names:
            row("%s (%s MB archive)" % (names[m.group(1)], size), m.group(2), m.group(4), m.group(3))


def verify_rows():
    """The updater's signature check of a 50 MB package beside minisign -V on the same files."""
    ours, ref = [], []
    for _ in range(REPS):
        results = gbench("updater_verify")
        for values, into in ((by_prefix(results, "BM_UpdaterVerify"), ours), (by_prefix(results, "BM_MinisignCli"), ref)):
            if values and not values.get("error_occurred"):
                into.append(values["real_time"])
    row("updater signature check, 50 MB package", figure(ours, "ms"), figure(ref, "ms"), "minisign -V")


def main():
    started = time.monotonic()
    for step in (start_rows, perf_rows, latency_rows, transfer_rows, verify_rows, growth_row):
        try:
            step()
        except Exception as e:  # a broken row is reported, the others still run
            row(step.__name__, "error: %s" % e, "", "")
    lines = ["# Benchmark report%s" % (" (quick: one repetition, short durations)" if QUICK else
                                        " (%d repetitions, median (min..max))" % REPS), "",
             "| figure | program | reference | reference is |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % r for r in rows]
    lines += ["", "Took %.0f s." % (time.monotonic() - started)]
    text = "\n".join(lines) + "\n"
    os.makedirs(os.path.dirname(REPORT), exist_ok=True)
    with open(REPORT, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
