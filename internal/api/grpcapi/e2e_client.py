"""Drives the loopback server of e2e_test over gRPC (python3-grpcio) and over the wire protocol
(a plain socket client), and checks that both answer alike.

Usage: e2e_client.py PYGEN_DIR GRPC_PORT WIRE_PORT TOKEN_FILE. Prints "ok" and exits 0 when every
check holds; otherwise prints what differed and exits 1. The admin token is read from the file
and never printed.
"""
import importlib.util
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import admin_pb2, admin_pb2_grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc  # noqa: E402
from korvane.v1 import messages_pb2, messages_pb2_grpc  # noqa: E402
from korvane.v1 import server_pb2, server_pb2_grpc  # noqa: E402
from korvane.v1 import wire_pb2  # noqa: E402

# The health messages share their package name with grpcio's own: load them by path.
_spec = importlib.util.spec_from_file_location(
    "health_pb2", os.path.join(sys.argv[1], "grpc", "health", "v1", "health_pb2.py"))
health_pb2 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(health_pb2)

GRPC_PORT, WIRE_PORT = int(sys.argv[2]), int(sys.argv[3])
with open(sys.argv[4]) as f:
    ADMIN = f.readline().strip()

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def bearer(token):
    return [("authorization", "Bearer " + token)]


def grpc_error(fn):
    try:
        fn()
    except grpc.RpcError as err:
        trailers = {k: v for k, v in (err.trailing_metadata() or [])}
        return int(err.code().value[0]), err.details(), trailers
    return None


class Wire:
    """A wire-protocol client: length-prefixed frames of a type byte and a body."""

    def __init__(self, token):
        self.sock = socket.create_connection(("127.0.0.1", WIRE_PORT), timeout=10)
        self.buf = b""
        self.send(1, wire_pb2.WireHello(protocol_version=1, token=token,
                                        client_name="e2e").SerializeToString())
        kind, body = self.frame()
        self.welcome = None
        self.refusal = None
        if kind == 2:
            self.welcome = wire_pb2.WireWelcome.FromString(body)
        else:
            self.refusal = wire_pb2.WireError.FromString(body[4:])

    def send(self, kind, body):
        self.sock.sendall(struct.pack(">IB", len(body) + 1, kind) + body)

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        length, kind = struct.unpack(">IB", self.read(5))
        return kind, self.read(length - 1)

    def index(self, name):
        return list(self.welcome.methods).index(name)

    def request(self, call_id, method, message, timeout_ms=0):
        self.send(3, struct.pack(">IHI", call_id, self.index(method), timeout_ms) +
                  message.SerializeToString())

    def call(self, call_id, method, message, response_type):
        self.request(call_id, method, message)
        kind, body = self.frame()
        check("call id", struct.unpack(">I", body[:4])[0], call_id)
        if kind == 4:
            return response_type.FromString(body[4:])
        err = wire_pb2.WireError.FromString(body[4:])
        return (err.code, err.message, dict(err.trailers))


ref = data_pb2.RecordRef(namespace="game", collection="world", id="spawn")
apply = data_pb2.ApplyRequest(ref=ref, operations=[
    data_pb2.Operation(field="coins", increment=data_pb2.Value(long_value=3))])

ch = grpc.insecure_channel(f"127.0.0.1:{GRPC_PORT}")
data = data_pb2_grpc.DataServiceStub(ch)
admin = admin_pb2_grpc.AdminServiceStub(ch)
messages = messages_pb2_grpc.MessageServiceStub(ch)

info = server_pb2_grpc.ServerServiceStub(ch).GetInfo(server_pb2.GetInfoRequest(), timeout=10)
check("wire port", info.wire_port, WIRE_PORT)
check("protocol", (info.min_protocol_version, info.max_protocol_version), (1, 1))

# The health service needs no token and lives on gRPC only.
check_health = ch.unary_unary("/grpc.health.v1.Health/Check",
                              request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
                              response_deserializer=health_pb2.HealthCheckResponse.FromString)
check("health", check_health(health_pb2.HealthCheckRequest(), timeout=10).status,
      health_pb2.HealthCheckResponse.SERVING)
check("health of data", check_health(health_pb2.HealthCheckRequest(
    service="korvane.v1.DataService"), timeout=10).status, health_pb2.HealthCheckResponse.SERVING)
