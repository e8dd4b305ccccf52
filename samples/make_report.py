#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Writes the sample report the demo converts: two A4 pages with text, a table and graphics,
set in the standard PDF fonts (Helvetica), so the file stays small and needs nothing else.

    samples/make_report.py [OUTPUT]        (default: samples/report.pdf beside this script)
"""
import math
import os
import sys

WIDTH, HEIGHT = 595, 842  # A4 in points


def text(x, y, size, string, font="F1", colour=(0, 0, 0)):
    escaped = string.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
    return "BT /%s %g Tf %g %g %g rg %g %g Td (%s) Tj ET\n" % ((font, size) + colour + (x, y, escaped))


def rect(x, y, w, h, colour):
    return "%g %g %g rg %g %g %g %g re f\n" % (colour + (x, y, w, h))


def line(x0, y0, x1, y1, width=0.8, colour=(0.3, 0.3, 0.3)):
    return "%g w %g %g %g RG %g %g m %g %g l S\n" % ((width,) + colour + (x0, y0, x1, y1))


def header(page, pages):
    out = rect(0, HEIGHT - 80, WIDTH, 80, (0.08, 0.24, 0.45))
    out += text(50, HEIGHT - 48, 22, "Department of Radiology", "F2", (1, 1, 1))
    out += text(50, HEIGHT - 66, 10, "St. Example Hospital - Imaging Report", "F1", (0.85, 0.9, 1))
    out += text(WIDTH - 110, HEIGHT - 48, 10, "Page %d of %d" % (page, pages), "F1", (1, 1, 1))
    out += line(50, 40, WIDTH - 50, 40)
    out += text(50, 26, 8, "Signed electronically. This report was generated for demonstration only.")
    return out


def page_one():
    out = header(1, 2)
    y = HEIGHT - 120
    for label, value in [("Patient", "Mueller, Juergen"), ("Patient ID", "DEMO-0001"),
                         ("Date of birth", "1961-04-12"), ("Examination", "CT thorax with contrast"),
                         ("Referring physician", "Dr. A. Example")]:
        out += text(50, y, 11, label + ":", "F2") + text(180, y, 11, value)
        y -= 17
    y -= 12
    out += text(50, y, 14, "Findings", "F2", (0.08, 0.24, 0.45))
    y -= 20
    for sentence in [
        "The lungs are clear without focal consolidation, mass or nodule above 4 mm.",
        "No pleural effusion or pneumothorax. The central airways are patent.",
        "Heart size is within normal limits; no pericardial effusion.",
        "The mediastinal and hilar lymph nodes are not enlarged (short axis below 10 mm).",
        "Visualised upper abdomen unremarkable. No suspicious osseous lesion.",
    ]:
        out += text(50, y, 11, sentence)
        y -= 16
    y -= 14
    out += text(50, y, 14, "Measurements", "F2", (0.08, 0.24, 0.45))
    y -= 10
    rows = [("Structure", "Value", "Reference"), ("Aorta ascending", "32 mm", "< 40 mm"),
            ("Pulmonary trunk", "24 mm", "< 29 mm"), ("Right lower lobe nodule", "3 mm", "follow-up"),
            ("Cardiothoracic ratio", "0.46", "< 0.50")]
    top = y
    for i, row in enumerate(rows):
        row_y = top - (i + 1) * 20
        if i == 0:
            out += rect(50, row_y, WIDTH - 100, 20, (0.86, 0.89, 0.95))
        for j, cell in enumerate(row):
            out += text(56 + j * 165, row_y + 6, 10, cell, "F2" if i == 0 else "F1")
    for i in range(len(rows) + 1):
        out += line(50, top - i * 20, WIDTH - 50, top - i * 20)
    for j in range(4):
        out += line(50 + j * 165, top, 50 + j * 165, top - len(rows) * 20)
    y = top - len(rows) * 20 - 30
    out += text(50, y, 14, "Impression", "F2", (0.08, 0.24, 0.45))
    out += text(50, y - 20, 11, "No acute cardiopulmonary abnormality. Follow-up CT in 12 months.")
    return out


def page_two():
    out = header(2, 2)
    out += text(50, HEIGHT - 120, 14, "Nodule size over time", "F2", (0.08, 0.24, 0.45))
    # A bar chart with axes and labels.
    base_x, base_y, chart_h = 90, 440, 300
    out += line(base_x, base_y, base_x, base_y + chart_h, 1.2, (0, 0, 0))
    out += line(base_x, base_y, WIDTH - 60, base_y, 1.2, (0, 0, 0))
    for tick in range(0, 6):
        ty = base_y + tick * chart_h / 5
        out += line(base_x - 4, ty, base_x, ty, 1, (0, 0, 0))
        out += text(base_x - 28, ty - 3, 9, "%d mm" % tick)
    values = [2.1, 2.6, 3.0, 3.1, 2.9, 3.0]
    for i, value in enumerate(values):
        x = base_x + 20 + i * 70
        out += rect(x, base_y, 40, value / 5 * chart_h, (0.20 + 0.1 * (i % 2), 0.50, 0.80))
        out += text(x + 2, base_y - 16, 9, "20%02d" % (19 + i))
    # A trend line drawn as a smooth curve.
    points = [(base_x + 40 + i * 70, base_y + v / 5 * chart_h + 12) for i, v in enumerate(values)]
    path = "%g %g m " % points[0]
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        path += "%g %g %g %g %g %g c " % ((x0 + x1) / 2, y0, (x0 + x1) / 2, y1, x1, y1)
    out += "2 w 0.85 0.2 0.15 RG " + path + "S\n"
    # A round marker on each point.
    for x, y in points:
        k = 0.5523 * 4
        out += ("0.85 0.2 0.15 rg %g %g m %g %g %g %g %g %g c %g %g %g %g %g %g c "
                "%g %g %g %g %g %g c %g %g %g %g %g %g c f\n") % (
            x + 4, y, x + 4, y + k, x + k, y + 4, x, y + 4, x - k, y + 4, x - 4, y + k, x - 4, y,
            x - 4, y - k, x - k, y - 4, x, y - 4, x + k, y - 4, x + 4, y - k, x + 4, y)
    y = base_y - 60
    out += text(50, y, 14, "Comparison", "F2", (0.08, 0.24, 0.45))
    for i, sentence in enumerate([
        "Compared with the prior examination the right lower lobe nodule is stable.",
        "Stability over more than two years supports a benign cause.",
        "Recommendation: routine follow-up; no further imaging needed before then.",
    ]):
        out += text(50, y - 20 - i * 16, 11, sentence)
    # A small pie chart of dose distribution.
    cx, cy, r = WIDTH - 150, 170, 60
    shares = [(0.55, (0.08, 0.24, 0.45)), (0.30, (0.30, 0.60, 0.85)), (0.15, (0.85, 0.55, 0.20))]
    start = 0.0
    for share, colour in shares:
        end = start + share * 2 * math.pi
        steps = max(2, int(share * 48))
        segment = "%g %g %g rg %g %g m " % (colour + (cx, cy))
        for s in range(steps + 1):
            a = start + (end - start) * s / steps
            segment += "%g %g l " % (cx + r * math.cos(a), cy + r * math.sin(a))
        out += segment + "h f\n"
        start = end
    out += text(50, 200, 11, "Dose distribution (DLP):", "F2")
    for i, (label, colour) in enumerate([("Thorax 55 %", shares[0][1]), ("Upper abdomen 30 %", shares[1][1]),
                                         ("Scout 15 %", shares[2][1])]):
        out += rect(50, 175 - i * 18, 10, 10, colour) + text(66, 176 - i * 18, 10, label)
    return out


def pdf(pages):
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   " ".join("%d 0 R" % (5 + 2 * i) for i in range(len(pages))), len(pages)),
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"]
    for i, content in enumerate(pages):
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /Font << /F1 3 0 R "
                       "/F2 4 0 R >> >> /Contents %d 0 R >>" % (WIDTH, HEIGHT, 6 + 2 * i))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (number, body)).encode("latin-1")
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode()
    out += "".join("%010d 00000 n \n" % offset for offset in offsets).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode()
    return out


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                                 "report.pdf")
    with open(target, "wb") as f:
        f.write(pdf([page_one(), page_two()]))
    print(target)
