"""A real gRPC client (python3-grpcio) against the server that server_test starts.

Usage: peer_client.py PYGEN_DIR PORT CASE. Prints "ok" and exits 0 when every check of
CASE holds; otherwise prints what differed and exits 1.
"""
import sys

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc  # noqa: E402
from korvane.v1 import messages_pb2, messages_pb2_grpc  # noqa: E402
from korvane.v1 import server_pb2, server_pb2_grpc  # noqa: E402

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def call_error(fn):
    try:
        fn()
    except grpc.RpcError as err:
        return err.code(), err.details()
    return None


def case_unimplemented(ch):
    publish = messages_pb2_grpc.MessageServiceStub(ch).Publish
    got = call_error(lambda: publish(messages_pb2.PublishRequest(channel="a.b", text="hi"),
                                     timeout=10))
    check("Publish", got, (grpc.StatusCode.UNIMPLEMENTED, "method Publish not implemented"))
    info = server_pb2_grpc.ServerServiceStub(ch).GetInfo
    got = call_error(lambda: info(server_pb2.GetInfoRequest(), timeout=10))
    check("GetInfo", got, (grpc.StatusCode.UNIMPLEMENTED, "method GetInfo not implemented"))
    sub = messages_pb2_grpc.MessageServiceStub(ch).Subscribe
    got = call_error(lambda: list(sub(messages_pb2.SubscribeRequest(channels=["a.b"]),
                                      timeout=10)))
    check("Subscribe", got, (grpc.StatusCode.UNIMPLEMENTED, "method Subscribe not implemented"))


def case_unary(ch):
    stub = data_pb2_grpc.DataServiceStub(ch)
    req = data_pb2.ApplyRequest(ref=data_pb2.RecordRef(namespace="n", collection="c", id="x"),
                                expected_version=0)
    resp = stub.Apply(req, timeout=10, metadata=[("x-probe", "p1")])
    check("version", resp.version, 1)
    check("coins", resp.fields["coins"].long_value, 5)
    check("kind", resp.fields["coins"].WhichOneof("kind"), "long_value")
    req.ClearField("expected_version")
    got = call_error(lambda: stub.Apply(req, timeout=10))
    check("no version", got, (grpc.StatusCode.FAILED_PRECONDITION, "no version given"))


def case_stream(ch):
    stub = data_pb2_grpc.DataServiceStub(ch)
    events = list(stub.WatchChanges(data_pb2.WatchChangesRequest(after_sequence=10), timeout=10))
    check("sequences", [e.sequence for e in events], [11, 12, 13])
    seen = []

    def failing():
        for e in stub.WatchChanges(data_pb2.WatchChangesRequest(namespace="fail"), timeout=10):
            seen.append(e.sequence)

    got = call_error(failing)
    check("failing stream", got, (grpc.StatusCode.ABORTED, "feed broke"))
    check("before failure", seen, [1, 2])


def case_unknown(ch):
    for name in ["/korvane.v1.DataService/Nope", "/no.such.Service/Get"]:
        fn = ch.unary_unary(name, request_serializer=lambda b: b,
                            response_deserializer=lambda b: b)
        got = call_error(lambda: fn(b"", timeout=10))
        check(name, got and got[0], grpc.StatusCode.UNIMPLEMENTED)


def case_malformed(ch):
    """Undecodable bytes are the client's fault: INVALID_ARGUMENT with the wire's text."""
    def raw(kind, method):
        return getattr(ch, kind)(method, request_serializer=lambda b: b,
                                 response_deserializer=lambda b: b)

    apply = raw("unary_unary", "/korvane.v1.DataService/Apply")
    watch = raw("unary_stream", "/korvane.v1.DataService/WatchChanges")
    cases = [
        ("length past the end", apply, b"\x0a\xff\xff", "ApplyRequest"),
        ("invalid UTF-8 in a string", apply, b"\x0a\x03\x0a\x01\xff", "ApplyRequest"),
        ("stream request", watch, b"\x0a\x01\xff", "WatchChangesRequest"),
    ]
    for what, fn, payload, type_name in cases:
        got = call_error(lambda: list(fn(payload, timeout=10)) if fn is watch
                         else fn(payload, timeout=10))
        check(what, got, (grpc.StatusCode.INVALID_ARGUMENT,
                          "malformed request: proto: cannot parse invalid wire-format data of "
                          "korvane.v1." + type_name))


def case_cancel(ch):
    stub = data_pb2_grpc.DataServiceStub(ch)
    stream = stub.WatchChanges(data_pb2.WatchChangesRequest(namespace="wait"), timeout=30)
    first = next(stream)
    check("first", first.sequence, 1)
    stream.cancel()
    got = call_error(lambda: list(stream))
    check("cancelled", got and got[0], grpc.StatusCode.CANCELLED)


def case_hold(ch):
    stub = data_pb2_grpc.DataServiceStub(ch)
    stream = stub.WatchChanges(data_pb2.WatchChangesRequest(namespace="wait"), timeout=30)
    check("first", next(stream).sequence, 1)
    print("open", flush=True)
    got = call_error(lambda: list(stream))  # ends when the server shuts down
    check("ended by shutdown", got is not None, True)


def case_drain(ch):
    # A graceful stop ends the open stream at once and lets the unary call in flight finish.
    stub = data_pb2_grpc.DataServiceStub(ch)
    stream = stub.WatchChanges(data_pb2.WatchChangesRequest(namespace="wait"), timeout=60)
    check("first", next(stream).sequence, 1)
    req = data_pb2.ApplyRequest(ref=data_pb2.RecordRef(namespace="n", collection="c", id="x"),
                                expected_version=4)
    unary = stub.Apply.future(req, timeout=60, metadata=[("x-probe", "block")])
    print("open", flush=True)
    got = call_error(lambda: list(stream))
    check("stream", got, (grpc.StatusCode.UNAVAILABLE, "server is shutting down"))
    print("stream ended", flush=True)
    check("unary", unary.result().version, 5)


def main():
    port, case = sys.argv[2], sys.argv[3]
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        globals()["case_" + case](ch)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


main()
