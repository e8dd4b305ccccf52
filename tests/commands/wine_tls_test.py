#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The Windows build over TLS under Wine, as a Windows host runs it: "template", "find" and
"upload" against an Orthanc whose DICOM port speaks only TLS and requires a client
certificate, the PEM files named in a directory whose name holds non-ASCII characters and
blanks; a CA that did not sign the archive's certificate gives the association text after a
line that names the reason. A build without TLS must refuse a peer record with "tls" and is
then checked for that alone.

Runs beside `build/orthanc-local --tls` (ORTHANC_LOCAL_* and ORTHANC_LOCAL_TLS_*) with Wine's
prefix and server set up (scripts/wine-env); needs dump2dcm and the openssl program.

usage: build/orthanc-local --tls /usr/bin/python3 wine_tls_test.py WORKER.exe
"""

import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_checks import check, closing, failures, run_under_wine, windows

WORKER = os.path.abspath(sys.argv[1])
ASSOCIATION_TEXT = "Association rejected, aborted or never connected"
STUDY_UID = "2.25.4711000201"


def run(command, request):
    status, result, stdout, stderr = run_under_wine(WORKER, command, request)
    lines = stdout.decode("utf-8", "replace").split("\r\n")
    diagnostics = [line for line in lines[1:] if line and not line.startswith('@return:"')]
    return status, result, diagnostics, stderr.decode("utf-8", "replace")


def put_study(directory):
    dump = os.path.join(directory, "study.dump")
    study = os.path.join(directory, "study.dcm")
    with open(dump, "wb") as out:
        out.write(b"(0008,0016) UI =SecondaryCaptureImageStorage\n(0008,0018) UI [2.25.4711000202]\n"
                  b"(0008,0060) CS [OT]\n(0010,0010) PN [DOE^JANE]\n(0010,0020) LO [PAT-TLS]\n"
                  b"(0010,0040) CS [F]\n(0020,000d) UI [" + STUDY_UID.encode() + b"]\n"
                  b"(0020,000e) UI [2.25.4711000203]\n")
    subprocess.run(["dump2dcm", "-q", "-g", dump, study], check=True)
    with open(study, "rb") as data:
        request = urllib.request.Request(os.environ["ORTHANC_LOCAL_URL"] + "/instances", data=data.read(),
                                         method="POST", headers={"Content-Type": "application/dicom"})
    urllib.request.urlopen(request).read()
    return study


def main():
    scratch = tempfile.mkdtemp(prefix="vorlane-wine-tls-")
    try:
        files = os.path.join(scratch, "Zertifikate für Müller")
        os.makedirs(files)
        for name, variable in (("ca.crt", "ORTHANC_LOCAL_TLS_CA"), ("client.crt", "ORTHANC_LOCAL_TLS_CERTIFICATE"),
                               ("client.key", "ORTHANC_LOCAL_TLS_KEY")):
            shutil.copy(os.environ[variable], os.path.join(files, name))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        os.path.join(scratch, "other.key"), "-out", os.path.join(files, "other-ca.crt"), "-days", "2",
                        "-subj", "/CN=Another CA"], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tls = {"ca": windows(os.path.join(files, "ca.crt")), "certificate": windows(os.path.join(files, "client.crt")),
               "key": windows(os.path.join(files, "client.key"))}
        peer = {"aec": os.environ["ORTHANC_LOCAL_CALLERS"].split()[0], "aet": os.environ["ORTHANC_LOCAL_AET"],
                "host": "127.0.0.1", "port": int(os.environ["ORTHANC_LOCAL_DICOM_PORT"]), "timeout": 20, "tls": tls}

        status, result, diagnostics, err = run("find", {"tags": {}, "peer": peer})
        if status == 1 and "has no TLS" in err:
            check(err.startswith("vorlane-worker: ") and '"tls"' in err, "a build without TLS names the member", err)
            print("this build has no TLS: only its refusal was checked")
            return 1 if failures else 0

        study = put_study(scratch)
        job = os.path.join(scratch, "Befunde Müller") + os.sep
        os.makedirs(job)
        status, result, diagnostics, err = run("template", {"uid": STUDY_UID, "path": windows(job), "peer": peer})
        check(status == 0 and result and result["status"] == "success", "template over TLS", str(result) + err[-500:])
        check(os.path.exists(os.path.join(job, "template," + STUDY_UID + ".dcm")), "template over TLS: the file")

        status, result, diagnostics, err = run("find", {"tags": {"PatientID": {"vr": "LO", "value": "PAT-TLS"}},
                                                        "peer": peer})
        check(status == 0 and result and result["status"] == "success" and len(result["studies"]) == 1,
              "find over TLS: one study", str(result))

        status, result, diagnostics, err = run("upload", {"path": windows(study), "peer": peer})
        check(status == 0 and result == {"status": "0x0000", "studies": []}, "upload over TLS", str(result))
        check(diagnostics == ["C-STORE request status: 0x0000"], "upload over TLS: the status line", str(diagnostics))

        untrusted = dict(peer, tls=dict(tls, ca=windows(os.path.join(files, "other-ca.crt"))))
        status, result, diagnostics, err = run("upload", {"path": windows(study), "peer": untrusted})
        check(status == 0 and result == {"status": ASSOCIATION_TEXT, "studies": []}, "an untrusted archive",
              str(result))
        check(diagnostics == ["TLS: the archive's certificate is not signed by a trusted certificate",
                              ASSOCIATION_TEXT], "an untrusted archive: the reason", str(diagnostics))

        wrong_key = dict(peer, tls=dict(tls, key=windows(os.path.join(files, "ca.crt"))))
        status, result, diagnostics, err = run("upload", {"path": windows(study), "peer": wrong_key})
        check(status == 1 and result is None and '"key"' in err, "a key file that holds no key fails the run", err)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return closing()


if __name__ == "__main__":
    sys.exit(main())
