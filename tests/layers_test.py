#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The layers as the sources keep them: which folder may include which layer's headers and which
third-party library, and which code alone may call the toolkit's readers and writers of DICOM
files and encoded data sets. Every source under src/ and include/ is checked; a crossing is
reported with its file, line and the rule it breaks.

    layers_test.py SOURCE_ROOT              checks the tree
    layers_test.py --planted SOURCE_ROOT    checks that a copy of the tree with one planted
                                            crossing fails, for each kind of crossing

The build keeps most of this too (a layer's headers are seen only by the targets that link it,
Poppler's only by the renderer's), but the toolkits' headers lie in the system's include
directory, where any unit could reach them.
"""
import fnmatch
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Our layers: the folder under src/ (the library's public headers, include/vorlane/, are the
# layer "vorlane" too) and the layers whose headers it may include. A layer always includes its
# own headers, and a private header of its folder by a name relative to the including file.
# Rules are read from here alone: a new layer is one row.
LAYERS = {
    "text": (),
    "platform": ("text",),
    "json": ("text",),
    "base64": ("text",),
    "dicom_io": ("platform", "text"),
    "vorlane": ("platform", "dicom_io", "text"),
    "dicom_json": ("json", "base64", "dicom_io", "platform", "text"),
    "net": ("dicom_io", "json", "platform", "vorlane", "text"),
    "commands": ("dicom_io", "dicom_json", "json", "net", "platform", "vorlane", "text"),
    "worker": ("base64", "commands", "json", "platform", "text"),
}

# The library's public headers are installed alone: they include each other and nothing else of
# ours.
PUBLIC_HEADERS = "include/vorlane"

# Third-party headers by the name they are included with (<...>). A header that matches no
# group is an error: a new dependency gets a group and its places here.
THIRD_PARTY = {
    "the C and C++ standard libraries": r"[a-z_]+|(assert|ctype|errno|float|inttypes|limits|locale|math|setjmp|"
                                        r"signal|stdarg|stdbool|stddef|stdint|stdio|stdlib|string|time|wchar|"
                                        r"wctype)\.h",
    "the compiler's intrinsics": r"[a-z]*intrin\.h",
    "POSIX": r"(dlfcn|elf|fcntl|link|poll|pthread|pwd|sched|spawn|unistd)\.h|(sys|netinet|arpa)/.*",
    "Windows": r"(windows|winsock2|ws2tcpip|bcrypt|io|shellapi|shlobj|knownfolders)\.h",
    "DCMTK's data sets": r"dcmtk/(config|dcmdata|ofstd)/.*",
    "DCMTK's network": r"dcmtk/dcmnet/.*",
    "DCMTK's TLS": r"dcmtk/dcmtls/.*",
    "DCMTK's codecs": r"dcmtk/(dcmjpls|dcmjpeg)/.*",
    "DCMTK's logging": r"dcmtk/oflog/.*",
    "OpenSSL": r"openssl/.*",
    # Poppler's core headers: its folders, and the capitalised headers at its top.
    "Poppler": r"(goo|splash|fofi|poppler)/.*|[A-Z]\w*\.h",
}
EVERYWHERE = ("the C and C++ standard libraries", "the compiler's intrinsics")
# Where each group may be included, beyond EVERYWHERE: a folder (src/<layer>, include/vorlane)
# or one unit of a layer (a pattern for its .h and .cpp). DCMTK's data set types are what the
# DICOM door's, the library's public and the network layer's interfaces are written in, so the
# layers that use those interfaces see them; the rest of the toolkit stays with the code that
# faces it.
THIRD_PARTY_PLACES = {
    "POSIX": ("src/platform",),
    "Windows": ("src/platform",),
    "DCMTK's data sets": ("src/dicom_io", "src/vorlane", PUBLIC_HEADERS, "src/net", "src/dicom_json", "src/commands"),
    "DCMTK's network": ("src/net",),
    "DCMTK's TLS": ("src/net/tls.cpp",),
    "DCMTK's codecs": ("src/dicom_io", "src/net"),
    "DCMTK's logging": ("src/dicom_io", "src/net"),
    "OpenSSL": ("src/net/tls.cpp",),
    "Poppler": ("src/vorlane/page_renderer.*",),
}

# The toolkit's calls that read or write DICOM files and encoded data sets, and the only code
# that may make them. A data set is read or written only between transferInit() and
# transferEnd(); DIMSE's calls that carry a data set encode or decode it on the network's side.
CALLS = {
    "the toolkit's file and stream readers and writers": (
        r"\b(loadFile|saveFile|loadFileUntilTag|readUntilTag|readWithOutMetaInformation|writeXfer|"
        r"writeSignatureFormat|writeJson|writeXML|transferInit|transferEnd|DcmInputFileStream|"
        r"DcmInputBufferStream|DcmOutputFileStream|DcmOutputBufferStream|DcmInputStdinStream)\b",
        ("src/dicom_io",)),
    "the network's encoding and decoding of data sets": (
        r"\b(DIMSE_sendMessage\w*|DIMSE_receiveDataSet\w*|DIMSE_(store|find|move|get)User|"
        r"DIMSE_send\w*Response|chooseRepresentation)\b",
        ("src/dicom_io", "src/net/association.cpp")),
}

SOURCE_SUFFIXES = (".cpp", ".h", ".h.in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def in_place(path, place):
    """True when the file `path` (relative, with /) is in `place`: a folder or a unit pattern."""
    return path == place or path.startswith(place + "/") or fnmatch.fnmatchcase(path, place)


def layer_of(path):
    """The layer a source belongs to: src/<layer>/... or the library's public headers."""
    parts = path.split("/")
    if path.startswith(PUBLIC_HEADERS + "/"):
        return "vorlane"
    return parts[1] if parts[0] == "src" and len(parts) > 2 else None


