#!/usr/bin/env python3
"""scripts/symbolize_log.py names function, file and line for the frames of a
real instrumented program, keeps every other line, and with --reports prints
only the sanitizer reports.

    symbolize_log_test.py <program built with line tables>
"""
import os
import subprocess
import sys

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
script = os.path.join(root, "scripts", "symbolize_log.py")
program = os.path.abspath(sys.argv[1])

# A function of ours with a known source file: its address in the program
# (not position-independent: module offset and address are the same).
symbol = "_Z12RandomStringB5cxx11l"
address = None
for line in subprocess.run(["nm", program], capture_output=True, text=True, check=True).stdout.splitlines():
    parts = line.split()
    if len(parts) == 3 and parts[2] == symbol:
        address = int(parts[0], 16)
if address is None:
    sys.exit(f"{symbol} not found in {program}")
inside = address + 0x10

log = "\n".join([
    "[ RUN      ] Some.Test",
    "==123==ERROR: LeakSanitizer: detected memory leaks",
    "Direct leak of 16 byte(s) in 1 object(s) allocated from:",
    f"    #0 {hex(inside)}  ({program}+{hex(inside)})",
    f"    #1 {hex(inside)}  (/no/such/module.so+0x1234)",
    "SUMMARY: AddressSanitizer: 16 byte(s) leaked in 1 allocation(s).",
    "[  FAILED  ] Some.Test",
]) + "\n"


def run(*args):
    return subprocess.run([sys.executable, script, *args], input=log, capture_output=True, text=True,
                          timeout=120).stdout.splitlines()


failures = []
whole = run()
named = [l for l in whole if l.startswith("    #0 ")]
if not named or "RandomString" not in named[0] or "src/core/strings.cpp:" not in named[0] \
        or f"({program}+{hex(inside)})" not in named[0]:
    failures.append(f"frame 0 not named: {named}")
# A module that cannot be read keeps its line as it was.
if f"    #1 {hex(inside)}  (/no/such/module.so+0x1234)" not in whole:
    failures.append(f"unknown module's frame changed: {whole}")
for kept in ("[ RUN      ] Some.Test", "[  FAILED  ] Some.Test"):
    if kept not in whole:
        failures.append(f"line lost: {kept}")
reports = run("--reports")
if reports[0] != "==123==ERROR: LeakSanitizer: detected memory leaks" or not reports[-1].startswith("SUMMARY:") \
        or len(reports) != 5:
    failures.append(f"--reports: {reports}")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
