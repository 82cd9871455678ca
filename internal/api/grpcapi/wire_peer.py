"""An independent client of the wire protocol, built from the protocol's description alone
(frames, handshake, method table, calls, streams, cancellation), against the RPC test server.
Its results and refusals are compared byte for byte with what python3-grpcio gets from the
same server, and its error frames are read back with `protoc --decode`.

Usage: wire_peer.py PYGEN_DIR PROTO_DIR GRPC_PORT WIRE_PORT TOKEN_FILE. Prints "ok" and exits 0
when every check holds; otherwise prints what differed and exits 1. The admin token is read from
the file and never printed.
"""
import shutil
import socket
import struct
import subprocess
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import admin_pb2, admin_pb2_grpc  # noqa: E402
from korvane.v1 import data_pb2  # noqa: E402
from korvane.v1 import lease_pb2  # noqa: E402
from korvane.v1 import messages_pb2  # noqa: E402
from korvane.v1 import server_pb2  # noqa: E402
from korvane.v1 import wire_pb2  # noqa: E402

PROTO_DIR = sys.argv[2]
GRPC_PORT, WIRE_PORT = int(sys.argv[3]), int(sys.argv[4])
with open(sys.argv[5]) as f:
    ADMIN = f.readline().strip()

# Frame types.
HELLO, WELCOME, REQUEST, RESPONSE, ERROR, MESSAGE, HEADER, CANCEL = range(1, 9)

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


class Conn:
    """One connection: frames are a 4-byte big-endian length (of the type byte and the body),
    the type byte and the body."""

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", WIRE_PORT), timeout=10)
        self.buf = b""
        self.pending = {}  # frames read while waiting for another call's

    def raw(self, data):
        self.sock.sendall(data)

    def send(self, kind, body=b""):
        self.raw(struct.pack(">IB", len(body) + 1, kind) + body)

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def frame(self):
        """(type, body, the frame's bytes as sent)."""
        head = self._read(5)
        length, kind = struct.unpack(">IB", head)
        body = self._read(length - 1)
        return kind, body, head + body

    def closed(self):
        """Whether the server closes the connection without sending anything more."""
        try:
            self.frame()
            return False
        except (EOFError, ConnectionResetError):
            return True

    def hello(self, token, version=1):
        self.send(HELLO, wire_pb2.WireHello(protocol_version=version, token=token,
                                            client_name="wire-peer").SerializeToString())
        kind, body, _ = self.frame()
        if kind == WELCOME:
            self.welcome = wire_pb2.WireWelcome.FromString(body)
            self.index = {name: i for i, name in enumerate(self.welcome.methods)}
            return None
        check("refusal frame type", kind, ERROR)
        check("refusal call id", struct.unpack(">I", body[:4])[0], 0)
        return wire_pb2.WireError.FromString(body[4:])

    def request(self, call_id, method, payload=b"", timeout_ms=0):
        index = method if isinstance(method, int) else self.index[method]
        self.send(REQUEST, struct.pack(">IHI", call_id, index, timeout_ms) + payload)

    def next_for(self, call_id):
        """The next frame of one call, keeping other calls' frames for later."""
        queue = self.pending.get(call_id)
        if queue:
            return queue.pop(0)
        while True:
            kind, body, whole = self.frame()
            got = struct.unpack(">I", body[:4])[0]
            if got == call_id:
                return kind, body[4:], whole
            self.pending.setdefault(got, []).append((kind, body[4:], whole))

    def unary(self, call_id, method, payload=b"", timeout_ms=0):
        """('ok', response bytes) or ('error', WireError, error body bytes)."""
        self.request(call_id, method, payload, timeout_ms)
        kind, body, _ = self.next_for(call_id)
        if kind == RESPONSE:
            return ("ok", body)
        check(f"frame of call {call_id}", kind, ERROR)
        return ("error", wire_pb2.WireError.FromString(body), body)


