#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What the release says and refuses, without building it:
- the README, the worker's Debian copyright file and its manual page state what they must
  (the worker under GPL-3.0 with OpenSSL's Apache-2.0, the library GPL-2.0-or-later,
  poppler-data's AGPL and GPL-2-only files; the peer's tls, transferSyntax, limit);
- scripts/package-windows refuses, before it builds anything, a checkout with uncommitted
  changes or untracked files, and the tree of an unpacked source archive with a changed or an
  added file.

usage: release_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile

SOURCE = os.path.abspath(sys.argv[1])
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def text(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def texts():
    readme = text("README.md")
    licence = readme[readme.index("## Licence"):]
    for needed in ("GPL-2.0-or-later", "GPL-3.0", "Apache-2.0", "AGPL-3.0-or-later", "GPL-2.0-only",
                   "Identity-UTF16-H", "written"):
        check(needed in licence, "README, Licence: does not name " + needed)
    copyright = text("packaging/debian/vorlane-worker.copyright")
    for needed in ("License: GPL-3", "Apache", "/usr/share/common-licenses/GPL-3",
                   "/usr/share/common-licenses/Apache-2.0", "License: GPL-2+"):
        check(needed in copyright, "the worker's Debian copyright file does not say " + needed)
    check("GPL-3" not in text("packaging/debian/copyright"),
          "the libraries' Debian copyright file names GPL-3, which holds for the worker only")
    manual = text("src/worker/vorlane-worker.1")
    for member in ("tls", "transferSyntax", "limit", "ca", "certificate", "key", "verifyHost"):
        check("\n.B " + member + "\n" in manual or "\n.BR " + member + " " in manual,
              "the manual page does not name the request member " + member)


def package_windows(tree, *args):
    """Runs the tree's package-windows; returns (exit status, standard error)."""
    run = subprocess.run([os.path.join(tree, "scripts", "package-windows"), *args], cwd=tree,
                         capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return run.returncode, run.stderr


def refusals(scratch):
    clone = os.path.join(scratch, "clone")
    subprocess.run(["git", "clone", "-q", "--no-hardlinks", SOURCE, clone], check=True)
    head = subprocess.run(["git", "-C", SOURCE, "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()
    subprocess.run(["git", "-C", clone, "checkout", "-q", "--detach", head], check=True)
    # The script under test is this tree's, committed or not.
    shutil.copy2(os.path.join(SOURCE, "scripts", "package-windows"), os.path.join(clone, "scripts", "package-windows"))
    subprocess.run(["git", "-C", clone, "-c", "user.name=test", "-c", "user.email=test@invalid.example", "commit",
                    "-q", "--allow-empty", "-am", "package-windows as tested"], check=True)
    head = subprocess.run(["git", "-C", clone, "rev-parse", "HEAD"], capture_output=True, text=True,
                          check=True).stdout.strip()

    def modify(path):
        with open(os.path.join(clone, path), "a", encoding="utf-8") as f:
            f.write("\n")

    def add(path):
        with open(os.path.join(clone, path), "w", encoding="utf-8") as f:
            f.write("not in the commit\n")

    def stage(path):
        modify(path)
        subprocess.run(["git", "-C", clone, "add", path], check=True)

    for label, change, path in (("a changed file", modify, "README.md"),
                                ("an untracked file", add, "src/extra.cpp"),
                                ("a staged change", stage, "CMakeLists.txt")):
        change(path)
        status, error = package_windows(clone)
        check(status == 1 and "the working tree differs from commit " + head in error and "--development" in error,
              "package-windows with %s: exit %d, %s" % (label, status, error.strip()[-300:]))
        check(not os.path.exists(os.path.join(clone, "build-windows-package")),
              "package-windows with %s built before it refused" % label)
        subprocess.run(["git", "-C", clone, "reset", "-q", "--hard", head], check=True)
        subprocess.run(["git", "-C", clone, "clean", "-q", "-fdx"], check=True)

    # The tree of an unpacked source archive: its files, their list beside it, SOURCES.txt.
    version = next(line.split()[2] for line in text("CMakeLists.txt").splitlines()
                   if line.startswith("project(vorlane VERSION "))
    unpacked = os.path.join(scratch, "vorlane-worker-%s-win64-source" % version)
    tree = os.path.join(unpacked, "vorlane-worker-" + version)
    os.makedirs(tree)
    archive = subprocess.run(["git", "-C", clone, "archive", "--format=tar", head], capture_output=True,
                             check=True).stdout
    subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
    files = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)
    listing = subprocess.run(["sha256sum", "--", *files], cwd=tree, capture_output=True, text=True,
                             check=True).stdout
    with open(os.path.join(unpacked, "vorlane-worker-%s.sha256" % version), "w", encoding="utf-8") as f:
        f.write(listing)
    with open(os.path.join(unpacked, "SOURCES.txt"), "w", encoding="utf-8") as f:
        f.write("# package version sha256 file\nvorlane-worker %s git:%s vorlane-worker-%s/ (this project: git "
                "archive of the commit; dates SOURCE_DATE_EPOCH=1700000000)\n" % (version, head, version))

    for label, path, expected in (("a changed file", "README.md", "differ from the source archive's"),
                                  ("an added file", "src/extra.cpp", "files that the source archive does not hold")):
        target = os.path.join(tree, path)
        kept = target + ".kept"
        if os.path.exists(target):
            shutil.copy2(target, kept)
        with open(target, "a", encoding="utf-8") as f:
            f.write("\n")
        status, error = package_windows(tree)
        check(status == 1 and expected in error,
              "package-windows in an unpacked source archive with %s: exit %d, %s" % (label, status, error.strip()[-300:]))
        check(not os.path.exists(os.path.join(tree, "build-windows-package")),
              "package-windows in an unpacked source archive with %s built before it refused" % label)
        if os.path.exists(kept):
            os.replace(kept, target)
        else:
            os.remove(target)


texts()
with tempfile.TemporaryDirectory() as scratch:
    refusals(scratch)
for failure in failures:
    print("FAIL: " + failure)
if failures:
    sys.exit(1)
print("release texts and package-windows' refusals: ok")