def without_comments(text):
    """The text with its comments blanked, line breaks kept, so that lines keep their numbers."""
    def blank(match):
        token = match.group(0)
        return token if token[0] in "\"'" else re.sub(r"[^\n]", " ", token)
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', blank, text, flags=re.S)


def check_include(root, path, line, kind, name):
    """The rule an include breaks, or None."""
    layer = layer_of(path)
    first = name.split("/", 1)[0]
    if first in LAYERS and "/" in name:
        if path.startswith(PUBLIC_HEADERS + "/"):
            return None if first == "vorlane" else f"a public header includes only public headers, not {first}/"
        if first == layer or first in LAYERS.get(layer, ()):
            return None
        return f"{layer} may include the headers of {', '.join(LAYERS.get(layer, ())) or 'no other layer'}, not {first}/"
    if kind == '"':
        # A private header of the including file's own folder.
        target = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
        folder = PUBLIC_HEADERS if path.startswith(PUBLIC_HEADERS + "/") else "/".join(path.split("/")[:2])
        if os.path.isfile(os.path.join(root, target)) and in_place(target, folder):
            return None
        return f'"{name}" is no header of {folder}: another layer\'s header is included as "layer/name.h"'
    for group, pattern in THIRD_PARTY.items():
        if re.fullmatch(pattern, name):
            places = THIRD_PARTY_PLACES.get(group, ())
            if group in EVERYWHERE or any(in_place(path, place) for place in places):
                return None
            return f"{group} may be included only in {', '.join(places)}"
    return f"<{name}> is in no group of the table: give it one, and its places"


def check(root):
    """(number of files checked, crossings as "file:line: rule: text")."""
    crossings = []
    checked = 0
    for top in ("src", "include"):
        for directory, folders, files in os.walk(os.path.join(root, top)):
            folders.sort()
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE_SUFFIXES):
                    continue
                checked += 1
                full = os.path.join(directory, file_name)
                path = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8") as source:
                    text = source.read()
                code_lines = without_comments(text).split("\n")
                for number, line in enumerate(text.split("\n"), 1):
                    match = INCLUDE.match(line)
                    if match:
                        rule = check_include(root, path, line, match.group(1), match.group(2))
                        if rule:
                            crossings.append(f"{path}:{number}: {rule}: {line.strip()}")
                        continue
                    code = code_lines[number - 1]
                    for what, (pattern, places) in CALLS.items():
                        if re.search(pattern, code) and not any(in_place(path, place) for place in places):
                            crossings.append(f"{path}:{number}: {what} are called only in {', '.join(places)}: "
                                             f"{line.strip()}")
    return checked, crossings