def bearer(token):
    return [("authorization", "Bearer " + token)]


channel = grpc.insecure_channel(f"127.0.0.1:{GRPC_PORT}")


def grpc_raw(method, payload, token):
    """The gRPC answer to the same request bytes: ('ok', bytes) or ('error', code, message,
    trailers)."""
    fn = channel.unary_unary(method)
    try:
        return ("ok", fn(payload, timeout=10, metadata=bearer(token) if token else None))
    except grpc.RpcError as err:
        return ("error", err.code().value[0], err.details(),
                {k: v for k, v in (err.trailing_metadata() or [])})


def same(what, wire_answer, grpc_answer):
    """Checks that a wire answer equals the gRPC one: the same response bytes, or the same
    code, message and trailers."""
    if wire_answer[0] == "ok":
        check(what, ("ok", wire_answer[1]), grpc_answer[:2])
        return
    err = wire_answer[1]
    check(what, ("error", err.code, err.message, dict(err.trailers)), grpc_answer)


def protoc_decode(body):
    protoc = shutil.which("protoc")
    if protoc is None:
        failures.append("protoc is missing")
        return ""
    out = subprocess.run([protoc, "-I", PROTO_DIR, "--decode=korvane.v1.WireError",
                          "korvane/v1/wire.proto"], input=body, capture_output=True, check=False)
    if out.returncode != 0:
        failures.append("protoc --decode failed: " + out.stderr.decode())
    return out.stdout.decode()


viewer = admin_pb2_grpc.AdminServiceStub(channel).CreateToken(
    admin_pb2.CreateTokenRequest(name="viewer", role=admin_pb2.ROLE_READ_ONLY),
    timeout=10, metadata=bearer(ADMIN)).secret

# Handshake refusals: an error frame with call id 0, then the server closes.
c = Conn()
c.send(REQUEST, struct.pack(">IHI", 1, 0, 0))
kind, body, _ = c.frame()
err = wire_pb2.WireError.FromString(body[4:])
check("not a hello first", (kind, body[:4], err.code, err.message),
      (ERROR, b"\0\0\0\0", 3, "the first frame must be a hello"))
check("closed after not a hello", c.closed(), True)
c = Conn()
c.send(HELLO, b"\xff\xff\xff")
kind, body, _ = c.frame()
check("malformed hello", (kind, wire_pb2.WireError.FromString(body[4:]).message),
      (ERROR, "malformed hello"))
c = Conn()
refused = c.hello(ADMIN, version=2)
check("version 2", (refused.code, refused.message),
      (9, "wire protocol 2 is not supported; this server speaks 1"))
check("closed after version 2", c.closed(), True)
c = Conn()
refused = c.hello("krv_0123456789abcdef_" + "A" * 43)
check("unknown token", (refused.code, refused.message), (16, "missing or invalid token"))
check("closed after unknown token", c.closed(), True)
c = Conn()
c.raw(struct.pack(">IB", 0, HELLO))
check("frame length 0 closes", c.closed(), True)

# The welcome: the method table in index order.
admin = Conn()
check("admin hello", admin.hello(ADMIN), None)
check("welcome", (admin.welcome.protocol_version, len(admin.welcome.methods),
                  admin.welcome.methods[18], admin.welcome.instance_id,
                  admin.welcome.server_version),
      (1, 39, "/korvane.v1.DataService/WatchChanges", "rpc-test", "0.1.0"))
check("table starts", list(admin.welcome.methods[:3]),
      ["/korvane.v1.ServerService/GetInfo", "/korvane.v1.MessageService/Publish",
       "/korvane.v1.MessageService/Subscribe"])
check("names unique", len(set(admin.welcome.methods)), 39)

# Unary calls: a request of exactly 10 body bytes is an empty message.
info = admin.unary(1, "/korvane.v1.ServerService/GetInfo")
same("GetInfo", info, grpc_raw("/korvane.v1.ServerService/GetInfo", b"", None))
check("wire port", server_pb2.GetInfoResponse.FromString(info[1]).wire_port, WIRE_PORT)

