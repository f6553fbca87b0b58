"""Memory of a process tree from /proc: PSS, private and private anonymous memory per process.
Shared by the soak run and the benchmark report."""

import os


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


def labelled(root):
    """[(label, pid, rollup)] for the tree: the label is the process name, numbered when repeated
    (WebKitWebProces#2), so two samples of one run line up."""
    counts, out = {}, []
    for pid in tree(root):
        name = comm(pid)
        counts[name] = counts.get(name, 0) + 1
        label = name if counts[name] == 1 else "%s#%d" % (name, counts[name])
        mem = rollup(pid)
        if mem is not None:
            out.append((label, pid, mem))
    return out
