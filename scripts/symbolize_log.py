#!/usr/bin/env python3
"""Names function, file and line in the sanitizer reports of a test log.

The test runs leave the sanitizers' own symbolizer off (see scripts/test.sh):
their stack frames read "#3 0x4a5b6c  (/path/program+0x4a5b6c)". This prints
the log again with each such frame resolved by addr2line, inlined calls as
frames of the same number, as the runtime would have printed them.

    scripts/symbolize_log.py build/asan/Testing/Temporary/LastTest.log
    ctest ... 2>&1 | scripts/symbolize_log.py
    scripts/symbolize_log.py --reports LOG   (only the reports, from their
                                              "ERROR:" line to their "SUMMARY:")
"""
import re
import subprocess
import sys

FRAME = re.compile(r"^(\s*#(\d+) (0x[0-9a-f]+))\s+\(([^()]+?)\+0x([0-9a-f]+)\)\s*$")


def resolve(module, offsets):
    """{offset: [(function, place), ...]} for the offsets of one module, innermost call first."""
    try:
        out = subprocess.run(["addr2line", "-a", "-C", "-f", "-i", "-e", module] + [hex(o) for o in offsets],
                             capture_output=True, text=True, timeout=120).stdout.splitlines()
    except (OSError, subprocess.SubprocessError):
        return {}
    found, current, i = {}, None, 0
    while i < len(out):
        if out[i].startswith("0x"):
            current = int(out[i], 16)
            found[current] = []
            i += 1
            continue
        if current is not None and i + 1 < len(out):
            function, place = out[i], out[i + 1]
            if function != "??" or not place.startswith("??"):
                found[current].append((function, place))
        i += 2
    return found


def lookup_offset(frame_number, offset):
    # A caller's frame holds the return address: the call is the byte before.
    return offset - 1 if frame_number > 0 and offset > 0 else offset


def symbolize(lines):
    wanted = {}
    for line in lines:
        m = FRAME.match(line)
        if m:
            wanted.setdefault(m.group(4), set()).add(lookup_offset(int(m.group(2)), int(m.group(5), 16)))
    names = {module: resolve(module, sorted(offsets)) for module, offsets in wanted.items()}
    out = []
    for line in lines:
        m = FRAME.match(line)
        calls = names.get(m.group(4), {}).get(lookup_offset(int(m.group(2)), int(m.group(5), 16))) if m else None
        if not calls:
            out.append(line)
            continue
        tail = f" ({m.group(4)}+0x{m.group(5)})"
        for function, place in calls:
            out.append(f"{m.group(1)} in {function} {place}{tail}")
    return out


def reports_only(lines):
    out, inside = [], False
    for line in lines:
        if "ERROR: AddressSanitizer" in line or "ERROR: LeakSanitizer" in line:
            inside = True
        if inside:
            out.append(line)
        if inside and line.startswith("SUMMARY:"):
            inside = False
    return out


def main():
    args = sys.argv[1:]
    only_reports = "--reports" in args
    args = [a for a in args if a != "--reports"]
    if args:
        lines = []
        for name in args:
            with open(name, errors="replace") as f:
                lines += f.read().splitlines()
    else:
        lines = sys.stdin.read().splitlines()
    if only_reports:
        lines = reports_only(lines)
    for line in symbolize(lines):
        print(line)


if __name__ == "__main__":
    main()
