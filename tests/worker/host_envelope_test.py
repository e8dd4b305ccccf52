#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The worker's standard output byte for byte, as a host reads it: the start-up line from a
working directory with a non-ASCII name, the result line, the platform's line end, and the
failed runs, a broken installation's among them. Runs the native build directly and the Windows build under Wine.

usage: host_envelope_test.py [--wine] VERSION WORKER
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_checks import WINE_RUN, check, closing

WINE = sys.argv[1] == "--wine"
VERSION = sys.argv[-2]
WORKER = os.path.abspath(sys.argv[-1])
LINE_END = b"\r\n" if WINE else b"\n"


def as_seen_by_worker(directory):
    # Wine's drive Z: is the Unix root.
    return ("Z:" + directory.replace("/", "\\")) if WINE else directory


def run(directory, command, data, extra=None, arguments=()):
    return run_program(WORKER, directory, command, data, extra, arguments)


def run_program(worker, directory, command, data, extra=None, arguments=()):
    """Runs the worker; stdout and stderr go to files, as a pipe would be held open by Wine's
    own background processes."""
    environment = dict(os.environ)
    environment.pop("py_command", None)
    environment.pop("py_data", None)
    if command is not None:
        environment["py_command"] = command
    if data is not None:
        environment["py_data"] = data
    environment.update(extra or {})
    out_path = os.path.join(directory, "..", "out")
    err_path = os.path.join(directory, "..", "err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        program = ([WINE_RUN, worker] if WINE else [worker]) + list(arguments)
        status = subprocess.run(program, env=environment, cwd=directory, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=120).returncode
    with open(out_path, "rb") as out, open(err_path, "rb") as err:
        return status, out.read(), err.read()


def result_line(value_json):
    return b'@return:"' + base64.b64encode(value_json.encode()) + b'"' + LINE_END


def another_processor(module):
    """The module with its header naming a 64-bit ARM processor."""
    data = bytearray(module)
    if WINE:
        machine = int.from_bytes(data[0x3C:0x40], "little") + 4
        data[machine:machine + 2] = (0xAA64).to_bytes(2, "little")
    else:
        data[18:20] = (183).to_bytes(2, "little")  # EM_AARCH64
    return bytes(data)


MODULES = ["vorlane-worker-network", "vorlane-worker-convert"]


def check_broken_installations(scratch):
    """Without a usable commands module every command fails, "test" included, before the
    start-up line: a host's health check sees a broken installation. Each of the two modules
    in turn is broken while the other is intact; a broken convert module fails a network job
    too, and the other way round."""
    suffix = ".dll" if WINE else ".so"
    directory = os.path.dirname(WORKER)
    if not all(os.path.exists(os.path.join(directory, name + suffix)) for name in MODULES):
        return  # a build without the modules ("test" only)
    modules = {}
    for name in MODULES:
        with open(os.path.join(directory, name + suffix), "rb") as file:
            modules[name] = file.read()
    with open(WORKER, "rb") as file:
        program = file.read()
    request = base64.b64encode(b'{"a": 1}').decode()

    def installation(number, broken, content):
        """A copy of the worker with both modules, `broken` replaced by `content` (None: absent)."""
        place = os.path.join(scratch, "installation %d" % number)
        os.mkdir(place)
        worker = os.path.join(place, os.path.basename(WORKER))
        shutil.copy(WORKER, worker)
        for name, data in modules.items():
            data = content if name == broken else data
            if data is not None:
                with open(os.path.join(place, name + suffix), "wb") as file:
                    file.write(data)
        return place, worker

    place, worker = installation(0, None, None)
    # The commands run, and fail for want of their members.
    for command, runs in [("test", lambda out, err: b"@return:" in out), ("echo", lambda out, err: b"@return:" in out),
                          ("convert", lambda out, err: b"documentPath" in err), ("find", lambda out, err: b"tags" in err)]:
        status, out, err = run_program(worker, place, command, request)
        check(runs(out, err), "the modules intact: %s runs" % command, out + err)

    number = 1
    for broken, commands in [(MODULES[0], ["test", "echo", "convert"]), (MODULES[1], ["test", "find"])]:
        module = modules[broken]
        module_name = (broken + suffix).encode()
        cases = [("no module", None), ("an empty module", b""), ("a text file as module", b"not a library\n"),
                 ("a module cut short", module[:len(module) // 2]),
                 ("a module for another processor", another_processor(module)), ("a program as module", program)]
        for what, content in cases:
            place, worker = installation(number, broken, content)
            number += 1
            for command in commands:
                status, out, err = run_program(worker, place, command, request)
                label = "%s %s: %s" % (broken, what, command)
                check(status == 1 and out == b"", label + " fails before the start-up line", out + err)
                check(err.startswith(b"vorlane-worker: the installation is broken") and module_name in err
                      and err.endswith(LINE_END) and err.count(b"\n") == 1, label + " names the module in one line", err)


def main():
    scratch = tempfile.mkdtemp(prefix="vorlane-envelope-")
    try:
        directory = os.path.join(scratch, "M\u00fcller J\u00fcrgen")
        os.mkdir(directory)
        start_up = as_seen_by_worker(directory) + ("\\" if WINE else "/") + "./poppler"
        start_up_line = start_up.encode("utf-8") + LINE_END

        request = base64.b64encode(b'{"a": 1, "b": "x"}').decode()
        status, out, err = run(directory, "test", request)
        check(status == 0, "test: exit status 0", err)
        check(out == start_up_line + result_line(
            '{"status": "success", "message": "Hello {\\"a\\": 1, \\"b\\": \\"x\\"}"}'),
            "test: start-up line and result line, nothing else", out)
        check(err == b"", "test: nothing on standard error", err)

        # --version answers without a job, whatever the environment holds; other arguments are
        # ignored.
        for command, data in [(None, None), ("test", request)]:
            status, out, err = run(directory, command, data, arguments=["--version"])
            check(status == 0 and out == b"vorlane-worker " + VERSION.encode() + LINE_END and err == b"",
                  "--version with py_command %r: the version line alone" % command, out + err)
        status, out, err = run(directory, "test", request, arguments=["--verbose", "--version"])
        check(status == 0 and out.startswith(start_up_line) and out.endswith(result_line(
            '{"status": "success", "message": "Hello {\\"a\\": 1, \\"b\\": \\"x\\"}"}')),
            "other arguments are ignored", out + err)

        # A command name that only the wide environment carries intact is still not in the table.
        for name in ["", "Convert", "t\u00e9st"]:
            status, out, err = run(directory, name, request)
            check(status == 0 and out == start_up_line + result_line("{}"), "name %r: the empty object" % name, out)

        # Non-ASCII request text comes back escaped; the line stays ASCII.
        status, out, err = run(directory, "test", base64.b64encode('"M\u00fcller"'.encode()).decode())
        check(out.endswith(result_line('{"status": "success", "message": "Hello \\"M\\\\u00fcller\\""}')),
              "non-ASCII request echoed as escapes", out)

        # A request nested as deep as the reader allows works; deeper is refused, not a crash.
        depth = 10000
        status, out, err = run(directory, "test", base64.b64encode(b"[" * depth + b"]" * depth).decode())
        check(status == 0 and out.startswith(start_up_line) and out.count(LINE_END) == 2,
              "a request nested %d deep is answered" % depth, err)
        status, out, err = run(directory, "test", base64.b64encode(b"[" * 90000).decode())
        check(status == 1 and out == start_up_line, "absurd nesting fails cleanly", err)

        for what, command, data in [("broken base64", "test", "e30"), ("no py_data", "test", None),
                                    ("no py_command", None, request), ("not JSON", "test", "e30s")]:
            status, out, err = run(directory, command, data)
            check(status == 1, what + ": exit status 1", err)
            check(out == start_up_line, what + ": only the start-up line on standard output", out)
            check(err.startswith(b"vorlane-worker: ") and err.endswith(LINE_END) and err.count(b"\n") == 1,
                  what + ": one line on standard error", err)
        check_broken_installations(scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return closing()


if __name__ == "__main__":
    sys.exit(main())
