#!/usr/bin/env python3
"""Fails when the modules of src/ include or link each other in a circle: prints each circle found.

A module is a folder of src/ (platform/<part> counts as one each); an arrow runs from a module to
every other module one of its files includes by a quoted "module/..." path, and to every module
its tessivane_module(... DEPS ...) line in CMakeLists.txt names."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
src = root / "src"
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(rel):
    parts = pathlib.PurePosixPath(rel).parts
    if len(parts) < 2:
        return None
    return "/".join(parts[:2]) if parts[0] == "platform" and len(parts) > 2 else parts[0]


modules = {module_of(p.relative_to(src).as_posix()) for p in src.rglob("*") if p.is_file()} - {None}
arrows = {m: set() for m in modules}
for path in src.rglob("*"):
    if path.suffix not in (".cpp", ".hpp", ".in") or not path.is_file():
        continue
    here = module_of(path.relative_to(src).as_posix())
    if here is None:
        continue
    for target in include.findall(path.read_text(errors="replace")):
        there = module_of(target)
        if there in modules and there != here:
            arrows[here].add(there)

targets = {m.replace("/", "_"): m for m in modules}
for line in re.findall(r"^tessivane_module\(([^)]*)\)", (root / "CMakeLists.txt").read_text(), re.M):
    words = line.split()
    here = words[0]
    for dep in words[2:] if len(words) > 1 and words[1] == "DEPS" else []:
        if here in modules and dep in targets and targets[dep] != here:
            arrows[here].add(targets[dep])

circles = []
state = {}
stack = []


def visit(m):
    state[m] = "open"
    stack.append(m)
    for n in sorted(arrows[m]):
        if state.get(n) == "open":
            circles.append(stack[stack.index(n):] + [n])
        elif n not in state:
            visit(n)
    stack.pop()
    state[m] = "done"


for m in sorted(modules):
    if m not in state:
        visit(m)
for c in circles:
    print("circle: " + " -> ".join(c))
sys.exit(1 if circles else 0)
