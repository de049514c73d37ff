#!/usr/bin/env python3
"""Fails on an #include "..." under src/ that points to a higher layer or across to a sibling,
or out of a folder that reaches less than its layer (the window toolkit).

Usage: check_layers.py [SRC_DIR]   (default: the src/ folder beside this script's folder)
Prints one line per offending include (file:line: from -> to) and exits 1 when there is any.
"""
import os
import re
import sys

# Each layer and the layers it may include (its own folder always). This table
# is the one place that says which way the code may point.
ALLOWED = {
    "core": [],
    "crypto": ["core"],
    "net": ["core", "crypto"],
    "sdk": ["core", "crypto", "net"],
    "store": ["core", "crypto", "net", "sdk"],
    "bill": ["core", "crypto", "sdk"],
    "protocol": ["core", "crypto", "net", "sdk", "store"],
    "box": ["core", "crypto", "net", "sdk", "store", "protocol"],
    "sync": ["core", "crypto", "net", "sdk", "store", "protocol", "box"],
    "app": ["core", "crypto", "net", "sdk", "store", "protocol", "box", "sync"],
    "gui": ["core", "crypto", "net", "sdk", "store", "bill", "protocol", "box", "sync", "app"],
    "setup": ["core", "crypto", "net", "sdk", "store", "bill", "protocol", "box", "sync", "app", "gui"],
}
# Files directly in src/ (the program's entry point) sit on top.
TOP = ["app", "gui", "setup"]
# Folders inside a layer that reach less of it than their layer does: the
# window toolkit is the program's own GTK layer under every window, so it
# knows nothing of the windows built on it nor of the engine.
INNER = {
    "gui/toolkit": ["core", "gui/toolkit"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def check(src):
    problems = []
    for folder, _dirs, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c", ".hpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, src)
            parts = rel.split(os.sep)
            layer = parts[0] if len(parts) > 1 else None
            if layer is not None and layer not in ALLOWED:
                problems.append(f"{rel}: folder '{layer}' is not a known layer")
                continue
            allowed = ALLOWED[layer] if layer else TOP
            inner = next((f for f in INNER if "/".join(parts[:-1] + [""]).startswith(f + "/")), None)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1).split("/")
                    if len(target) < 2:
                        continue  # a header beside the file or from a library
                    to = target[0]
                    if inner is not None and to in ALLOWED:
                        if not any(m.group(1).startswith(f + "/") for f in INNER[inner]):
                            problems.append(f"{rel}:{number}: {inner} -> {m.group(1)}")
                        continue
                    if to == layer or to in allowed:
                        continue
                    if to not in ALLOWED:
                        continue  # not one of ours (a library's own folder)
                    problems.append(f"{rel}:{number}: {layer or 'src'} -> {to} ({m.group(1)})")
    return problems


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    problems = check(src)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) point the wrong way")
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