# One planted crossing per kind: (file to change, line added at its top or after its includes,
# the words its report must hold). A file under src/text is made where the folder does not
# exist yet.
PLANTS = [
    ("src/dicom_io/files.cpp", '#include "vorlane/base.h"', "dicom_io may include"),
    ("src/platform/os.cpp", '#include "dicom_io/files.h"', "platform may include"),
    ("src/text/planted.cpp", '#include "json/json.h"', "text may include the headers of no other layer"),
    ("include/vorlane/base.h", '#include "platform/os.h"', "a public header includes only public headers"),
    ("include/vorlane/base.h", '#include "../../src/vorlane/output_files.h"', "is no header of include/vorlane"),
    ("src/worker/main.cpp", '#include "dicom_io/files.h"', "worker may include"),
    ("src/commands/convert.cpp", "#include <PDFDoc.h>", "Poppler may be included only in"),
    ("src/vorlane/rgb_sc.cpp", "#include <goo/GooString.h>", "Poppler may be included only in"),
    ("src/net/association.cpp", "#include <openssl/ssl.h>", "OpenSSL may be included only in"),
    ("src/commands/find.cpp", "#include <dcmtk/dcmnet/dimse.h>", "DCMTK's network may be included only in"),
    ("src/vorlane/base.cpp", "#include <dcmtk/dcmjpls/djdecode.h>", "DCMTK's codecs may be included only in"),
    ("src/json/json.cpp", "#include <dcmtk/dcmdata/dcitem.h>", "DCMTK's data sets may be included only in"),
    ("src/vorlane/base.cpp", "#include <windows.h>", "Windows may be included only in"),
    ("src/commands/upload.cpp", "#include <zlib.h>", "is in no group of the table"),
    ("src/vorlane/base.cpp", "static void planted(DcmFileFormat& f) { f.saveFile(\"x\"); }",
     "the toolkit's file and stream readers and writers are called only in src/dicom_io"),
    ("src/commands/upload.cpp", "static void planted(DcmDataset& d) { d.transferInit(); }",
     "the toolkit's file and stream readers and writers"),
    ("src/commands/upload.cpp", "static void planted(T_ASC_Association* a) { DIMSE_storeUser(a); }",
     "the network's encoding and decoding of data sets are called only in"),
    ("src/net/tls.cpp", "static void planted(DcmDataset& d) { d.chooseRepresentation(EXS_Unknown, nullptr); }",
     "the network's encoding and decoding of data sets"),
]


def plant(copy, path, text):
    """Adds `text` to the file at `path` in the copy, after its last include (a new file when
    there is none); returns the line number it went to."""
    full = os.path.join(copy, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    lines = open(full, encoding="utf-8").read().split("\n") if os.path.exists(full) else [
        "// SPDX-License-Identifier: GPL-2.0-or-later"]
    at = max([i + 1 for i, line in enumerate(lines) if INCLUDE.match(line)] or [1])
    lines.insert(at, text)
    with open(full, "w", encoding="utf-8") as out:
        out.write("\n".join(lines))
    return at + 1


def check_planted(root):
    """Each planted crossing, alone in a clean copy of the tree, is reported at its line and
    nothing else is; the clean copy passes. The first one is also checked as the test reports
    it: its line on standard output and a failing exit status."""
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "tree")
        for top in ("src", "include"):
            shutil.copytree(os.path.join(root, top), os.path.join(copy, top))
        checked, crossings = check(copy)
        if crossings or checked == 0:
            failures.append(f"the clean copy did not pass: {crossings or 'no files'}")
        for number, (path, text, words) in enumerate(PLANTS):
            full = os.path.join(copy, path)
            original = open(full, encoding="utf-8").read() if os.path.exists(full) else None
            folder_made = not os.path.isdir(os.path.dirname(full))
            line = plant(copy, path, text)
            if number == 0:
                result = subprocess.run([sys.executable, os.path.abspath(__file__), copy], capture_output=True,
                                        text=True)
                reports = [report[len("crossing: "):] for report in result.stdout.splitlines()
                           if report.startswith("crossing: ")]
                if result.returncode != 1:
                    failures.append(f"{text!r} in {path}: the test exited with status {result.returncode}")
            else:
                reports = check(copy)[1]
            if len(reports) != 1 or not reports[0].startswith(f"{path}:{line}: ") or words not in reports[0]:
                failures.append(f"{text!r} in {path}: reported {reports}; expected one report at {path}:{line} "
                                f"naming \"{words}\"")
            else:
                print(f"planted in {path}: {reports[0]}")
            if original is None:
                os.remove(full)
                if folder_made:
                    os.removedirs(os.path.dirname(full))
            else:
                with open(full, "w", encoding="utf-8") as out:
                    out.write(original)
    for failure in failures:
        print("not caught:", failure)
    print(f"{len(PLANTS) - len(failures)} of {len(PLANTS)} planted crossings caught")
    return 1 if failures else 0


def main(arguments):
    if arguments[:1] == ["--planted"]:
        return check_planted(arguments[1])
    checked, crossings = check(arguments[0])
    for crossing in crossings:
        print("crossing:", crossing)
    print(f"{checked} source files checked, {len(crossings)} crossing{'' if len(crossings) == 1 else 's'} of the layers")
    return 1 if crossings or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
