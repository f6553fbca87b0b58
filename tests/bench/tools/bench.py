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


def visible(title):
    """A window of that title is mapped and shows something: the program maps its overlay with an
    empty shape and gives it its full shape once the page has painted."""
    ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout.split()
    for wid in ids:
        shape = subprocess.run(["xwininfo", "-shape", "-id", wid], capture_output=True, text=True).stdout
        if "Window shape extents:  0x0+" not in shape:
            return True
    return False


class Reference:
    """The minimal GTK + WebKitGTK program with the program's two windows, idle unless told
    `("--every", MS)`."""

    def __init__(self, mode=("--idle",)):
        self.started = time.monotonic()
        self.proc = subprocess.Popen([REFERENCE, *mode], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.pid = self.proc.pid

    def wait_shown(self):
        return until(lambda: visible("Reference Subtitle"))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def until(cond, limit=90):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return False


def thread_switches(pid):
    """{(process, thread): context switches} over the process tree."""
    out = {}
    for p in proc_memory.tree(pid):
        try:
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/status" % (p, tid)) as f:
                    out[(p, tid)] = sum(int(line.split()[1]) for line in f
                                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except OSError:
            continue
    return out


def switches_per_second(pid, seconds):
    """(all processes, the backend's) context switches a second over the next `seconds`, thread by thread:
    a thread that ends meanwhile takes its count with it, so summing two totals could even go negative;
    a new thread counts from zero."""
    before = thread_switches(pid)
    time.sleep(seconds)
    after = thread_switches(pid)
    total = backend = 0
    for key, n in after.items():
        delta = n - before.get(key, 0)
        total += delta
        if proc_memory.comm(key[0]).startswith("python"):
            backend += delta
    return total / seconds, backend / seconds


def memory_by_role(pid):
    """{'native', 'WebKitWebProces', 'WebKitWebProces#2', ...} -> rollup; the backend left out."""
    out = {}
    for label, _, mem in proc_memory.labelled(pid):
        if label.startswith("python"):
            continue
        out["native" if label in ("tessivane", "bench_ui_refere") else label] = mem
    return out


def timed_start(binary, overlay_ms, link_ms):
    """Starts the program and notes when its overlay shows and when its link is up; returns it running."""
    prog = Program(binary)
    try:
        if until(lambda: visible("Tessivane Subtitle")):
            overlay_ms.append((time.monotonic() - prog.started) * 1000)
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
            time.sleep(3)
            program_mem.append(memory_by_role(prog.pid))
            total, backend = switches_per_second(prog.pid, idle)
            wake_prog.append(total)
            wake_backend.append(backend)
        finally:
            prog.stop()
        timed_start(PROGRAM_NO_PAUSES, overlay_np_ms, link_np_ms).stop()
        ref = Reference()
        try:
            if ref.wait_shown():
                ref_ms.append((time.monotonic() - ref.started) * 1000)
            time.sleep(3)
            ref_mem.append(memory_by_role(ref.pid))
            wake_ref.append(switches_per_second(ref.pid, idle)[0])
        finally:
            ref.stop()
    row("start to overlay visible", figure(overlay_ms, "ms", 0), figure(ref_ms, "ms", 0), "minimal GTK+WebKit window visible")
    row("start to link up (backend has the settings)", figure(link_ms, "ms", 0), figure(ref_ms, "ms", 0),
        "minimal GTK+WebKit window visible")
    row("start to overlay visible, without the setup's fixed pauses", figure(overlay_np_ms, "ms", 0),
        figure(ref_ms, "ms", 0), "minimal GTK+WebKit window visible")
    row("start to link up, without the setup's fixed pauses", figure(link_np_ms, "ms", 0), figure(ref_ms, "ms", 0),
        "minimal GTK+WebKit window visible")
    for role in sorted({k for m in program_mem for k in m}):
        ref_role = role if any(role in m for m in ref_mem) else None
        for key, name in (("pss", "PSS"), ("private_anon", "private anonymous")):
            row("memory %s, %s" % (name, role), figure([m[role][key] / 1024 for m in program_mem if role in m], "MB"),
                figure([m[ref_role][key] / 1024 for m in ref_mem if ref_role in m], "MB") if ref_role else "n/a",
                "minimal GTK+WebKit program")
    row("idle wake-ups (context switches/s over %d s, all processes)" % idle, figure(wake_prog, "/s"),
        figure(wake_ref, "/s"), "minimal GTK+WebKit program")
    row("of which the speech backend (it receives the captured audio; the reference has none)",
        figure(wake_backend, "/s"), "n/a", "minimal GTK+WebKit program")


def growth_row():
    minutes = 1 if QUICK else 10
    prog = Program(PROGRAM, {"SUBTITLE_EVERY": "200"})
    ref = Reference(("--every", "200"))
    try:
        prog.wait_linked()
        ref.wait_shown()
        time.sleep(5)
        ref_first = memory_by_role(ref.pid)
        samples = sample_growth(prog, minutes, tag="bench")
        ref_last = memory_by_role(ref.pid)
    finally:
        prog.stop()
        ref.stop()
    first, last = samples[0], samples[-1]
    for label in first:
        if label in last and not label.startswith("python"):
            role = "native" if label == "tessivane" else label
            grow = (last[label]["private_anon"] - first[label]["private_anon"]) / 1024
            ref_grow = ((ref_last[role]["private_anon"] - ref_first[role]["private_anon"]) / 1024
                        if role in ref_first and role in ref_last else None)
            row("private anonymous growth over %d min of subtitles every 200 ms, %s" % (minutes, role),
                "%+.1f MB" % grow, "%+.1f MB" % ref_grow if ref_grow is not None else "n/a",
                "minimal program showing a new line every 200 ms")


def perf_rows():
    """The performance bench's table (UI side CPU, capture and link threads vs parec, log volume,
    first paint), one run of scripts/bench-perf, its rows taken over as they are."""
    out = os.path.join(os.path.dirname(os.path.abspath(REPORT)), "perf")
    seconds = "10" if QUICK else "60"
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    subprocess.run([os.path.join(root, "scripts", "bench-perf"), "--seconds", seconds, "--build", BUILD, "--out", out],
                   check=True, stdout=subprocess.DEVNULL, timeout=900)
    with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) == 4 and cells[0] not in ("figure", "---"):
                row(cells[0] + " (performance bench, one run)", cells[1], cells[2], "the performance bench's own reference")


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
