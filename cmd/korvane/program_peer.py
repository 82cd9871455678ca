"""A real gRPC client (python3-grpcio) against the running program that program_test starts.

Usage: program_peer.py PYGEN_DIR ADDRESS TOKEN CASE. Prints "ok" and exits 0 when every check
of CASE holds; otherwise prints what differed and exits 1.
"""
import sys
import threading

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc  # noqa: E402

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


{"limits": case_limits, "pings": case_pings}[case]()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
