#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The host examples of the README, as a host would copy them: the Python one and the C# one
(compiled with Mono's mcs) run jobs against the built worker; the PowerShell one, which has no
runtime here, is checked line by line against the C# one.

usage: host_examples_test.py README WORKER
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from host_checks import check, closing

README = sys.argv[1]
WORKER = os.path.abspath(sys.argv[2])


def code_block(language):
    """The one block of `language` in the README."""
    with open(README, encoding="utf-8") as readme:
        blocks = re.findall(r"^```" + language + r"\n(.*?)^```$", readme.read(), re.S | re.M)
    if len(blocks) != 1:
        raise SystemExit("the README holds %d %s blocks, not one" % (len(blocks), language))
    return blocks[0]


# A request whose echo holds a character beyond ASCII, and a failed job whose one line on
# standard error names a directory beyond ASCII: the streams must be read as UTF-8.
REQUEST = {"a": 1, "name": "J\u00f6rg"}
EXPECTED_RESULT = {"status": "success", "message": 'Hello {"a": 1, "name": "J\\u00f6rg"}'}


def failing_request(scratch):
    missing = os.path.join(scratch, "J\u00f6rg", "missing.pdf")
    return {"documentPath": missing, "path": os.path.join(scratch, "J\u00f6rg") + "/", "uid": "1.2.3"}


def run_python_example(scratch):
    namespace = {}
    exec(compile(code_block("python"), "README python example", "exec"), namespace)
    run_job = namespace["run_job"]
    check(run_job(WORKER, "test", REQUEST) == EXPECTED_RESULT, "Python: the result of a test job")
    check(run_job(WORKER, "echo", {}) == {}, "Python: the empty object for a name outside the table")
    try:
        run_job(WORKER, "convert", failing_request(scratch))
        check(False, "Python: a failed job raises")
    except RuntimeError as error:
        check("vorlane-worker: " in str(error) and "J\u00f6rg" in str(error),
              "Python: the failure names the directory", str(error))
    # A list of pages is read whole before the PACS is asked: a missing page fails the job, named.
    missing_page = os.path.join(scratch, "J\u00f6rg", "converted,1.2.3,report_2.dcm")
    peer = {"aec": "VORLANE", "aet": "PEER", "host": "127.0.0.1", "port": 9}
    try:
        namespace["upload_pages"](WORKER, [missing_page], peer)
        check(False, "Python: an upload of a missing page raises")
    except RuntimeError as error:
        check(missing_page in str(error), "Python: the failure names the missing page", str(error))


CSHARP_DRIVER = """
static class Driver
{
    // worker command request-file output-file: the result's JSON text, or the failure's message
    // with exit status 3, written as UTF-8.
    static int Main(string[] args)
    {
        string request = System.IO.File.ReadAllText(args[2], new System.Text.UTF8Encoding(false));
        try
        {
            System.IO.File.WriteAllText(args[3], VorlaneWorker.RunJob(args[0], args[1], request));
            return 0;
        }
        catch (System.InvalidOperationException failure)
        {
            System.IO.File.WriteAllText(args[3], failure.Message, new System.Text.UTF8Encoding(false));
            return 3;
        }
    }
}
"""


def run_csharp_example(scratch):
    for tool in ("mcs", "mono"):
        if shutil.which(tool) is None:
            check(False, "C#: %s is installed (scripts/setup installs mono-mcs)" % tool)
            return
    source = os.path.join(scratch, "example.cs")
    program = os.path.join(scratch, "example.exe")
    with open(source, "w", encoding="utf-8") as out:
        out.write(code_block("csharp") + CSHARP_DRIVER)
    built = subprocess.run(["mcs", "-warnaserror", "-out:" + program, source], capture_output=True, text=True)
    check(built.returncode == 0, "C#: the example compiles", built.stdout + built.stderr)
    if built.returncode != 0:
        return

    def run(command, request):
        request_file = os.path.join(scratch, "request.json")
        output_file = os.path.join(scratch, "output.txt")
        with open(request_file, "w", encoding="utf-8") as out:
            json.dump(request, out, ensure_ascii=False)
        # The locale of a bare environment: the example must not lean on it.
        environment = dict(os.environ, LANG="C", LC_ALL="C")
        status = subprocess.run(["mono", program, WORKER, command, request_file, output_file], env=environment,
                                capture_output=True, timeout=120).returncode
        with open(output_file, encoding="utf-8") as result:
            return status, result.read()

    status, text = run("test", REQUEST)
    check(status == 0 and json.loads(text) == EXPECTED_RESULT, "C#: the result of a test job", text)
    check(text.isascii(), "C#: the result's JSON text is ASCII", text)
    status, text = run("convert", failing_request(scratch))
    check(status == 3 and "job failed: vorlane-worker: " in text and "J\u00f6rg" in text,
          "C#: the failure names the directory", text)


# The PowerShell example speaks to the same .NET classes as the C# one; each of its statements
# must have the C# statement at the same place, once the spelling of the two languages is made
# the same. Where they say the same thing in other words, the pair is listed here.
SAME_MEANING = {
    'lines = process.StandardOutput.ReadToEnd() -split "`r?`n"':
        'lines = process.StandardOutput.ReadToEnd().Split(new[] { "\\r\\n", "\\n" }, StringSplitOptions.None)',
    "line = lines | Where-Object { _.StartsWith(\"@return:\\\"\") } | Select-Object -Last 1":
        'line = Array.FindLast(lines, text => text.StartsWith("@return:\\"", StringComparison.Ordinal))',
    'if (process.ExitCode -ne 0 -or -not line) { throw "job failed: (errors.Result)" }':
        'if (process.ExitCode != 0 || line == null) throw new InvalidOperationException("job failed: " + errors.Result)',
    "result = Encoding.UTF8.GetString(Convert.FromBase64String(line.Substring(9, line.Length - 10)))":
        "return Encoding.UTF8.GetString(Convert.FromBase64String(line.Substring(9, line.Length - 10)))",
}


def powershell_statements():
    statements = []
    for line in code_block("powershell").splitlines():
        line = re.sub(r"\s+#.*$", "", line).strip()
        if not line or line.startswith("("):  # the example's own use of the result
            continue
        line = line.replace("$", "")
        line = line.replace("[Text.Encoding]::", "Encoding.").replace("[Convert]::", "Convert.")
        line = line.replace("[System.Diagnostics.ProcessStartInfo]::new(", "new ProcessStartInfo(")
        line = line.replace("[System.Diagnostics.Process]::Start(", "Process.Start(")
        # The example's own literals stand for the C# method's parameters.
        line = line.replace("'C:\\Program Files\\vorlane-worker\\vorlane-worker.exe'", "worker")
        line = line.replace("= 'test'", "= command").replace("GetBytes('{\"a\": 1}')", "GetBytes(requestJson)")
        line = re.sub(r"'([^']*)'", lambda match: '"' + match.group(1).replace('"', '\\"') + '"', line)
        statements.append(line)
    return statements


def csharp_statements():
    body = code_block("csharp")
    body = body[body.index("public static string RunJob"):]
    statements, pending = [], ""
    for line in body.splitlines()[2:]:
        line = re.sub(r"\s+//.*$", "", line).strip()
        if line in ("", "{", "}") or line.startswith("//"):
            continue
        line = re.sub(r"^(var|string\[\]|string) ", "", line)
        line = re.sub(r"^using \(Process (.*)\)$", r"\1", line)
        if line.startswith("if ("):
            pending = line + " "
            continue
        statements.append(pending + line.rstrip(";"))
        pending = ""
    return statements


def check_powershell_against_csharp():
    powershell, csharp = powershell_statements(), csharp_statements()
    check(len(powershell) == len(csharp), "PowerShell: as many statements as the C# example",
          "\n".join(powershell) + "\n--\n" + "\n".join(csharp))
    for number, (ps, cs) in enumerate(zip(powershell, csharp), 1):
        check(ps == cs or SAME_MEANING.get(ps) == cs, "PowerShell statement %d says what the C# one says" % number,
              "\n  " + ps + "\n  " + cs)


def main():
    scratch = tempfile.mkdtemp(prefix="vorlane-examples-")
    try:
        run_python_example(scratch)
        run_csharp_example(scratch)
        check_powershell_against_csharp()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return closing()


if __name__ == "__main__":
    sys.exit(main())
