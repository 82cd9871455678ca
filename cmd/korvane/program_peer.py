"""A real gRPC client (python3-grpcio) against the running program that program_test starts.

Usage: program_peer.py PYGEN_DIR ADDRESS TOKEN CASE [PID]. Prints "ok" and exits 0 when every check
of CASE holds; otherwise prints what differed and exits 1.
"""
import importlib.util
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import warnings

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc, history_pb2, history_pb2_grpc  # noqa: E402
from korvane.v1 import messages_pb2, messages_pb2_grpc  # noqa: E402
from korvane.v1 import server_pb2, server_pb2_grpc, wire_pb2  # noqa: E402

# The health messages share their package name with grpcio's own: load them by path.
_spec = importlib.util.spec_from_file_location(
    "health_pb2", os.path.join(sys.argv[1], "grpc", "health", "v1", "health_pb2.py"))
health_pb2 = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(health_pb2)

failures = []
address, token, case = sys.argv[2], sys.argv[3], sys.argv[4]
auth = (("authorization", "Bearer " + token),)


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def code_of(fn):
    try:
        fn()
    except grpc.RpcError as err:
        return err.code()
    return grpc.StatusCode.OK


def case_limits():
    # The server takes requests of up to 16 MiB; one byte more is refused before any handler.
    with grpc.insecure_channel(address, options=[("grpc.max_send_message_length", 64 << 20)]) as ch:
        apply = data_pb2_grpc.DataServiceStub(ch).Apply

        def request(size):
            req = data_pb2.ApplyRequest()
            req.ref.namespace = "peer"
            req.ref.collection = "limits"
            req.ref.id = "x"
            op = req.operations.add()
            op.field = "blob"
            n = size
            for _ in range(8):  # the length's own varint moves the total a little
                op.set.bytes_value = b"\0" * n
                if req.ByteSize() == size:
                    return req
                n += size - req.ByteSize()
            raise AssertionError(f"no request of {size} bytes")

        got = code_of(lambda: apply(request(16777217), metadata=auth, timeout=30))
        check("16 MiB + 1", got, grpc.StatusCode.RESOURCE_EXHAUSTED)
        got = code_of(lambda: apply(request(16777216), metadata=auth, timeout=30))
        if got == grpc.StatusCode.RESOURCE_EXHAUSTED:
            failures.append("a request of exactly 16 MiB was refused as too large")


def case_pings():
    # Pings every second, even without a call: the server allows one every 10 s and cuts the
    # connection of a client that keeps on.
    opts = [("grpc.keepalive_time_ms", 1000), ("grpc.keepalive_timeout_ms", 20000),
            ("grpc.keepalive_permit_without_calls", 1), ("grpc.http2.max_pings_without_data", 0),
            ("grpc.http2.min_time_between_pings_ms", 1000)]
    with grpc.insecure_channel(address, options=opts) as ch:
        stub = data_pb2_grpc.DataServiceStub(ch)
        check("first call", code_of(lambda: stub.ListCollections(
            data_pb2.ListCollectionsRequest(), metadata=auth, timeout=10)), grpc.StatusCode.OK)
        dropped = threading.Event()
        seen = []

        def watch(state):
            seen.append(state)
            if state in (grpc.ChannelConnectivity.TRANSIENT_FAILURE,
                         grpc.ChannelConnectivity.IDLE):
                dropped.set()

        ch.subscribe(watch)
        if not dropped.wait(60):
            failures.append(f"the connection was not cut; states seen: {seen}")
        ch.unsubscribe(watch)


