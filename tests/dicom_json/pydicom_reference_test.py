#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Matches in every Specific Character Set that pydicom decodes, written as a peer would send
them, turned into the DICOM JSON Model by the worker's codec (through dicom-json-of) and by
pydicom's Dataset.to_json_dict(); the decoded texts must be equal.

Where pydicom is wrong, its answer is not the reference: it gives empty person name groups
(left out here) and keeps the escape sequence of ISO 2022 IR 58 as text (that case is
compared with the text the standard's example spells).

usage: pydicom_reference_test.py DICOM_JSON_OF
"""

import json
import os
import struct
import subprocess
import sys
import tempfile
import warnings

import pydicom

TOOL = sys.argv[1]
ESC = b"\x1b"

# One name per single-byte set, in the codec pydicom decodes the set with.
SINGLE_BYTE = [
    ("100", "latin_1", "M\u00fcller^J\u00fcrgen"),
    ("101", "iso8859_2", "Dvo\u0159\u00e1k^Anton\u00edn"),
    ("109", "iso8859_3", "\u0120u\u017ceppi^\u0126abib"),
    ("110", "iso8859_4", "\u0136\u0113ni\u0146\u0161^J\u0101nis"),
    ("126", "iso8859_7", "\u0394\u03b9\u03bf\u03bd\u03c5\u03c3\u03b9\u03bf\u03c2"),
    ("127", "iso8859_6", "\u0642\u0628\u0627\u0646\u064a^\u0644\u0646\u0632\u0627\u0631"),
    ("138", "iso8859_8", "\u05e9\u05e8\u05d5\u05df^\u05d3\u05d1\u05d5\u05e8\u05d4"),
    ("144", "iso8859_5", "\u0418\u0432\u0430\u043d\u043e\u0432^\u0418\u0432\u0430\u043d"),
    ("148", "iso8859_9", "\u00c7a\u011flar^\u015e\u00fckr\u00fc"),
    ("166", "tis_620", "\u0e19\u0e32\u0e22\u0e2a\u0e21\u0e0a\u0e32\u0e22"),
    ("13", "shift_jis", "\uff94\uff8f\uff80\uff9e^\uff80\uff9b\uff73"),
]

CASES = []  # (Specific Character Set values, [(tag, VR, raw bytes)])
for number, codec, name in SINGLE_BYTE:
    raw = name.encode(codec)
    for term in ("ISO_IR " + number, "ISO 2022 IR " + number):
        CASES.append(([term], [(0x00100010, "PN", raw), (0x00081030, "LO", raw.replace(b"^", b" "))]))

JAPANESE = (b"\xd4\xcf\xc0\xde^\xc0\xdb\xb3=\x1b$B;3ED\x1b(J^\x1b$BB@O:\x1b(J="
            b"\x1b$B$d$^$@\x1b(J^\x1b$B$?$m$&\x1b(J")
CASES += [
    # PS3.5's Japanese examples: half-width katakana beside JIS X 0208, and JIS X 0208 alone.
    (["ISO 2022 IR 13", "ISO 2022 IR 87"], [(0x00100010, "PN", JAPANESE)]),
    (["", "ISO 2022 IR 87"], [
        (0x00100010, "PN", b"Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B=\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B"),
        (0x00081030, "LO", b"\x1b$BI-It\x1b(B CT"),
    ]),
    # JIS X 0212 beside JIS X 0208.
    (["ISO 2022 IR 6", "ISO 2022 IR 87", "ISO 2022 IR 159"], [
        (0x00100010, "PN", b"\x1b$(D0!\x1b(B^\x1b$B;3ED\x1b(B"),
    ]),
    # PS3.5's Korean example.
    (["", "ISO 2022 IR 149"], [
        (0x00100010, "PN", b"Hong^Gildong=\x1b$)C\xfb\xf3^\x1b$)C\xd1\xce\xd4\xd7=\x1b$)C\xc8\xab^\x1b$)C\xb1\xe6\xb5\xbf"),
        (0x00081030, "LO", b"\x1b$)C\xc8\xab\xb1\xe6\xb5\xbf CT"),
    ]),
    # G1 switched between two single-byte sets within one value.
    (["ISO 2022 IR 100", "ISO 2022 IR 144"], [
        (0x00081030, "LO", b"M\xfcller \x1b-L\xb8\xd2\xd0\xdd"),
        (0x00100010, "PN", b"M\xfcller^\x1b-L\xb8\xd2\xd0\xdd"),
    ]),
    (["ISO_IR 192"], [
        (0x00100010, "PN", "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046".encode()),
        (0x00081030, "LO", "\U0001f600 \u00e9".encode()),
    ]),
    (["GB18030"], [
        (0x00100010, "PN", "Wang^XiaoDong=\u738b^\u5c0f\u4e1c=".encode("gb18030")),
        # Two-, four-byte (BMP) and four-byte (beyond the BMP) codes.
        (0x00081030, "LO", "\u20ac \u00a5 \U00020000 \u00fc".encode("gb18030")),
    ]),
    (["GBK"], [(0x00100010, "PN", "Wang^XiaoDong=\u738b^\u5c0f\u4e1c=".encode("gbk"))]),
    (["ISO_IR 100"], [(0x00081030, "LO", b"M\xfcller\\J\xfcrgen")]),
]

# Decoded by the standard's example, not by pydicom (which keeps the escapes as text).
OWN_CASES = [
    (["", "ISO 2022 IR 58"],
     [(0x00100010, "PN", b"Zhang^XiaoDong=\x1b$)A\xd5\xc5^\x1b$)A\xd0\xa1\xb6\xab=")],
     {"00100010": [{"Alphabetic": "Zhang^XiaoDong", "Ideographic": "\u5f20^\u5c0f\u4e1c"}]}),
]


def element(tag, vr, value):
    if len(value) % 2:
        value += b"\0" if vr == "UI" else b" "
    head = struct.pack("<HH", tag >> 16, tag & 0xFFFF) + vr.encode()
    if vr in ("OB", "UT", "UN", "SQ"):
        return head + struct.pack("<HI", 0, len(value)) + value
    return head + struct.pack("<H", len(value)) + value


def write_file(path, charset, elements):
    syntax = element(0x00020010, "UI", b"1.2.840.10008.1.2.1")
    meta = (element(0x00020001, "OB", b"\0\1") + element(0x00020002, "UI", b"1.2.840.10008.5.1.4.1.1.7")
            + element(0x00020003, "UI", b"1.2.3.4") + syntax)
    meta = element(0x00020000, "UL", b"") [:-2] + b"\x04\x00" + struct.pack("<I", len(meta)) + meta
    body = element(0x00080005, "CS", "\\".join(charset).encode())
    body += b"".join(element(tag, vr, value) for tag, vr, value in sorted(elements))
    with open(path, "wb") as f:
        f.write(b"\0" * 128 + b"DICM" + meta + body)


def normalised(attribute):
    values = attribute.get("Value", [])
    if attribute["vr"] == "PN":
        values = [{group: text for group, text in name.items() if text} for name in values]
    return values


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as directory:
        files = []
        for index, (charset, elements) in enumerate(CASES + [(c, e) for c, e, _ in OWN_CASES]):
            path = os.path.join(directory, f"{index}.dcm")
            write_file(path, charset, elements)
            files.append(path)
        ours = subprocess.run([TOOL] + files, check=True, capture_output=True, text=True).stdout.splitlines()
        for index, (charset, elements) in enumerate(CASES):
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a reference that had to guess is none
                reference = pydicom.dcmread(files[index]).to_json_dict()
            mine = json.loads(ours[index])
            for tag, vr, raw in elements:
                key = f"{tag:08X}"
                expected, got = normalised(reference[key]), normalised(mine[key])
                if expected != got:
                    failures += 1
                    print(f"FAIL {charset} {key} {raw!r}:\n  pydicom {expected!r}\n  worker  {got!r}")
        for offset, (charset, elements, expected) in enumerate(OWN_CASES):
            mine = json.loads(ours[len(CASES) + offset])
            for key, value in expected.items():
                if normalised(mine[key]) != value:
                    failures += 1
                    print(f"FAIL {charset} {key}:\n  expected {value!r}\n  worker   {normalised(mine[key])!r}")
    print(f"{len(CASES) + len(OWN_CASES)} data sets, {failures} differences")
    return 1 if failures else 0


sys.exit(main())
