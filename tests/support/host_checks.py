# SPDX-License-Identifier: GPL-2.0-or-later
"""What the tests that drive the worker as a host does share: the checks made and failed, the
closing line, and how a Windows build is started under Wine.

A test script puts this directory on its path first:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
"""
import base64
import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Wine through scripts/wine-run, which starts a program again when Wine's own start failed
# before it ran.
WINE_RUN = os.path.join(ROOT, "scripts", "wine-run")

failures = []


def check(condition, what, detail=""):
    """Records a failed check and prints it with `detail` (text or bytes); returns `condition`."""
    if not condition:
        failures.append(what)
        if isinstance(detail, bytes):
            detail = detail.decode("utf-8", "replace")
        print("FAILED:", what, detail)
    return condition


def closing():
    """Prints the closing line and returns the exit status: 0 when every check held."""
    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


def windows(path):
    """The name a Windows program under Wine has for a Linux path (drive Z: is the root)."""
    return "Z:" + path.replace("/", "\\")


def run_under_wine(worker, command, request):
    """Runs one job of the Windows build as a host does; returns the exit status, the result
    (None without a result line), standard output and standard error, both as bytes. The streams
    go to files, which Wine's own processes cannot hold open as they can a pipe."""
    environment = dict(os.environ, py_command=command,
                       py_data=base64.b64encode(json.dumps(request).encode()).decode())
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run([WINE_RUN, worker], env=environment, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=300).returncode
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    results = [line for line in stdout.split(b"\r\n") if line.startswith(b'@return:"')]
    result = json.loads(base64.b64decode(results[-1][9:-1])) if results else None
    return status, result, stdout, stderr
