#!/usr/bin/env python3
"""Checks what the schema-wide method-table test cannot: the generator's refusals, and the C++
it writes for shapes the schema does not have yet.

    gen_service_stubs_test.py PROTOC
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "gen_service_stubs.py")
PROTOC = None

COMMON = """syntax = "proto3";
package other.pkg;
message Ping { string text = 1; }
message Pong { string text = 1; }
"""


def run(files, stems):
    """Runs protoc and the generator over files ({name: text}); returns (rc, stderr, outputs)."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in files.items():
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        desc = os.path.join(tmp, "d.pb")
        subprocess.run([PROTOC, "-I", tmp, "--include_source_info", "--descriptor_set_out=" + desc]
                       + sorted(files), check=True)
        out = os.path.join(tmp, "out")
        p = subprocess.run([sys.executable, GENERATOR, desc, out, "x/y"] + stems,
                           capture_output=True, text=True)
        got = {}
        if os.path.isdir(out):
            for name in os.listdir(out):
                with open(os.path.join(out, name)) as f:
                    got[name] = f.read()
        return p.returncode, p.stderr, got


class GeneratorTest(unittest.TestCase):
    def test_refusals(self):
        cases = [
            ("client stream", COMMON + "service Up { rpc Send(stream Ping) returns (Pong); }",
             ["up"], "Up/Send streams from the client"),
            ("both ways", COMMON + "service Up { rpc Chat(stream Ping) returns (stream Pong); }",
             ["up"], "Up/Chat streams from the client"),
            ("service without output", COMMON + "service NewThing { rpc A(Ping) returns (Pong); }",
             [], "other.pkg.NewThing (new_thing)"),
            ("output without service", COMMON + "service Up { rpc A(Ping) returns (Pong); }",
             ["up", "gone_service"], "declared outputs without a service: gone_service"),
        ]
        for name, text, stems, message in cases:
            with self.subTest(name):
                rc, err, got = run({"a.proto": text}, stems)
                self.assertEqual(rc, 1)
                self.assertIn(message, err)
                self.assertEqual(got, {})

    def test_streams_follow_unary_and_comments_reach_the_header(self):
        text = COMMON + """
// Answers pings.
service EchoService {
  // Streams pongs until the client leaves.
  rpc Listen(Ping) returns (stream Pong);
  // One pong per ping.
  rpc Echo(Ping) returns (Pong);
}
"""
        rc, err, got = run({"echo.proto": text}, ["echo_service"])
        self.assertEqual(rc, 0, err)
        h, cc = got["echo_service.h"], got["echo_service.cc"]
        self.assertIn("// Answers pings.", h)
        self.assertIn("  // One pong per ping.\n  virtual StatusOr<::other::pkg::Pong> Echo(", h)
        self.assertIn("ServerWriter<::other::pkg::Pong>& stream);", h)
        self.assertIn('kServiceName = "other.pkg.EchoService"', h)
        self.assertIn('#include "echo.pb.h"', h)
        self.assertIn('#include "x/y/echo_service.h"', cc)
        methods = cc[cc.index(".methods"):cc.index(".streams")]
        streams = cc[cc.index(".streams"):cc.index(".metadata")]
        self.assertIn('UnaryMethod<&EchoServiceServer::Echo>("Echo")', methods)
        self.assertNotIn("Listen", methods)
        self.assertIn('ServerStreamMethod<&EchoServiceServer::Listen>("Listen")', streams)
        self.assertIn('.metadata = "echo.proto"', cc)


if __name__ == "__main__":
    PROTOC = sys.argv.pop(1)
    unittest.main()
