"""Long run of the program under the private desktop: the stand-in backend sends a subtitle every
200 ms; the memory of every process of the program is sampled each minute and the growth printed.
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


def mb(kib):
    return kib / 1024.0


class Program:
    """The program started as a user would, in a fresh application folder, with the stand-in
    backend's test behaviours from `behaviours` (TESSIVANE_FAKE_<name>)."""

    def __init__(self, binary, behaviours=None):
        self.root = tempfile.mkdtemp(prefix="tessivane-bench.")
        appdata, run = os.path.join(self.root, "appdata"), os.path.join(self.root, "run")
        os.makedirs(appdata)
        os.makedirs(run, mode=0o700)
        self.record = os.path.join(self.root, "backend-record.jsonl")
        env = dict(os.environ, APPDATA=appdata, XDG_RUNTIME_DIR=run, TESSIVANE_FAKE_RECORD=self.record)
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
        sample = {label: mem for label, _, mem in proc_memory.labelled(prog.pid)}
        samples.append(sample)
        print("%s: minute %d: %s" % (tag, minute, ", ".join(
            "%s %.1f/%.1f MB" % (k, mb(v["pss"]), mb(v["private"])) for k, v in sample.items())), flush=True)
    return samples


def main():
    binary, minutes = sys.argv[1], float(sys.argv[2])
    report = sys.argv[3] if len(sys.argv) > 3 else None
    prog = Program(binary, {"SUBTITLE_EVERY": "200"})
    try:
        if not prog.wait_linked():
            sys.exit("soak: the backend never got the settings (program rc %s)" % prog.proc.poll())
        time.sleep(10)  # both pages loaded, subtitles flowing
        samples = sample_growth(prog, minutes)
    finally:
        prog.stop()

    first, last = samples[0], samples[-1]
    lines = ["Soak: %d minutes, a subtitle every 200 ms (MB; PSS / private / private anonymous)" % (len(samples) - 1),
             "", "| process | PSS start | PSS end | PSS growth | private start | private end | private growth "
             "| private anon growth |", "|---|---|---|---|---|---|---|---|"]
    for label in first:
        if label not in last:
            lines.append("| %s | %.1f | gone | | | | | |" % (label, mb(first[label]["pss"])))
            continue
        a, b = first[label], last[label]
        lines.append("| %s | %.1f | %.1f | %+.1f | %.1f | %.1f | %+.1f | %+.1f |" % (
            label, mb(a["pss"]), mb(b["pss"]), mb(b["pss"] - a["pss"]), mb(a["private"]), mb(b["private"]),
            mb(b["private"] - a["private"]), mb(b["private_anon"] - a["private_anon"])))
    for label in last:
        if label not in first:
            lines.append("| %s (new) | | %.1f | | | %.1f | | |" % (label, mb(last[label]["pss"]), mb(last[label]["private"])))
    text = "\n".join(lines) + "\n"
    print(text)
    if report:
        with open(report, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
