#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Every DICOM file and encoded data set is read and written through src/dicom_io, where the
nesting check and the other guards of the toolkit's reader live: no other source file of the
library or the worker calls the toolkit's readers or writers.

usage: one_door_test.py SOURCE_ROOT
"""
import os
import re
import sys

ROOT = sys.argv[1]
# The toolkit's file and stream calls; a data set is read or written only between
# transferInit() and transferEnd().
CALLS = re.compile(r"\b(loadFile|saveFile|loadFileUntilTag|readUntilTag|writeXfer|writeJson|writeXML|transferInit|"
                   r"transferEnd|DcmInputFileStream|DcmInputBufferStream|DcmOutputFileStream|"
                   r"DcmOutputBufferStream|DcmInputStdinStream)\b")
DOOR = os.path.join("src", "dicom_io")

found = []
checked = 0
for top in ("src", "include"):
    for directory, _, files in os.walk(os.path.join(ROOT, top)):
        relative = os.path.relpath(directory, ROOT)
        if relative == DOOR or relative.startswith(DOOR + os.sep):
            continue
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            checked += 1
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    code = line.split("//", 1)[0]
                    if CALLS.search(code):
                        found.append(f"{os.path.relpath(path, ROOT)}:{number}: {line.strip()}")

for line in found:
    print("outside the door:", line)
print(f"{checked} source files checked, {len(found)} calls of the toolkit's readers or writers outside {DOOR}")
sys.exit(1 if found or checked == 0 else 0)
