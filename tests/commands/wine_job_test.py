#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The Windows build's whole job under Wine, as a Windows host runs it: "upload" of a study,
"find", "template" and "convert" into a job directory and of a document whose names hold
non-ASCII characters and blanks, "upload" of the pages, one by one and, for a report, all in one
job with "paths", two converts at once that write the
same names, and requests whose paths name no file. Pages of a font-free document must match
`pdftoppm -r 144` pixel for pixel, uncompressed and, decompressed, in RLE and JPEG-LS.

Publishing: a convert over an earlier set while another program holds one of its pages open
replaces every page or none (a hold of a moment is waited out), and runs killed at random
moments while their pages take their names leave, after the next run, one whole set, old or
new, of one series.

Windows where Wine is kinder: the manifest asks for UTF-8 and long paths; installed in a
Japanese directory without short names the worker draws a non-embedded Japanese font's text
or fails naming the renderer's data directory; a document held open fails with the system's
reason; "a.pdf." names its pages as a.pdf.

Runs beside a local Orthanc (ORTHANC_LOCAL_* from build/orthanc-local) with Wine's prefix and
server set up (scripts/wine-env); needs pydicom, dump2dcm and pdftoppm.

usage: build/orthanc-local /usr/bin/python3 wine_job_test.py WORKER.exe SAMPLES_DIR HOLD_FILE.exe
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import random
import re
import tempfile
import threading
import time
import urllib.request
from xml.etree import ElementTree

import pydicom

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_checks import check, closing, run_under_wine, windows

WORKER = os.path.abspath(sys.argv[1])
SAMPLES = os.path.abspath(sys.argv[2])
HOLD_FILE = os.path.abspath(sys.argv[3])


def run(command, request, label):
    """Runs one job under Wine; its result line must end as Windows ends lines."""
    status, result, stdout, stderr = run_under_wine(WORKER, command, request)
    check(status != 0 or (result is not None and stdout.endswith(b"\r\n")), label + ": a result line ending in CR LF",
          stdout[-200:])
    return status, result, stderr.decode("utf-8", "replace")