ref = data_pb2.RecordRef(namespace="game", collection="world", id="spawn")
apply = data_pb2.ApplyRequest(ref=ref, operations=[
    data_pb2.Operation(field="coins", increment=data_pb2.Value(long_value=3))]).SerializeToString()
first = admin.unary(2, "/korvane.v1.DataService/Apply", apply)
check("apply over the wire", data_pb2.ApplyResponse.FromString(first[1]).version, 1)
second = grpc_raw("/korvane.v1.DataService/Apply", apply, ADMIN)
check("apply over gRPC", data_pb2.ApplyResponse.FromString(second[1]).version, 2)
get = data_pb2.GetRequest(ref=ref).SerializeToString()
reader = Conn()
check("viewer hello", reader.hello(viewer), None)
same("Get", reader.unary(1, "/korvane.v1.DataService/Get", get),
     grpc_raw("/korvane.v1.DataService/Get", get, viewer))

# Two calls in flight at once: each gets its own answer.
admin.request(10, "/korvane.v1.DataService/Get", get)
admin.request(11, "/korvane.v1.ServerService/GetInfo")
check("interleaved", sorted(admin.next_for(i)[0] for i in (11, 10)), [RESPONSE, RESPONSE])

# Refusals: the same code, message and trailers as gRPC's, and protoc reads the frame.
denied = reader.unary(2, "/korvane.v1.DataService/Apply", apply)
same("read-only Apply", denied, grpc_raw("/korvane.v1.DataService/Apply", apply, viewer))
text = protoc_decode(denied[2])
check("protoc reads the error frame",
      ("code: 7" in text, "PERMISSION_DENIED" in text, "may not call" in text), (True, True, True))
many = data_pb2.ApplyManyRequest(writes=[data_pb2.ApplyRequest.FromString(apply)] * 1001)
same("ApplyMany 1001", admin.unary(3, "/korvane.v1.DataService/ApplyMany",
                                   many.SerializeToString()),
     grpc_raw("/korvane.v1.DataService/ApplyMany", many.SerializeToString(), ADMIN))
missing = data_pb2.GetRequest(ref=data_pb2.RecordRef(namespace="game", collection="nope",
                                                     id="x")).SerializeToString()
same("unknown collection", admin.unary(4, "/korvane.v1.DataService/Get", missing),
     grpc_raw("/korvane.v1.DataService/Get", missing, ADMIN))
server_only = lease_pb2.GetOwnerRequest(player=b"\0" * 16).SerializeToString()
same("read-only lease call", reader.unary(3, "/korvane.v1.LeaseService/GetOwner", server_only),
     grpc_raw("/korvane.v1.LeaseService/GetOwner", server_only, viewer))

# Protocol errors of one call leave the connection open.
unknown = admin.unary(5, 65535)
check("unknown method", (unknown[0], unknown[1].code, unknown[1].message),
      ("error", 12, "unknown method"))
check("unknown method index 39", admin.unary(6, 39)[1].code, 12)
bad = admin.unary(7, "/korvane.v1.DataService/Get", b"\xff\xff")
check("malformed request", (bad[1].code, bad[1].message.startswith("malformed request: ")),
      (3, True))
same("malformed request", bad, grpc_raw("/korvane.v1.DataService/Get", b"\xff\xff", ADMIN))
admin.send(CANCEL, struct.pack(">I", 4242))  # names no stream: ignored
check("still open", admin.unary(8, "/korvane.v1.ServerService/GetInfo")[0], "ok")

# A stream: its header frame, its messages, and after a cancel the end frame of 9 bytes.
watch = data_pb2.WatchChangesRequest(namespace="game", collection="world").SerializeToString()
admin.request(20, "/korvane.v1.DataService/WatchChanges", watch)
kind, body, whole = admin.next_for(20)
check("header frame", (kind, body, len(whole)), (HEADER, b"", 9))
wire_events = []
for _ in range(2):
    kind, body, _ = admin.next_for(20)
    check("message frame", kind, MESSAGE)
    wire_events.append(body)
