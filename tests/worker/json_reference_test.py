#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Sends seeded random JSON documents through the worker's "test" command and compares the
result line byte for byte with what Python's json module (defaults: json.loads on bytes,
json.dumps on values) makes of the same bytes. Documents that json.loads rejects must fail
the run: exit status 1, no result line.

usage: json_reference_test.py [--wine] WORKER [SEED] [COUNT]
       --wine: WORKER is the Windows build, run under Wine; its lines end with "\r\n"
"""

import base64
import json
import os
import random
import subprocess
import sys

ARGUMENTS = sys.argv[1:]
WINE = ARGUMENTS[0] == "--wine"
if WINE:
    ARGUMENTS = ARGUMENTS[1:]
WORKER = ARGUMENTS[0]
SEED = int(ARGUMENTS[1]) if len(ARGUMENTS) > 1 else 20261224
COUNT = int(ARGUMENTS[2]) if len(ARGUMENTS) > 2 else 300
LINE_END = b"\r\n" if WINE else b"\n"
# Wine through scripts/wine-run, which starts a program again when Wine's own start failed
# before it ran.
WINE_RUN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts", "wine-run")

rng = random.Random(SEED)


def ws():
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.choice([0, 0, 0, 1, 2])))


def number():
    kind = rng.randrange(12)
    sign = rng.choice(["", "", "-"])
    if kind == 0:
        return sign + str(rng.randrange(10))
    if kind == 1:
        return sign + str(rng.randrange(1, 10)) + "".join(str(rng.randrange(10)) for _ in range(rng.randrange(1, 60)))
    if kind == 2:
        return "-0"
    if kind == 3:
        return sign + str(rng.randrange(1000)) + "." + "".join(str(rng.randrange(10)) for _ in range(rng.randrange(1, 20)))
    if kind == 4:
        return sign + str(rng.randrange(1, 10)) + rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randrange(0, 30))
    if kind == 5:
        return sign + "1e" + str(rng.choice([308, 309, 400, -320, -400, 15, 16, -4, -5]))
    if kind == 6:
        return sign + "0." + "0" * rng.randrange(0, 8) + str(rng.randrange(1, 10**6))
    if kind == 7:
        return sign + "0.0"
    if kind == 8:
        return rng.choice(["NaN", "Infinity", "-Infinity"])
    if kind == 9:
        return repr(rng.uniform(-1e6, 1e6))
    if kind == 10:
        return repr(rng.random() * 10 ** rng.randrange(-30, 30))
    return sign + str(rng.randrange(1, 10)) + "." + str(rng.randrange(10)) + "e" + str(rng.randrange(-20, 20))


PIECES = [
    "a", "b", "key", " ", "/", "\\/", "\\\"", "\\\\", "\\n", "\\r", "\\t", "\\b", "\\f", "\\u0000",
    "\\u001f", "\\u007f", "\\u00e9", "\\u00E9", "\\u4e2d", "\\ud83d\\ude00", "\\ud800", "\\udc00",
    "\\udbff", "\\ud800\\u0041", "\\udc00\\ud800", "é", "ü", "中", "😀", "\x7f", "\u2028", "\ud800",
    "\udfff", "~", "'", "\ufeff", "\U0010ffff",
]


def string():
    return '"' + "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 6))) + '"'


def value(depth):
    kind = rng.randrange(10 if depth < 6 else 6)
    if kind < 2:
        return number()
    if kind < 4:
        return string()
    if kind == 4:
        return rng.choice(["true", "false", "null"])
    if kind == 5:
        return number() if rng.random() < 0.5 else string()
    if kind < 8:
        items = [ws() + value(depth + 1) + ws() for _ in range(rng.randrange(0, 5))]
        return "[" + ",".join(items) + (ws() if not items else "") + "]"
    keys = [string() for _ in range(rng.randrange(0, 4))]
    members = []
    for _ in range(rng.randrange(0, 6)):
        key = rng.choice(keys) if keys and rng.random() < 0.4 else string()  # repeated keys
        members.append(ws() + key + ws() + ":" + ws() + value(depth + 1) + ws())
    return "{" + ",".join(members) + "}"


def document():
    if rng.random() < 0.03:
        depth = rng.randrange(50, 600)
        return "[" * depth + value(5) + "]" * depth
    return ws() + value(0) + ws()


ENCODINGS = [
    ("utf-8", b""),
    ("utf-8", b"\xef\xbb\xbf"),
    ("utf-16-le", b""),
    ("utf-16-be", b""),
    ("utf-16-le", b"\xff\xfe"),
    ("utf-16-be", b"\xfe\xff"),
    ("utf-32-le", b""),
    ("utf-32-be", b""),
    ("utf-32-le", b"\xff\xfe\x00\x00"),
    ("utf-32-be", b"\x00\x00\xfe\xff"),
]


def encode(text, encoding, bom):
    return bom + text.encode(encoding, "surrogatepass")


def mutate(data):
    kind = rng.randrange(10)
    if kind == 0 and data:
        return data[: rng.randrange(len(data))]
    position = rng.randrange(len(data) + 1)
    insert = rng.choice([b"\x01", b"\n", b"\xff", b"\x80", b"\xc0\x80", b"\xe2\x82", b",", b"}", b"'", b"\xed\xa0\x80",
                         b"\xf4\x90\x80\x80", b"01", b"+1", b".5", b"1.", b"\\x", b"\\u12G4", b'"', b"\x00"])
    return data[:position] + insert + data[position:]


def reference(data):
    try:
        request = json.loads(data)
    except (ValueError, RecursionError):
        return None
    result = {"status": "success", "message": "Hello " + json.dumps(request)}
    return b'@return:"' + base64.b64encode(json.dumps(result).encode("utf-8")) + b'"'


def run_worker(data):
    environment = dict(os.environ, py_command="test", py_data=base64.b64encode(data).decode("ascii"))
    program = [WINE_RUN, WORKER] if WINE else [WORKER]
    completed = subprocess.run(program, env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    lines = completed.stdout.split(LINE_END)
    result_lines = [line for line in lines if line.startswith(b"@return:")]
    return completed.returncode, result_lines, completed.stderr


failures = []
compared = rejected = 0


def check(data, label):
    global compared, rejected
    expected = reference(data)
    code, result_lines, stderr = run_worker(data)
    if expected is None:
        rejected += 1
        if code != 1 or result_lines or not stderr.strip():
            failures.append(f"{label}: the reference rejects {data[:80]!r}, the worker answered {code} {result_lines[:1]}")
        return
    compared += 1
    if code != 0 or result_lines != [expected]:
        failures.append(f"{label}: {data[:80]!r}: expected {expected[:100]!r}, got {code} {result_lines[:1]!r} {stderr[:200]!r}")


for number_of_document in range(COUNT):
    text = document()
    for encoding, bom in ENCODINGS:
        check(encode(text, encoding, bom), f"document {number_of_document} in {encoding}{' with BOM' if bom else ''}")
    raw = encode(text, "utf-8", b"")
    for _ in range(2):
        check(mutate(raw), f"mutation of document {number_of_document}")
    check(encode(text, "utf-16-le", b"")[:-1], f"odd-length UTF-16 of document {number_of_document}")

for failure in failures[:30]:
    print(failure)
print(f"{compared} documents matched the reference, {rejected} rejected documents checked")
print(f"{compared + rejected - len(failures)} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