check("health unknown", grpc_error(lambda: check_health(health_pb2.HealthCheckRequest(
    service="nope"), timeout=10))[0], 5)

viewer = admin.CreateToken(admin_pb2.CreateTokenRequest(name="viewer",
                                                        role=admin_pb2.ROLE_READ_ONLY),
                           timeout=10, metadata=bearer(ADMIN)).secret

# Writes and reads over gRPC, then over the wire, on the same record.
resp = data.Apply(apply, timeout=10, metadata=bearer(ADMIN))
check("grpc apply", (resp.version, resp.fields["coins"].long_value), (1, 3))
w = Wire(ADMIN)
check("welcome methods", len(w.welcome.methods), 39)
check("index 18", w.welcome.methods[18], "/korvane.v1.DataService/WatchChanges")
resp = w.call(1, "/korvane.v1.DataService/Apply", apply, data_pb2.ApplyResponse)
check("wire apply", (resp.version, resp.fields["coins"].long_value), (2, 6))
got_grpc = data.Get(data_pb2.GetRequest(ref=ref), timeout=10, metadata=bearer(viewer))
wv = Wire(viewer)
got_wire = wv.call(1, "/korvane.v1.DataService/Get", data_pb2.GetRequest(ref=ref),
                   data_pb2.GetResponse)
check("get agrees", got_wire.SerializeToString(), got_grpc.SerializeToString())
check("get version", got_grpc.record.version, 2)

# Refusals carry the same status, message and reason on both transports.
want = (7, "token \"viewer\" (ROLE_READ_ONLY) may not call /korvane.v1.DataService/Apply",
        {"korvane-error-reason": "PERMISSION_DENIED"})
check("grpc refusal", grpc_error(lambda: data.Apply(apply, timeout=10, metadata=bearer(viewer))),
      want)
check("wire refusal", wv.call(2, "/korvane.v1.DataService/Apply", apply, data_pb2.ApplyResponse),
      want)
many = data_pb2.ApplyManyRequest(writes=[apply] * 1001)
want = (3, "at most 1000 writes per call", {"korvane-error-reason": "LIMIT_EXCEEDED"})
check("grpc limit", grpc_error(lambda: data.ApplyMany(many, timeout=10, metadata=bearer(ADMIN))),
      want)
check("wire limit", w.call(2, "/korvane.v1.DataService/ApplyMany", many,
                           data_pb2.ApplyManyResponse), want)
bad = Wire("krv_nope")
check("wire hello refused", (bad.refusal.code, bad.refusal.message),
      (16, "missing or invalid token"))
check("grpc no token", grpc_error(lambda: data.Get(data_pb2.GetRequest(ref=ref), timeout=10))[:2],
      (16, "missing or invalid token"))

# A wire stream: its header, the messages, the end frame; a cancel ends a live one.
w.request(3, "/korvane.v1.DataService/WatchChanges",
          data_pb2.WatchChangesRequest(namespace="game"))
kinds = []
events = []
while len(events) < 2:
    kind, body = w.frame()
    kinds.append(kind)
    if kind == 6:
        events.append(data_pb2.ChangeEvent.FromString(body[4:]))
check("stream frames", kinds, [7, 6, 6])
check("stream versions", [e.version for e in events], [1, 2])
grpc_events = data.WatchChanges(data_pb2.WatchChangesRequest(namespace="game"), timeout=10,
                                metadata=bearer(ADMIN))
first = [next(grpc_events), next(grpc_events)]
grpc_events.cancel()
check("feeds agree", [e.SerializeToString() for e in first],
      [e.SerializeToString() for e in events])
w.send(8, struct.pack(">I", 3))
kind, body = w.frame()
check("cancelled feed ends without error", (kind, body), (4, struct.pack(">I", 3)))

# Publish over the wire reaches a gRPC subscriber.
sub = messages.Subscribe(messages_pb2.SubscribeRequest(channels=["game.chat"]), timeout=10,
                         metadata=bearer(viewer))
sub.initial_metadata()
published = w.call(4, "/korvane.v1.MessageService/Publish",
                   messages_pb2.PublishRequest(channel="game.chat", text="hi", sender="e2e"),
                   messages_pb2.PublishResponse)
check("delivered", published.delivered, 1)
msg = next(sub)
check("message", (msg.channel, msg.text, msg.sender), ("game.chat", "hi", "e2e"))
sub.cancel()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