grpc_feed = channel.unary_stream("/korvane.v1.DataService/WatchChanges")(
    watch, timeout=10, metadata=bearer(ADMIN))
grpc_events = [next(grpc_feed), next(grpc_feed)]
grpc_feed.cancel()
check("feeds agree", wire_events, grpc_events)
check("feed versions", [data_pb2.ChangeEvent.FromString(e).version for e in wire_events], [1, 2])
# A second stream under a running stream's id is refused; the first goes on.
admin.request(20, "/korvane.v1.MessageService/Subscribe",
              messages_pb2.SubscribeRequest(channels=["game.chat"]).SerializeToString())
kind, body, _ = admin.next_for(20)
err = wire_pb2.WireError.FromString(body)
check("reused stream id", (kind, err.code, err.message), (ERROR, 3, "stream 20 is already running"))
admin.unary(21, "/korvane.v1.DataService/Apply", apply)
kind, body, _ = admin.next_for(20)
check("first stream goes on", (kind, data_pb2.ChangeEvent.FromString(body).version),
      (MESSAGE, 3))
admin.send(CANCEL, struct.pack(">I", 20))
kind, body, whole = admin.next_for(20)
check("cancelled stream ends", (kind, whole), (RESPONSE, struct.pack(">IBI", 5, RESPONSE, 20)))

# A stream's time-out ends it as its handler's result gives: a feed ends without error when its
# context does (gRPC's own deadline makes that DEADLINE_EXCEEDED on the client's side).
admin.request(22, "/korvane.v1.DataService/WatchChanges",
              data_pb2.WatchChangesRequest(namespace="quiet").SerializeToString(), timeout_ms=200)
frames = []
while True:
    kind, body, whole = admin.next_for(22)
    frames.append(kind)
    if kind in (RESPONSE, ERROR):
        break
check("timed-out stream", (frames, whole), ([RESPONSE], struct.pack(">IBI", 5, RESPONSE, 22)))

# A stream the role may not open is refused like a unary call.
reader.request(5, "/korvane.v1.LeaseService/Watch",
               lease_pb2.WatchLeasesRequest(holder_id="h").SerializeToString())
kind, body, _ = reader.next_for(5)
check("refused stream", (kind, wire_pb2.WireError.FromString(body).code), (ERROR, 7))

# Publish over gRPC reaches a wire subscriber; its message bytes are the gRPC subscriber's.
reader.request(6, "/korvane.v1.MessageService/Subscribe",
               messages_pb2.SubscribeRequest(channels=["game.chat"]).SerializeToString())
check("subscription header", reader.next_for(6)[0], HEADER)
grpc_sub = channel.unary_stream("/korvane.v1.MessageService/Subscribe")(
    messages_pb2.SubscribeRequest(channels=["game.chat"]).SerializeToString(), timeout=10,
    metadata=bearer(viewer))
grpc_sub.initial_metadata()
published = grpc_raw("/korvane.v1.MessageService/Publish", messages_pb2.PublishRequest(
    channel="game.chat", text="hi", sender="wire-peer").SerializeToString(), ADMIN)
check("delivered", messages_pb2.PublishResponse.FromString(published[1]).delivered, 2)
kind, body, _ = reader.next_for(6)
got = next(grpc_sub)
grpc_sub.cancel()
check("message agrees", (kind, body), (MESSAGE, got))
msg = messages_pb2.ChannelMessage.FromString(body)
check("message", (msg.channel, msg.text, msg.sender), ("game.chat", "hi", "wire-peer"))

# Frame types a client may not send end the connection without a reply.
admin.send(HELLO, b"")
check("second hello ends the connection", admin.closed(), True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