def font_free_pdf(path, colours, size=(595, 842)):
    """A PDF of one page per colour: filled and stroked shapes, no text, so that no font choice
    can change a pixel."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for index, (r, g, b) in enumerate(colours):
        content = ("%g %g %g rg 40 60 300 200 re f 0 0 1 RG 4 w 30 400 m 560 780 l S "
                   "0.2 0.7 0.3 rg 300 300 m 500 300 l 400 500 l h f\n" % (r, g, b)).encode()
        stream_number = len(objects) + 2
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R >>"
                       % (size[0], size[1], stream_number))
        kids.append(len(objects))
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream")
    objects[1] = "<< /Type /Pages /Kids [%s] /Count %d >>" % (" ".join("%d 0 R" % k for k in kids), len(kids))
    write_pdf(path, objects)


def japanese_text_pdf(path):
    """One page with a line of Japanese text ("findings: no abnormality") in a font it does not
    embed, read through the character map UniJIS-UCS2-H, which on Windows only the renderer's
    data directory holds; nothing else on the page."""
    content = b"BT /F1 18 Tf 10 12 Td <6240898BFF1A75705E38306A3057> Tj ET\n"
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 60] /Resources << /Font << /F1 5 0 R >> >>"
               " /Contents 4 0 R >>",
               b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream",
               "<< /Type /Font /Subtype /Type0 /BaseFont /MS-Mincho /Encoding /UniJIS-UCS2-H /DescendantFonts [6 0 R] >>",
               "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MS-Mincho /CIDSystemInfo << /Registry (Adobe)"
               " /Ordering (Japan1) /Supplement 2 >> /DW 1000 /FontDescriptor 7 0 R >>",
               "<< /Type /FontDescriptor /FontName /MS-Mincho /Flags 6 /FontBBox [0 -141 1000 859] /ItalicAngle 0"
               " /Ascent 859 /Descent -141 /CapHeight 709 /StemV 80 >>"]
    write_pdf(path, objects)


def write_pdf(path, objects):
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + (body if isinstance(body, bytes) else body.encode()) + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    with open(path, "wb") as f:
        f.write(out)


def pdftoppm_pages(pdf, directory):
    """The pages as pdftoppm draws them at 144 dpi: (width, height, RGB bytes) each."""
    os.makedirs(directory, exist_ok=True)
    subprocess.run(["pdftoppm", "-r", "144", pdf, os.path.join(directory, "page")], check=True)
    pages = []
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        fields, start = [], 0
        while len(fields) < 4:  # "P6", width, height, maximum value, each after blanks
            while data[start:start + 1].isspace():
                start += 1
            end = start
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[start:end])
            start = end
        pages.append((int(fields[1]), int(fields[2]), data[start + 1:]))
    return pages


def names_in(directory):
    return sorted(os.listdir(directory))


def hidden_names_in(directory):
    return [name for name in os.listdir(directory) if name.startswith(".vl-")]


def held_pages(job, job_prefix, uid):
    """A convert over an earlier set of three pages while another program holds page 2 open:
    with sharing that keeps the page from moving, for good, the run fails before any page
    changes; held so for a moment only (a virus scanner), or with sharing that lets it move,
    every page is replaced and the old page goes when it is let go."""
    document = os.path.join(job, "Gehalten.pdf")
    pages = [os.path.join(job, "converted,%s,Gehalten_%d.dcm" % (uid, n)) for n in (1, 2, 3)]
    request = {"documentPath": windows(document), "path": job_prefix, "uid": uid}
    font_free_pdf(document, [(1, 0, 0)] * 3, size=(60, 40))
    status, result, err = run("convert", request, "convert of the set to hold")
    check(status == 0, "the set to hold converts", err + str(result))
    font_free_pdf(document, [(0, 0, 1)] * 3, size=(60, 40))
    for sharing, moment, replaced in [("none", None, False), ("read", None, False), ("read-write", None, False),
                                      ("read-write-delete", None, True), ("none", 300, True)]:
        label = "page 2 held open sharing %s" % sharing + (" for %d ms" % moment if moment else "")
        before_names = names_in(job)
        before = [open(page, "rb").read() for page in pages]
        holder = subprocess.Popen(["wine", HOLD_FILE, windows(pages[1]), sharing] + ([str(moment)] if moment else []),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            check(holder.stdout.readline().strip() == b"held", label + ": the holder has the page")
            status, result, err = run("convert", request, label)
            after = [open(page, "rb").read() for page in pages]
            if replaced:
                check(status == 0 and all(a != b for a, b in zip(after, before)), label + ": every page is replaced",
                      err + str(result))
            else:
                check(status == 1 and result is None and "Gehalten_2.dcm" in err, label + ": the run fails naming page 2",
                      err + str(result))
                check(after == before and names_in(job) == before_names, label + ": the job directory is as it was",
                      str(names_in(job)))
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
        deadline = time.time() + 10
        while hidden_names_in(job) and time.time() < deadline:
            time.sleep(0.05)
        check(not hidden_names_in(job), label + ": nothing of ours is left once the page is let go",
              str(hidden_names_in(job)))


def inked(pixels):
    """How many bytes of an RGB raster are not paper white."""
    return sum(1 for byte in pixels if byte < 200)


def manifest_checks():
    """The manifest linked into the worker asks for UTF-8 as the process's code page and for
    long paths."""
    with open(WORKER, "rb") as f:
        data = f.read()
    start = data.find(b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1"')
    end = data.find(b"</assembly>", start)
    if not check(start >= 0 and end > start, "the worker has a manifest"):
        return
    settings = {element.tag: (element.text or "").strip()
                for element in ElementTree.fromstring(data[start:end + len(b"</assembly>")]).iter()}
    check(settings.get("{http://schemas.microsoft.com/SMI/2019/WindowsSettings}activeCodePage") == "UTF-8",
          "the manifest asks for UTF-8 as the code page", str(settings))
    check(settings.get("{http://schemas.microsoft.com/SMI/2016/WindowsSettings}longPathAware") == "true",
          "the manifest declares the worker long-path aware", str(settings))


def installed_without_short_names(scratch, job, job_prefix, uid):
    """The worker installed in a directory with a Japanese name on a volume that keeps no short
    names (Windows' non-system volumes often keep none; Wine always makes them up, so the runs
    withhold them): a document whose Japanese font is not embedded either converts with its text
    drawn, as pdftoppm draws it, or the run fails naming the renderer's data directory, never a
    page without its text. A name with a character beyond U+FFFF reaches the renderer in no form."""
    with open(os.path.join(os.path.dirname(WORKER), "CMakeCache.txt")) as f:
        dependencies = re.search(r"^VORLANE_WINDOWS_DEPS:PATH=(.*)$", f.read(), re.M).group(1)
    document = os.path.join(job, "Befund japanisch.pdf")
    japanese_text_pdf(document)
    width, height, reference = pdftoppm_pages(document, os.path.join(scratch, "japanese-reference"))[0]
    check(inked(reference) > 0, "pdftoppm draws the Japanese text")
    page = os.path.join(job, "converted,%s,Befund japanisch_1.dcm" % uid)
    request = {"documentPath": windows(document), "path": job_prefix, "uid": uid}
    os.environ["VORLANE_TEST_NO_SHORT_NAMES"] = "1"
    try:
        for name, reachable in [("\u5831\u544a \u30a4\u30f3\u30b9\u30c8\u30fc\u30eb", None),
                                ("\U00020bb7\u91ce \u5831\u544a", False)]:
            home = os.path.join(scratch, name)
            os.makedirs(home)
            for program in ("vorlane-worker.exe", "vorlane-worker-network.dll", "vorlane-worker-convert.dll"):
                shutil.copy(os.path.join(os.path.dirname(WORKER), program), home)
            shutil.copytree(os.path.join(dependencies, "share", "poppler"), os.path.join(home, "poppler"))
            if os.path.exists(page):
                os.remove(page)
            label = "installed in %s without short names" % ascii(name)
            status, result, _, err = run_under_wine(os.path.join(home, "vorlane-worker.exe"), "convert", request)
            err = err.decode("utf-8", "replace")
            line = "the renderer cannot reach its data directory " + windows(home) + "\\poppler: "
            if status == 0:
                drawn = pydicom.dcmread(page)
                check(reachable is None and (drawn.Columns, drawn.Rows) == (width, height) and inked(drawn.PixelData) > 0,
                      label + ": the page has its text", err)
                print("%s: the page is drawn with its Japanese text" % label)
            else:
                check(status == 1 and result is None and err.startswith("vorlane-worker: " + line) and
                      not os.path.exists(page), label + ": the run fails naming the data directory", err)
                print("%s: the run fails naming the data directory" % label)
    finally:
        del os.environ["VORLANE_TEST_NO_SHORT_NAMES"]


def names_as_windows_opens(job, job_prefix, uid):
    """A document named with trailing dots or spaces is the file Windows opens for it, and its
    pages are named after that file."""
    document = os.path.join(job, "Punkt.pdf")
    font_free_pdf(document, [(0.5, 0.5, 0.5)], size=(60, 40))
    for written in ("Punkt.pdf.", "Punkt.pdf ", "Punkt.pdf. ."):
        status, result, err = run("convert", {"documentPath": windows(job) + "\\" + written, "path": job_prefix,
                                              "uid": uid}, "convert of " + repr(written))
        check(status == 0 and result == {"status": "", "path": [job_prefix + "converted,%s,Punkt_1.dcm" % uid]},
              "%r names its page after Punkt.pdf" % written, err + str(result))


def held_document(job, job_prefix, uid):
    """A document that another program holds open without sharing fails the run with the
    system's reason for it."""
    document = os.path.join(job, "Offen.pdf")
    font_free_pdf(document, [(0.5, 0.5, 0.5)], size=(60, 40))
    holder = subprocess.Popen(["wine", HOLD_FILE, windows(document), "none"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        check(holder.stdout.readline().strip() == b"held", "the holder has the document")
        status, result, err = run("convert", {"documentPath": windows(document), "path": job_prefix, "uid": uid},
                                  "convert of a document held open")
        check(status == 1 and ("cannot open PDF document " + windows(document) + ": ") in err and
              "(error 32)" in err and "Success" not in err, "a held document fails with the sharing violation", err)
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


def whole_set(job, uid, stem, count):
    """The series of the `count` pages of `stem` in `job`, or None when they are not one whole set."""
    series = set()
    for number in range(1, count + 1):
        name = os.path.join(job, "converted,%s,%s_%d.dcm" % (uid, stem, number))
        if not os.path.exists(name):
            return None
        page = pydicom.dcmread(name)
        if page.InstanceNumber != number:
            return None
        series.add(page.SeriesInstanceUID)
    return series.pop() if len(series) == 1 else None


def killed_while_publishing(scratch, uid):
    """Runs killed at random moments while their pages take their names: after the next run for
    the same pages (one whose document cannot be opened, so that it changes nothing of its own),
    the job directory holds one whole set, old or new, and nothing else."""
    job = os.path.join(scratch, "Abbruch")
    os.makedirs(os.path.join(job, "kaputt"))
    job_prefix = windows(job) + "\\"
    shutil.copy(os.path.join(scratch, "template.dcm"), os.path.join(job, "template,%s.dcm" % uid))
    count = 40
    document = os.path.join(job, "Bericht.pdf")
    font_free_pdf(document, [(0.2, 0.4, 0.6)] * count, size=(30, 20))
    with open(os.path.join(job, "kaputt", "Bericht.pdf"), "wb") as f:
        f.write(b"%PDF-1.4 and nothing more\n")
    request = {"documentPath": windows(document), "path": job_prefix, "uid": uid}
    broken = {"documentPath": windows(os.path.join(job, "kaputt", "Bericht.pdf")), "path": job_prefix, "uid": uid}
    expected = sorted(["kaputt", "Bericht.pdf", "template,%s.dcm" % uid] +
                      ["converted,%s,Bericht_%d.dcm" % (uid, n) for n in range(1, count + 1)])

    def convert_watched(kill_after, attempt=1):
        """Runs convert; with `kill_after` (seconds) kills it that long after its record appears.
        Returns whether it was killed and how long the record lived."""
        environment = dict(os.environ, py_command="convert",
                           py_data=base64.b64encode(json.dumps(request).encode()).decode())
        with tempfile.TemporaryFile() as out:
            worker = subprocess.Popen(["wine", WORKER], env=environment, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=out)
            appeared = gone = None
            killed = False
            while worker.poll() is None:
                present = any(name.startswith(".vl-record-") for name in os.listdir(job))
                now = time.time()
                if present and appeared is None:
                    appeared = now
                if not present and appeared is not None and gone is None:
                    gone = now
                if kill_after is not None and appeared is not None and now - appeared >= kill_after:
                    worker.kill()
                    killed = True
                    break
                time.sleep(0.002)
            status = worker.wait(timeout=120)
            out.seek(0)
            # Wine's own start failed before the worker ran (see scripts/wine-run).
            wine_failed = not killed and status == 1 and not out.read(1)
        if wine_failed and attempt < 5:
            return convert_watched(kill_after, attempt + 1)
        return killed, (gone or time.time()) - (appeared or time.time())

    killed, span = convert_watched(None)
    current = whole_set(job, uid, "Bericht", count)
    check(not killed and current is not None, "the set to kill over converts")
    interrupted = 0
    for round_number in range(1, 9):
        label = "kill round %d" % round_number
        killed, _ = convert_watched(random.uniform(0, max(span, 0.01)))
        interrupted += killed and any(name.startswith(".vl-record-") for name in os.listdir(job))
        status, result, err = run("convert", broken, label + ": the next run")
        check(status == 1, label + ": the next run fails on its document", err)
        found = whole_set(job, uid, "Bericht", count)
        check(found is not None, label + ": one whole set of one series")
        check(killed or found != current, label + ": a run that ended by itself published its pages")
        check(names_in(job) == expected, label + ": nothing else in the job directory", str(names_in(job)))
        current = found or current
    print("killed while publishing: %d of 8 runs (the pages took %.3f s to move)" % (interrupted, span))
    check(interrupted > 0, "some run was killed while its pages moved")


def orthanc_instance(sop_instance_uid):
    """The simplified tags of the instance Orthanc holds under `sop_instance_uid`, or None."""
    lookup = urllib.request.Request(os.environ["ORTHANC_LOCAL_URL"] + "/tools/lookup", data=sop_instance_uid.encode(),
                                    method="POST")
    with urllib.request.urlopen(lookup) as answer:
        found = [entry for entry in json.loads(answer.read()) if entry["Type"] == "Instance"]
    if len(found) != 1:
        return None
    with urllib.request.urlopen(os.environ["ORTHANC_LOCAL_URL"] + "/instances/" + found[0]["ID"] +
                                "/simplified-tags") as answer:
        return json.loads(answer.read())


def report_in_one_upload(job, template, uid, peer):
    """A report of five pages converted in RLE into a job directory of its own, then all of its
    pages in one upload job with "paths": every page is stored, each with its own status, and
    Orthanc holds each under the page's SOP Instance UID, in the study."""
    report_job = os.path.join(job, "ein Lauf")
    os.makedirs(report_job)
    shutil.copy(template, report_job)
    document = os.path.join(report_job, "Bericht f\u00fcnf.pdf")
    font_free_pdf(document, [(0.1 * n, 0.2, 0.5) for n in range(1, 6)])
    status, result, err = run("convert", {"documentPath": windows(document), "path": windows(report_job) + "\\",
                                          "uid": uid, "transferSyntax": "1.2.840.10008.1.2.5"}, "convert of the report")
    if not check(status == 0 and len(result["path"]) == 5, "the five-page report converts", err + str(result)):
        return
    status, result, err = run("upload", {"paths": result["path"], "peer": peer}, "upload with paths")
    check(status == 0 and result["status"] == "0x0000" and result["statuses"] == ["0x0000"] * 5,
          "one upload job stores every page, one status each", err + str(result))
    for number in range(1, 6):
        page = pydicom.dcmread(os.path.join(report_job, "converted,%s,Bericht f\u00fcnf_%d.dcm" % (uid, number)))
        stored = orthanc_instance(page.SOPInstanceUID)
        check(stored is not None and stored["StudyInstanceUID"] == uid and stored["InstanceNumber"] == str(number),
              "Orthanc holds page %d under its SOP Instance UID" % number, str(stored))


def main():
    peer = {"aec": "VORLANE", "aet": os.environ["ORTHANC_LOCAL_AET"], "host": "127.0.0.1",
            "port": int(os.environ["ORTHANC_LOCAL_DICOM_PORT"])}
    scratch = tempfile.mkdtemp(prefix="vorlane-wine-job-")
    try:
        job = os.path.join(scratch, "Befunde", "M\u00fcller J\u00fcrgen")
        os.makedirs(job)
        job_prefix = windows(job) + "\\"

        study = os.path.join(job, "Studie \u00e9t\u00e9.dcm")
        subprocess.run(["dump2dcm", "-q", os.path.join(SAMPLES, "study.dump"), study], check=True)
        study_set = pydicom.dcmread(study)
        uid = study_set.StudyInstanceUID

        status, result, err = run("upload", {"path": windows(study), "peer": peer}, "upload of the study")
        check(status == 0 and result["status"] == "0x0000", "upload of the study is stored", err + str(result))

        status, result, err = run("find", {"tags": {"0020000D": {"vr": "UI", "value": uid},
                                                     "00100010": {"vr": "PN", "value": ""}}, "peer": peer}, "find")
        found = [s.get("0020000D", {}).get("Value", [None])[0] for s in (result or {}).get("studies", [])]
        check(status == 0 and result["status"] == "success" and found == [uid], "find answers the study",
              err + str(result))

        status, result, err = run("template", {"uid": uid, "path": job_prefix, "peer": peer}, "template")
        template = os.path.join(job, "template," + uid + ".dcm")
        check(status == 0 and result == {"status": "success", "path": job_prefix + "template," + uid + ".dcm"},
              "template answers with its file", err + str(result))
        check(os.path.exists(template) and pydicom.dcmread(template).StudyInstanceUID == uid,
              "the template file is written under its non-ASCII name")

        # convert: pixels of a font-free document as pdftoppm draws them, identity from the template
        document = os.path.join(job, "Bericht 1.pdf")
        font_free_pdf(document, [(0.9, 0.1, 0.1), (0.1, 0.3, 0.9)])
        status, result, err = run("convert", {"documentPath": windows(document), "path": job_prefix, "uid": uid},
                                  "convert")
        expected_names = [job_prefix + "converted," + uid + ",Bericht 1_%d.dcm" % n for n in (1, 2)]
        check(status == 0 and result == {"status": "", "path": expected_names}, "convert names both pages",
              err + str(result))
        reference = pdftoppm_pages(document, os.path.join(scratch, "reference"))
        for number, (width, height, pixels) in enumerate(reference, 1):
            name = os.path.join(job, "converted,%s,Bericht 1_%d.dcm" % (uid, number))
            if not check(os.path.exists(name), "page %d is written" % number):
                continue
            page = pydicom.dcmread(name)
            check((page.Columns, page.Rows) == (width, height), "page %d has pdftoppm's size" % number)
            check(page.PixelData == pixels, "page %d has pdftoppm's pixels, byte for byte" % number)
            check(page.PatientID == study_set.PatientID and page.StudyInstanceUID == uid,
                  "page %d carries the study's identity" % number)

        # The same pages compressed without loss, RLE and JPEG-LS: decompressed, pdftoppm's
        # pixels; stored as they are.
        for syntax in ("1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.80"):
            compressed_job = os.path.join(job, syntax)
            os.makedirs(compressed_job)
            shutil.copy(template, compressed_job)
            status, result, err = run("convert", {"documentPath": windows(document), "path": windows(compressed_job) + "\\",
                                                  "uid": uid, "transferSyntax": syntax}, "convert in " + syntax)
            if not check(status == 0 and len(result["path"]) == 2, "convert writes %s pages" % syntax, err + str(result)):
                continue
            for (width, height, pixels), name in zip(reference, sorted(os.listdir(compressed_job))[:2]):
                page = pydicom.dcmread(os.path.join(compressed_job, name))
                check(page.file_meta.TransferSyntaxUID == syntax and page.pixel_array.tobytes() == pixels,
                      "%s in %s holds pdftoppm's pixels" % (name, syntax))
            for page_name in result["path"]:
                status, stored, err = run("upload", {"path": page_name, "peer": peer}, "upload of a %s page" % syntax)
                check(status == 0 and stored["status"] == "0x0000", "a %s page is stored" % syntax, err + str(stored))

        # The sample report sets its text in fonts it does not embed: its pages convert, with
        # pdftoppm's sizes; their text is drawn in the prefix's substitute fonts.
        sample = os.path.join(job, "Bericht \u00e4\u00f6\u00fc.pdf")
        shutil.copy(os.path.join(SAMPLES, "report.pdf"), sample)
        status, result, err = run("convert", {"documentPath": windows(sample), "path": job_prefix, "uid": uid},
                                  "convert of the sample")
        check(status == 0 and len(result["path"]) == 2, "the sample report converts", err + str(result))

        for page_name in expected_names:
            status, result, err = run("upload", {"path": page_name, "peer": peer}, "upload of a page")
            check(status == 0 and result["status"] == "0x0000", "a converted page is stored", err + str(result))
        report_in_one_upload(job, template, uid, peer)

        # Two converts at once that write the same names: each run's pages stay whole and one
        # run's pages are what remains, never a mix.
        documents = []
        for index, colour in enumerate([(1, 0, 0), (0, 0, 1)]):
            directory = os.path.join(scratch, "in %d" % index)
            os.makedirs(directory)
            documents.append(os.path.join(directory, "report.pdf"))
            font_free_pdf(documents[-1], [colour] * 3)
        outcomes = [None, None]

        def convert_one(index):
            outcomes[index] = run("convert", {"documentPath": windows(documents[index]), "path": job_prefix,
                                              "uid": uid}, "concurrent convert")

        threads = [threading.Thread(target=convert_one, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        check(all(o and o[0] == 0 for o in outcomes), "both concurrent converts succeed", str(outcomes))
        kept = {pydicom.dcmread(os.path.join(job, "converted,%s,report_%d.dcm" % (uid, n))).PixelData for n in (1, 2, 3)}
        check(len(kept) == 1, "the pages that remain all come from one run")

        held_pages(job, job_prefix, uid)
        held_document(job, job_prefix, uid)
        names_as_windows_opens(job, job_prefix, uid)
        manifest_checks()
        installed_without_short_names(scratch, job, job_prefix, uid)
        shutil.copy(template, os.path.join(scratch, "template.dcm"))
        killed_while_publishing(scratch, uid)

        # Texts that name no file: a clear one-line error, exit status 1, nothing written.
        before = sorted(os.listdir(job))
        for label, document_path, path in [
                ("the device CON", windows(job) + "\\CON", job_prefix),
                ("a device name with an extension", windows(job) + "\\nul.pdf", job_prefix),
                ("a drive-relative path", "Z:Bericht 1.pdf", job_prefix),
                ("a job directory in the device namespace", windows(document), "\\\\.\\" + windows(job)[0:2] + "\\"),
                ("a missing UNC share", "\\\\nohost.invalid\\share\\Bericht.pdf", job_prefix)]:
            status, result, err = run("convert", {"documentPath": document_path, "path": path, "uid": uid}, label)
            check(status == 1 and result is None, label + ": the run fails", "status %d, %s: %s" % (status, result, err))
            check(err.startswith("vorlane-worker: ") and err.endswith("\r\n") and err.count("\n") == 1,
                  label + ": one line on standard error", err)
        check(sorted(os.listdir(job)) == before, "the refused runs wrote nothing")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return closing()


if __name__ == "__main__":
    sys.exit(main())