def case_history():
    # Two writes in two history windows, a page of both, the state between them, and the
    # record rolled back to it: a dry run first, then for real.
    with grpc.insecure_channel(address) as ch:
        data = data_pb2_grpc.DataServiceStub(ch)
        hist = history_pb2_grpc.HistoryServiceStub(ch)
        data.EnsureCollection(data_pb2.EnsureCollectionRequest(
            namespace="peer", collection="hist", kind=data_pb2.COLLECTION_KIND_GLOBAL),
            metadata=auth, timeout=10)
        ref = data_pb2.RecordRef(namespace="peer", collection="hist", id="r1")

        def put(n):
            req = data_pb2.ApplyRequest(ref=ref)
            op = req.operations.add()
            op.field = "n"
            op.set.long_value = n
            data.Apply(req, metadata=auth, timeout=10)

        put(1)
        time.sleep(1.2)  # the history windows of this configuration are 1 s long
        put(2)
        page = hist.ListHistory(history_pb2.ListHistoryRequest(ref=ref), metadata=auth, timeout=10)
        check("entries", [e.entry for e in page.entries], [2, 1])
        if len(page.entries) != 2:
            return
        check("created", page.entries[1].created, True)
        between = page.entries[1].last_time
        at = hist.GetAt(history_pb2.GetAtRequest(ref=ref, time=between), metadata=auth, timeout=10)
        check("found at", at.found, True)
        check("n at", at.record.fields["n"].long_value, 1)

        def rollback(apply):
            req = history_pb2.RollbackRequest(record=ref, to_time=between, apply=apply)
            reports = list(hist.Rollback(req, metadata=auth, timeout=30))
            check("done", reports[-1].done if reports else None, True)
            return reports[-1] if reports else history_pb2.RollbackProgress()

        dry = rollback(False)
        check("dry run to change", dry.records_to_change, 1)
        check("dry run changed", dry.records_changed, 0)
        done = rollback(True)
        check("changed", done.records_changed, 1)
        got = data.Get(data_pb2.GetRequest(ref=ref), metadata=auth, timeout=10)
        check("n after", got.record.fields["n"].long_value, 1)


def case_transact():
    # All writes or none, and a retry under the same id answered from the store.
    with grpc.insecure_channel(address) as ch:
        data = data_pb2_grpc.DataServiceStub(ch)
        data.EnsureCollection(data_pb2.EnsureCollectionRequest(
            namespace="peer", collection="txn", kind=data_pb2.COLLECTION_KIND_GLOBAL),
            metadata=auth, timeout=10)

        def request(n, txn_id=b""):
            req = data_pb2.TransactRequest(transaction_id=txn_id)
            for key in ("a", "b"):
                w = req.writes.add()
                w.ref.namespace, w.ref.collection, w.ref.id = "peer", "txn", key
                op = w.operations.add()
                op.field = "n"
                op.set.long_value = n
            cond = req.writes[1].conditions.add()
            cond.field = "n"
            cond.comparison = data_pb2.COMPARISON_MISSING
            return req

        req = request(1, os.urandom(16))
        resp = data.Transact(req, metadata=auth, timeout=10)
        check("versions", [r.version for r in resp.results], [1, 1])
        check("first", resp.already_committed, False)
        check("retry", data.Transact(req, metadata=auth, timeout=10).already_committed, True)
        got = code_of(lambda: data.Transact(request(5), metadata=auth, timeout=10))
        check("failed condition", got, grpc.StatusCode.FAILED_PRECONDITION)
        ref = data_pb2.RecordRef(namespace="peer", collection="txn", id="a")
        a = data.Get(data_pb2.GetRequest(ref=ref), metadata=auth, timeout=10)
        check("a unchanged", a.record.fields["n"].long_value, 1)


