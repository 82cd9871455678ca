#!/usr/bin/env python3
"""Runs the quickstart of README.md against the built program, so that the README never goes stale.

The section between "<!-- quickstart begin -->" and "<!-- quickstart end -->" is a sequence of
fenced blocks: a "sh" block is pasted into one shell session, and the plain block after it (if
any) is what it prints. In the printed text a word in angle brackets (<token>, <time>) stands for
a value that differs from run to run. The program runs on free ports in a scratch directory laid
out like a checkout (data/, build/cmd/korvane/korvane, build/pygen), and the default addresses
in the commands are replaced by the bound ones.

usage: quickstart_test.py README KORVANE_BINARY PYGEN_DIR
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BEGIN = "<!-- quickstart begin -->"
END = "<!-- quickstart end -->"
GRPC_DEFAULT = "127.0.0.1:7420"
HTTP_DEFAULT = "127.0.0.1:7421"
START_SECONDS = 60
STEP_SECONDS = 60


class Step:
    def __init__(self, line, command):
        self.line = line
        self.command = command
        self.expected = None


def parse(readme_text):
    """Returns the steps of the quickstart section; fails on a section that is not well formed."""
    lines = readme_text.split("\n")
    try:
        begin = lines.index(BEGIN)
        end = lines.index(END, begin)
    except ValueError:
        raise SystemExit("README.md: no quickstart section between %r and %r" % (BEGIN, END))
    steps = []
    i = begin + 1
    while i < end:
        fence = re.match(r"^```(\w*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        j = i + 1
        while j < end and lines[j] != "```":
            j += 1
        if j >= end:
            raise SystemExit("README.md:%d: fenced block not closed" % (start + 1))
        body = "\n".join(lines[start + 1 : j])
        if fence.group(1) == "sh":
            steps.append(Step(start + 1, body))
        elif fence.group(1) == "":
            if not steps or steps[-1].expected is not None:
                raise SystemExit("README.md:%d: output block without a command" % (start + 1))
            steps[-1].expected = body
        i = j + 1
    if not steps:
        raise SystemExit("README.md: the quickstart section has no command")
    return steps


def pattern(expected):
    """The regular expression of an expected output: placeholders match one word of a value."""
    out = []
    for piece in re.split(r"(<[a-z_-]+>)", expected.strip()):
        if re.fullmatch(r"<[a-z_-]+>", piece):
            out.append(r'[^\s"<>]+')
        else:
            out.append(re.escape(piece))
    return re.compile("".join(out))


def normalise(text):
    return "\n".join(line.rstrip() for line in text.strip().split("\n"))


def start_server(workdir, binary):
    with open(os.path.join(workdir, "korvane.yaml"), "w") as f:
        f.write("listen: 127.0.0.1:0\nhttp:\n  listen: 127.0.0.1:0\nwire_listen: 127.0.0.1:0\n")
    log = open(os.path.join(workdir, "server.log"), "w+")
    proc = subprocess.Popen(
        [binary, "-config", "korvane.yaml"],
        cwd=workdir,
        stdin=subprocess.DEVNULL,
        stdout=log,
        stderr=subprocess.STDOUT,
    )
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        log.seek(0)
        for line in log.read().split("\n"):
            if "korvane is ready" in line:
                grpc = re.search(r"\blisten=(\S+)", line)
                http = re.search(r"\bhttp=(\S+)", line)
                if not grpc or not http:
                    raise SystemExit("ready line without addresses: " + line)
                return proc, log, grpc.group(1).strip('"'), http.group(1).strip('"')
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    log.seek(0)
    proc.kill()
    proc.wait()
    raise SystemExit("the server did not become ready:\n" + log.read())


def stop_server(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def run_steps(steps, workdir, grpc_addr, http_addr):
    """Runs the steps in one shell, in order; returns the number of failed steps."""
    shell = subprocess.Popen(
        ["bash", "--noprofile", "--norc"],
        cwd=workdir,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        env=dict(os.environ, KORVANE_TOKEN="", KORVANE_TOKEN_FILE=""),
    )
    script = []
    for n, step in enumerate(steps):
        command = step.command.replace(GRPC_DEFAULT, grpc_addr).replace(HTTP_DEFAULT, http_addr)
        # The token tool's address is a flag whose default is the standard gRPC port.
        command = re.sub(r"(korvane token \w+)", r"\1 -addr " + grpc_addr, command)
        script.append(command)
        script.append("printf '\\n@@step %d exit %%d@@\\n' $?" % n)
    try:
        output, _ = shell.communicate("\n".join(script) + "\n", timeout=STEP_SECONDS * len(steps))
    except subprocess.TimeoutExpired:
        shell.kill()
        output, _ = shell.communicate()
        print("the quickstart's commands did not finish in time; output so far:\n" + output)
        return len(steps)
    pieces = re.split(r"\n@@step (\d+) exit (\d+)@@\n", output)
    failed = 0
    for n, step in enumerate(steps):
        if 3 * n + 2 >= len(pieces):
            print("README.md:%d: the step did not run:\n%s" % (step.line, step.command))
            failed += 1
            continue
        got, code = pieces[3 * n], int(pieces[3 * n + 2])
        got_text = normalise(got)
        want = normalise(step.expected or "")
        ok = code == 0 and pattern(want).fullmatch(got_text) is not None
        if not ok:
            failed += 1
            print(
                "README.md:%d: step failed (exit %d)\n--- command\n%s\n--- expected\n%s\n--- got\n%s\n"
                % (step.line, code, step.command, want, got_text)
            )
    return failed


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip().split("\n")[-1], file=sys.stderr)
        return 2
    readme, binary, pygen = sys.argv[1:]
    with open(readme) as f:
        steps = parse(f.read())
    workdir = tempfile.mkdtemp(prefix="korvane-quickstart-")
    try:
        os.makedirs(os.path.join(workdir, "build", "cmd", "korvane"))
        os.symlink(os.path.abspath(binary), os.path.join(workdir, "build", "cmd", "korvane", "korvane"))
        os.symlink(os.path.abspath(pygen), os.path.join(workdir, "build", "pygen"))
        proc, log, grpc_addr, http_addr = start_server(workdir, binary)
        try:
            failed = run_steps(steps, workdir, grpc_addr, http_addr)
        finally:
            code = stop_server(proc)
        if code != 0:
            log.seek(0)
            print("the server exited with %d:\n%s" % (code, log.read()))
            failed += 1
        print("%d passed, %d failed" % (len(steps) - min(failed, len(steps)), failed))
        return 1 if failed else 0
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
