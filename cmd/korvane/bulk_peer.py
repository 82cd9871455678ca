"""A real gRPC client (python3-grpcio) that bulk-imports into the running program.

Usage: bulk_peer.py PYGEN_DIR ADDRESS TOKEN CASE. Prints what the C++ side checks next (one
"key value" line each), then "ok", and exits 0 when every check of CASE holds; otherwise prints
what differed and exits 1.

Cases:
  import   3 x 5000 records from two clients into the new player collection game.stats, the
           commit, the records read back, a change-feed reader woken by the imported entry that
           finds the records, and a second BeginBulkImport refused as COLLECTION_NOT_EMPTY.
  refused  an import into game.refused whose commit a player's lease refuses: no record, no
           feed entry for the collection, the id gone.
  open     an import into game.open left open (the server is then stopped).
"""
import sys
import threading
import uuid

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc, lease_pb2, lease_pb2_grpc  # noqa: E402

failures = []
address, token, case = sys.argv[2], sys.argv[3], sys.argv[4]
auth = (("authorization", "Bearer " + token),)


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def status_of(fn):
    try:
        fn()
    except grpc.RpcError as err:
        return err.code(), dict(err.trailing_metadata() or ()).get("korvane-error-reason", "")
    return grpc.StatusCode.OK, ""


def data(ch):
    return data_pb2_grpc.DataServiceStub(ch)


def ensure(stub, name):
    req = data_pb2.EnsureCollectionRequest(namespace="game", collection=name,
                                           kind=data_pb2.COLLECTION_KIND_PLAYER)
    f = req.schema.fields.add()
    f.name, f.type, f.indexed = "score", data_pb2.FIELD_TYPE_LONG, True
    f = req.schema.fields.add()
    f.name, f.type = "name", data_pb2.FIELD_TYPE_STRING
    stub.EnsureCollection(req, metadata=auth)


def player(i):
    return uuid.UUID(int=(i * 0x9E3779B97F4A7C15 + 12345) % (1 << 128)).bytes


def batch(import_id, first, n):
    req = data_pb2.BulkImportRequest(import_id=import_id)
    for i in range(first, first + n):
        r = req.records.add()
        r.player = player(i)
        r.fields["score"].long_value = i
        r.fields["name"].string_value = f"p{i}"
    return req


def get(stub, coll, i):
    ref = data_pb2.RecordRef(namespace="game", collection=coll, player=player(i))
    return stub.Get(data_pb2.GetRequest(ref=ref), metadata=auth)




def case_import():
    with grpc.insecure_channel(address) as a, grpc.insecure_channel(address) as b:
        sa, sb = data(a), data(b)
        ensure(sa, "stats")
        began = sa.BeginBulkImport(
            data_pb2.BeginBulkImportRequest(namespace="game", collection="stats"), metadata=auth)
        check("id length", len(began.import_id), 32)

        # A feed reader of the collection, woken by its first entry (the imported one), must find
        # the records.
        woken = {}

        def follow():
            try:
                for ev in sb.WatchChanges(data_pb2.WatchChangesRequest(
                        namespace="game", collection="stats", after_sequence=0),
                        metadata=auth, timeout=60):
                    woken["event"] = ev
                    woken["found"] = get(sb, "stats", 14999).found
                    return
            except grpc.RpcError as err:
                woken["error"] = err.code()

        reader = threading.Thread(target=follow)
        reader.start()

        results = {}

        def send(stub, calls):
            for first in calls:
                resp = stub.BulkImport(batch(began.import_id, first, 5000), metadata=auth)
                results[first] = sum(1 for r in resp.results if r.HasField("error"))

        ta = threading.Thread(target=send, args=(sa, [0, 10000]))
        tb = threading.Thread(target=send, args=(sb, [5000]))
        ta.start()
        tb.start()
        ta.join()
        tb.join()
        check("refused records", results, {0: 0, 5000: 0, 10000: 0})
        committed = sa.CommitBulkImport(
            data_pb2.CommitBulkImportRequest(import_id=began.import_id), metadata=auth)
        check("imported", committed.imported, 15000)
        reader.join()
        check("feed reader", (woken.get("found"), woken.get("error")), (True, None))
        if "event" in woken:
            check("feed event's collection", woken["event"].ref.collection, "stats")
        for i in (0, 7777, 14999):
            got = get(sa, "stats", i)
            check(f"record {i}", (got.found, got.record.fields["score"].long_value,
                                  got.record.version), (True, i, 1))
        check("second begin", status_of(lambda: sa.BeginBulkImport(
            data_pb2.BeginBulkImportRequest(namespace="game", collection="stats"),
            metadata=auth)), (grpc.StatusCode.FAILED_PRECONDITION, "COLLECTION_NOT_EMPTY"))
        check("commit again", status_of(lambda: sa.CommitBulkImport(
            data_pb2.CommitBulkImportRequest(import_id=began.import_id), metadata=auth)),
            (grpc.StatusCode.NOT_FOUND, "IMPORT_NOT_FOUND"))
    print("player", player(7777).hex())


def case_refused():
    with grpc.insecure_channel(address) as ch:
        stub = data(ch)
        ensure(stub, "refused")
        began = stub.BeginBulkImport(
            data_pb2.BeginBulkImportRequest(namespace="game", collection="refused"),
            metadata=auth)
        stub.BulkImport(batch(began.import_id, 0, 100), metadata=auth)
        leases = lease_pb2_grpc.LeaseServiceStub(ch)
        leases.Acquire(lease_pb2.AcquireLeaseRequest(player=player(42), holder_id="lobby",
                                                     holder_name="lobby-1"), metadata=auth)
        check("commit", status_of(lambda: stub.CommitBulkImport(
            data_pb2.CommitBulkImportRequest(import_id=began.import_id), metadata=auth)),
            (grpc.StatusCode.FAILED_PRECONDITION, "PLAYER_ONLINE"))
        check("record", get(stub, "refused", 1).found, False)
        check("abort", status_of(lambda: stub.AbortBulkImport(
            data_pb2.AbortBulkImportRequest(import_id=began.import_id), metadata=auth)),
            (grpc.StatusCode.NOT_FOUND, "IMPORT_NOT_FOUND"))
        # The collection's feed holds nothing: a reader from the start sees no event.
        seen = []
        try:
            for ev in stub.WatchChanges(data_pb2.WatchChangesRequest(
                    namespace="game", collection="refused", after_sequence=0),
                    metadata=auth, timeout=1):
                seen.append(ev)
        except grpc.RpcError as err:
            check("feed end", err.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        check("feed events", len(seen), 0)


def case_open():
    with grpc.insecure_channel(address) as ch:
        stub = data(ch)
        ensure(stub, "open")
        began = stub.BeginBulkImport(
            data_pb2.BeginBulkImportRequest(namespace="game", collection="open"), metadata=auth)
        stub.BulkImport(batch(began.import_id, 0, 100), metadata=auth)
        print("import", began.import_id)


{"import": case_import, "refused": case_refused, "open": case_open}[case]()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