def case_drain():
    # The health service says SERVING; once SIGTERM starts the drain, a health watch sees
    # NOT_SERVING and every open stream ends at once with UNAVAILABLE rather than holding the
    # drain up.
    pid = int(sys.argv[5])
    with grpc.insecure_channel(address) as ch:
        check_health = ch.unary_unary(
            "/grpc.health.v1.Health/Check",
            request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
            response_deserializer=health_pb2.HealthCheckResponse.FromString)
        watch = ch.unary_stream(
            "/grpc.health.v1.Health/Watch",
            request_serializer=health_pb2.HealthCheckRequest.SerializeToString,
            response_deserializer=health_pb2.HealthCheckResponse.FromString)
        got = check_health(health_pb2.HealthCheckRequest(), timeout=10).status
        check("check", got, health_pb2.HealthCheckResponse.SERVING)
        sub = messages_pb2_grpc.MessageServiceStub(ch).Subscribe(
            messages_pb2.SubscribeRequest(channels=["peer.drain"]), timeout=60, metadata=auth)
        sub.initial_metadata()  # the stream is open
        seen = []
        ended = None
        try:
            for resp in watch(health_pb2.HealthCheckRequest(), timeout=60):
                seen.append(resp.status)
                if len(seen) == 1:
                    os.kill(pid, signal.SIGTERM)
        except grpc.RpcError as err:
            ended = (err.code(), err.details())
        check("watch", seen, [health_pb2.HealthCheckResponse.SERVING,
                              health_pb2.HealthCheckResponse.NOT_SERVING])
        shutting_down = (grpc.StatusCode.UNAVAILABLE, "server is shutting down")
        check("watch end", ended, shutting_down)
        try:
            list(sub)
            ended = None
        except grpc.RpcError as err:
            ended = (err.code(), err.details())
        check("subscribe end", ended, shutting_down)


def case_tls():
    # With a certificate configured, gRPC and the wire protocol speak TLS 1.2 or later only.
    cert, wire = sys.argv[5], sys.argv[6]
    host, port = wire.rsplit(":", 1)
    with open(cert, "rb") as f:
        creds = grpc.ssl_channel_credentials(root_certificates=f.read())
    with grpc.secure_channel(address, creds) as ch:
        info = server_pb2_grpc.ServerServiceStub(ch).GetInfo(server_pb2.GetInfoRequest(),
                                                               timeout=10)
    check("wire port", info.wire_port, int(port))

    hello = wire_pb2.WireHello(protocol_version=1, token=token, client_name="peer")
    frame = struct.pack(">IB", hello.ByteSize() + 1, 1) + hello.SerializeToString()

    def first_bytes(sock):
        sock.sendall(frame)
        got = b""
        try:
            while len(got) < 5:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                got += chunk
            if len(got) >= 5:
                length = struct.unpack(">I", got[:4])[0]
                while len(got) < length + 4:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except (ConnectionError, socket.timeout):
            pass
        return got

    ctx = ssl.create_default_context(cafile=cert)
    with socket.create_connection((host, int(port)), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=host) as s:
            got = first_bytes(s)
    check("welcome kind", got[4:5], b"\x02")
    if got[4:5] == b"\x02":
        welcome = wire_pb2.WireWelcome.FromString(got[5:])
        check("welcome instance", welcome.instance_id, info.instance_id)

    old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    old.check_hostname = False
    old.verify_mode = ssl.CERT_NONE
    old.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        old.minimum_version = ssl.TLSVersion.TLSv1_1
        old.maximum_version = ssl.TLSVersion.TLSv1_1
    try:
        with socket.create_connection((host, int(port)), timeout=10) as raw:
            with old.wrap_socket(raw, server_hostname=host):
                failures.append("a TLS 1.1 handshake was accepted")
    except ssl.SSLError as err:
        # The refusal must come from the server, not from a client that offered nothing.
        if "NO_PROTOCOLS_AVAILABLE" in str(err):
            failures.append(f"this client cannot offer TLS 1.1: {err}")
    except ConnectionError:
        pass

    with socket.create_connection((host, int(port)), timeout=10) as raw:
        got = first_bytes(raw)
    if got[4:5] == b"\x02":
        failures.append("a plaintext hello was welcomed")


{"limits": case_limits, "pings": case_pings, "history": case_history, "drain": case_drain,
 "tls": case_tls, "transact": case_transact}[case]()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
