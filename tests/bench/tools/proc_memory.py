"""A process tree from /proc: each process's role, its memory (PSS, private and private anonymous)
and its wake-ups. Shared by the soak run, the benchmark report and the performance bench."""

import os
import re
import subprocess


def children(pid):
    out = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(root):
    """The root and every descendant, parents first."""
    seen, todo = [], [root]
    while todo:
        pid = todo.pop(0)
        if pid in seen:
            continue
        seen.append(pid)
        todo += sorted(children(pid))
    return seen


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup(pid):
    """{'pss', 'private', 'private_anon'} in KiB, or None once the process is gone. Private
    anonymous: private pages of mappings without a file (heap, stacks, anonymous mmap)."""
    pss = private = private_anon = 0
    anon = False
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                parts = line.split()
                if not parts[0].endswith(":"):
                    path = parts[5] if len(parts) > 5 else ""
                    anon = path == "" or (path.startswith("[") and path not in ("[vdso]", "[vvar]", "[vsyscall]"))
                    continue
                key = parts[0]
                if key == "Pss:":
                    pss += int(parts[1])
                elif key in ("Private_Clean:", "Private_Dirty:"):
                    private += int(parts[1])
                    if anon:
                        private_anon += int(parts[1])
    except (OSError, ValueError, IndexError):
        return None
    return {"pss": pss, "private": private, "private_anon": private_anon}


def window_size(title):
    """(width, height) of the window with exactly this title on the display, or None."""
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True).stdout
    w, h = re.search(r"Width: (\d+)", out), re.search(r"Height: (\d+)", out)
    return (int(w.group(1)), int(h.group(1))) if w and h else None


def shared_buffers(pid):
    """Sizes in bytes of the shared memory WebKit maps in a process (a page's painted picture is one)."""
    sizes = set()
    try:
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                if "WebKitSharedMemory" in line:
                    start, end = line.split()[0].split("-")
                    sizes.add(int(end, 16) - int(start, 16))
    except OSError:
        pass
    return sizes


def roles(root, overlay_title):
    """{pid: role} for the tree: "native" (the root), "overlay" (the web process that paints the
    window titled overlay_title: it maps a picture of that window's size), "panel" (any other web
    process; numbered when there are more), "network", "backend" (the speech backend), else the
    process name. Pairs the processes of two programs by what they do, whatever order they start in."""
    size = window_size(overlay_title)
    picture = -(-size[0] * size[1] * 4 // 4096) * 4096 if size else None
    out, counts = {}, {}
    for pid in tree(root):
        name = comm(pid)
        if pid == root:
            role = "native"
        elif name.startswith("WebKitWebProces"):
            role = "overlay" if picture and picture in shared_buffers(pid) else "panel"
        elif name.startswith("WebKitNetwork"):
            role = "network"
        elif name.startswith("python"):
            role = "backend"
        else:
            role = name
        counts[role] = counts.get(role, 0) + 1
        out[pid] = role if counts[role] == 1 else "%s#%d" % (role, counts[role])
    return out


def labelled(root, overlay_title):
    """[(role, pid, rollup)] for the tree (roles as roles() names them)."""
    out = []
    for pid, role in roles(root, overlay_title).items():
        mem = rollup(pid)
        if mem is not None:
            out.append((role, pid, mem))
    return out


def wakeups(pid, tid):
    """The wake-ups of one thread so far: its voluntary context switches (each time it waited and was
    woken again; being pre-empted is no wake-up). The one definition every figure of wake-ups uses."""
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
