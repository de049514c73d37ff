#!/usr/bin/env python3
"""The layer check passes on the tree and fails, naming file and line, on a planted back-arrow."""
import os
import subprocess
import sys
import tempfile

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
script = os.path.join(root, "scripts", "check_layers.py")


def run(src):
    return subprocess.run([sys.executable, script, src], capture_output=True, text=True)


def plant(files):
    tmp = tempfile.mkdtemp()
    for rel, text in files.items():
        path = os.path.join(tmp, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    return tmp


failures = []
tree = run(os.path.join(root, "src"))
if tree.returncode != 0:
    failures.append("the tree itself:\n" + tree.stdout)

cases = [
    # (files, expected failure text or None)
    ({"core/a.cpp": '#include "core/b.h"\n', "store/s.cpp": '#include "sdk/x.h"\n'}, None),
    ({"core/a.cpp": '// x\n#include "core/b.h"\n#include "store/db.h"\n'}, "core/a.cpp:3: core -> store"),
    ({"protocol/p.cpp": '#include "box/box.h"\n'}, "protocol/p.cpp:1: protocol -> box"),
    ({"store/s.cpp": '#include "bill/pdf.h"\n'}, "store/s.cpp:1: store -> bill"),
    ({"bill/b.cpp": '#include "store/db.h"\n'}, "bill/b.cpp:1: bill -> store"),
    ({"gui/w.cpp": '#include "setup/canvasbutton.h"\n'}, "gui/w.cpp:1: gui -> setup"),
    ({"setup/w.cpp": '#include "gui/progress.h"\n'}, None),
    ({"main.cpp": '#include "app/startup.h"\n#include <nlohmann/json.hpp>\n'}, None),
    # The toolkit reaches only core and itself, though its layer reaches more.
    ({"gui/toolkit/t.cpp": '#include <gtk/gtk.h>\n#include "core/log.h"\n#include "gui/toolkit/toolkit.h"\n'}, None),
    ({"gui/toolkit/t.cpp": '#include "core/log.h"\n#include "gui/mainwindow.h"\n'},
     "gui/toolkit/t.cpp:2: gui/toolkit -> gui/mainwindow.h"),
    ({"gui/toolkit/t.cpp": '#include "protocol/boxrequest.h"\n'}, "gui/toolkit/t.cpp:1: gui/toolkit -> protocol/boxrequest.h"),
    ({"gui/toolkit/t.cpp": '#include "app/startup.h"\n'}, "gui/toolkit/t.cpp:1: gui/toolkit -> app/startup.h"),
    ({"gui/toolkitx/t.cpp": '#include "app/startup.h"\n'}, None),
    ({"gui/w.cpp": '#include "app/startup.h"\n#include "gui/toolkit/toolkit.h"\n'}, None),
]
for files, expected in cases:
    result = run(plant(files))
    if expected is None and result.returncode != 0:
        failures.append(f"{files}: refused\n{result.stdout}")
    if expected is not None and (result.returncode == 0 or expected not in result.stdout):
        failures.append(f"{files}: expected '{expected}', got rc {result.returncode}\n{result.stdout}")

for f in failures:
    print("FAIL:", f)
print(f"{len(cases) + 1 - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
