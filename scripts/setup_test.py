#!/usr/bin/env python3
"""Checks the warm start of `make run`: bootstrap asks dpkg once and installs only what is
missing, and `make configure` runs CMake only for a new build directory or other arguments.

The system's dpkg-query, apt-get and cmake are shadowed by logging stand-ins on PATH (cmake's
passes through to the real one), so nothing is installed.

usage: setup_test.py SOURCE_DIR
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

SOURCE = None


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line for line in f.read().split("\n") if line]


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="korvane-setup-")
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        self.log = os.path.join(self.tmp, "calls.log")
        # Answers "installed" for every package except those named in $MISSING; unknown
        # packages are left out of the answer, as dpkg-query does.
        write_exe(
            os.path.join(self.bin, "dpkg-query"),
            '#!/usr/bin/env bash\necho "dpkg-query $*" >>%s\nfor p in "${@:3}"; do\n'
            '  case " $MISSING " in *" $p "*) ;; *) echo "$p install ok installed";; esac\n'
            "done\n" % self.log,
        )
        write_exe(os.path.join(self.bin, "apt-get"), '#!/bin/sh\necho "apt-get $*" >>%s\n' % self.log)
        write_exe(os.path.join(self.bin, "sudo"), '#!/bin/sh\nexec "$@"\n')
        real_cmake = shutil.which("cmake")
        write_exe(
            os.path.join(self.bin, "cmake"),
            '#!/bin/sh\necho "cmake $*" >>%s\nexec %s "$@"\n' % (self.log, real_cmake),
        )

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_in_source(self, args, **env):
        full_env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"], **env)
        return subprocess.run(
            args, cwd=SOURCE, env=full_env, capture_output=True, text=True, timeout=600
        )

    def calls(self, prefix):
        lines = [line for line in read_lines(self.log) if line.startswith(prefix + " ")]
        if os.path.exists(self.log):
            os.remove(self.log)
        return lines

    def test_bootstrap_queries_once_and_installs_only_the_missing(self):
        for missing, want in [("", []), ("zstd wrk", ["zstd", "wrk"])]:
            with self.subTest(missing=missing):
                r = self.run_in_source(["scripts/bootstrap"], MISSING=missing)
                self.assertEqual(r.returncode, 0, r.stderr)
                calls = read_lines(self.log)
                os.remove(self.log)
                self.assertEqual(len([c for c in calls if c.startswith("dpkg-query ")]), 1)
                installs = [c for c in calls if c.startswith("apt-get ") and " install " in c]
                if not want:
                    # A fresh checkout also fetches the Node peers once; that line is not ours.
                    out = [l for l in r.stdout.splitlines() if "scripts/npm" not in l]
                    self.assertEqual(out, [])
                    self.assertEqual(installs, [])
                    continue
                self.assertEqual(len(installs), 1, installs)
                self.assertEqual(installs[0].split()[-len(want) :], want)

    def test_configure_runs_cmake_only_when_its_arguments_change(self):
        build = os.path.join(self.tmp, "build")
        steps = [
            ("new build directory", "", True),
            ("nothing changed", "", False),
            ("other arguments", "-DKORVANE_WERROR=OFF", True),
            ("the same again", "-DKORVANE_WERROR=OFF", False),
        ]
        for what, cmake_args, want_cmake in steps:
            with self.subTest(what):
                r = self.run_in_source(
                    ["make", "-s", "configure", "BUILD_DIR=" + build, "CMAKE_ARGS=" + cmake_args]
                )
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                ran = [c for c in self.calls("cmake") if " -S " in c]
                self.assertEqual(len(ran), 1 if want_cmake else 0, ran)


if __name__ == "__main__":
    SOURCE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
