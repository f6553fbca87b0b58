"""Long run of the program under the private desktop: the stand-in backend sends a subtitle every
200 ms while the program captures the desktop's speakers; the memory of every process of the
program (by role: native, overlay, panel, network, backend) is sampled each minute and the growth
printed, from the first sample and from the one after the warm-up (the first WARM_UP minutes).
    soak.py BINARY MINUTES [REPORT]"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import proc_memory  # noqa: E402

OVERLAY_TITLE = "Tessivane Subtitle"
WARM_UP = 5  # minutes


def mb(kib):
    return kib / 1024.0


class Program:
    """The program started as a user would, in a fresh application folder, with the stand-in
    backend's test behaviours from `behaviours` (TESSIVANE_FAKE_<name>). It has a runtime folder of
    its own (its single-instance lock) but the desktop's sound server, so it captures the desktop's
    speakers as a user's program does."""

    def __init__(self, binary, behaviours=None):
        self.root = tempfile.mkdtemp(prefix="tessivane-bench.")
        appdata, run = os.path.join(self.root, "appdata"), os.path.join(self.root, "run")
        os.makedirs(appdata)
        os.makedirs(run, mode=0o700)
        self.record = os.path.join(self.root, "backend-record.jsonl")
        self.log = os.path.join(appdata, "com.tessivane.desktop", "logs", "desktop.log")
        env = dict(os.environ, APPDATA=appdata, XDG_RUNTIME_DIR=run, TESSIVANE_FAKE_RECORD=self.record)
        if "XDG_RUNTIME_DIR" in os.environ and "PULSE_SERVER" not in os.environ:
            env["PULSE_SERVER"] = "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "native")
        for name, value in (behaviours or {}).items():
            env["TESSIVANE_FAKE_" + name] = value
        self.started = time.monotonic()
        err = open(os.path.join(self.root, "program.stderr"), "w")
        self.proc = subprocess.Popen([binary], env=env, stdout=err, stderr=subprocess.STDOUT)
        self.pid = self.proc.pid

    def linked(self):
        """True once the backend has had the settings (the link is up)."""
        try:
            with open(self.record, encoding="utf-8") as f:
                return '"reload"' in f.read()
        except OSError:
            return False

    def wait_linked(self, limit=90):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.linked():
                return True
            time.sleep(0.02)
        return False

    def capturing(self):
        """True once the program has opened its capture device."""
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return "capture format: " in f.read()
        except OSError:
            return False

    def wait_capturing(self, limit=90):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.capturing():
                return True
            time.sleep(0.1)
        return False

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def sample_growth(prog, minutes, tag="soak"):
    """Samples the program's processes at the start and after each minute; the samples."""
    samples = []
    start = time.monotonic()
    for minute in range(int(minutes) + 1):
        while time.monotonic() < start + 60 * minute:
            if prog.proc.poll() is not None:
                sys.exit("%s: the program ended after %d minutes (rc %s)" % (tag, minute, prog.proc.returncode))
            time.sleep(1)
        sample = {label: mem for label, _, mem in proc_memory.labelled(prog.pid, OVERLAY_TITLE)}
        samples.append(sample)
        print("%s: minute %d: %s" % (tag, minute, ", ".join(
            "%s %.1f/%.1f/%.1f MB" % (k, mb(v["pss"]), mb(v["private"]), mb(v["private_anon"]))
            for k, v in sample.items())), flush=True)
    return samples


def main():
    binary, minutes = sys.argv[1], float(sys.argv[2])
    report = sys.argv[3] if len(sys.argv) > 3 else None
    prog = Program(binary, {"SUBTITLE_EVERY": "200"})
    try:
        if not prog.wait_linked():
            sys.exit("soak: the backend never got the settings (program rc %s)" % prog.proc.poll())
        if not prog.wait_capturing():
            sys.exit("soak: the program never opened its capture device")
        time.sleep(10)  # both pages loaded, subtitles flowing
        samples = sample_growth(prog, minutes)
    finally:
        prog.stop()

    first, last = samples[0], samples[-1]
    warm = samples[min(WARM_UP, len(samples) - 1)]
    # Private file pages turn shared while another process maps the same files (a second WebKit
    # program, another build's run): private anonymous memory, the heap and the stacks, is what
    # grows when a process keeps what it no longer needs.
    lines = ["Soak: %d minutes, a subtitle every 200 ms, capture running (MB; PSS / private / private anonymous; "
             "growth after warm-up: from minute %d on)" % (len(samples) - 1, min(WARM_UP, len(samples) - 1)),
             "", "| process | PSS start | PSS end | PSS growth | private start | private end | private growth "
             "| private anon growth | private growth after warm-up | private anon growth after warm-up "
             "| PSS growth after warm-up |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    for label in first:
        if label not in last:
            lines.append("| %s | %.1f | gone | | | | | | | | |" % (label, mb(first[label]["pss"])))
            continue
        a, b = first[label], last[label]
        w = warm.get(label, a)
        lines.append("| %s | %.1f | %.1f | %+.1f | %.1f | %.1f | %+.1f | %+.1f | %+.1f | %+.1f | %+.1f |" % (
            label, mb(a["pss"]), mb(b["pss"]), mb(b["pss"] - a["pss"]), mb(a["private"]), mb(b["private"]),
            mb(b["private"] - a["private"]), mb(b["private_anon"] - a["private_anon"]),
            mb(b["private"] - w["private"]), mb(b["private_anon"] - w["private_anon"]), mb(b["pss"] - w["pss"])))
    for label in last:
        if label not in first:
            lines.append("| %s (new) | | %.1f | | | %.1f | | | | | |" % (label, mb(last[label]["pss"]),
                                                                       mb(last[label]["private"])))
    text = "\n".join(lines) + "\n"
    print(text)
    if report:
        with open(report, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
