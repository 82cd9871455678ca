"""A real gRPC client (python3-grpcio) that prepares a purge and rolls back beside the tools.

Usage: purge_peer.py PYGEN_DIR ADDRESS TOKEN CASE [ARGS]. Prints what the C++ side checks next
(one "key value..." line each), then "ok", and exits 0 when every check of CASE holds; otherwise
prints what differed and exits 1.

Cases:
  setup             in namespaces ra and rb alike, the player collection players: records r and
                    s written first, then (in a later second, after the time printed as
                    "before") p, q and r written; p's history read back; a lease taken for p ("epoch"), which puts
                    the player online and in the directory.
  rollback NS T A   the rollback of NS.players to T (Unix ms) through the Rollback stream,
                    applied when A is 1: its last report as "progress" and "actors" lines.
  release EPOCH     the lease of p released.
"""
import sys
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from korvane.v1 import data_pb2, data_pb2_grpc, history_pb2, history_pb2_grpc  # noqa: E402
from korvane.v1 import lease_pb2, lease_pb2_grpc  # noqa: E402

failures = []
address, token, case, args = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
auth = (("authorization", "Bearer " + token),)
PLAYERS = {name: bytes([n]) * 16 for n, name in ((0x11, "p"), (0x22, "q"), (0x33, "r"),
                                                 (0x44, "s"))}


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def ref(ns, who):
    return data_pb2.RecordRef(namespace=ns, collection="players", player=PLAYERS[who])


def now_ms():
    return time.time_ns() // 1000000


def case_setup():
    with grpc.insecure_channel(address) as ch:
        data = data_pb2_grpc.DataServiceStub(ch)

        def write(ns, who, coins):
            req = data_pb2.ApplyRequest(ref=ref(ns, who))
            op = req.operations.add()
            op.field = "coins"
            op.set.long_value = coins
            data.Apply(req, metadata=auth)

        for ns in ("ra", "rb"):
            req = data_pb2.EnsureCollectionRequest(namespace=ns, collection="players",
                                                   kind=data_pb2.COLLECTION_KIND_PLAYER)
            f = req.schema.fields.add()
            f.name, f.type, f.indexed = "coins", data_pb2.FIELD_TYPE_LONG, True
            data.EnsureCollection(req, metadata=auth)
            write(ns, "r", 1)
            write(ns, "s", 5)
        # In a later second than the writes before it, so that history (kept by the second)
        # does not merge the writes after it into theirs.
        second = now_ms() // 1000
        while now_ms() // 1000 == second:
            time.sleep(0.005)
        before = now_ms()
        while now_ms() <= before + 1:
            time.sleep(0.001)
        for ns in ("ra", "rb"):
            for coins in (10, 11, 12):
                write(ns, "p", coins)
            write(ns, "q", 20)
            write(ns, "r", 2)
        hist = history_pb2_grpc.HistoryServiceStub(ch)
        page = hist.ListHistory(history_pb2.ListHistoryRequest(ref=ref("ra", "p")), metadata=auth)
        check("p's history", (len(page.entries) >= 1, page.entries[0].version_after,
                              page.entries[-1].created), (True, 3, True))
        leases = lease_pb2_grpc.LeaseServiceStub(ch)
        lease = leases.Acquire(lease_pb2.AcquireLeaseRequest(
            player=PLAYERS["p"], holder_id="lobby", holder_name="lobby-1", player_name="Steve"),
            metadata=auth)
        print("before", before)
        print("epoch", lease.epoch)
        print("player", PLAYERS["p"].hex())


def case_rollback():
    ns, to, apply = args[0], int(args[1]), args[2] == "1"
    with grpc.insecure_channel(address) as ch:
        hist = history_pb2_grpc.HistoryServiceStub(ch)
        req = history_pb2.RollbackRequest(to_time=to, namespace=ns, collection="players",
                                          apply=apply)
        reports = list(hist.Rollback(req, metadata=auth))
        check("reports", len(reports) >= 1, True)
        if not reports:
            return
        last = reports[-1]
        check("done", last.done, True)
        failed = sum(1 for r in reports for rec in r.records if rec.error)
        check("records failed, counted and listed", failed, last.records_failed)
        print("progress", last.records_checked, last.records_to_change, last.records_changed,
              last.records_failed)
        print("actors", ",".join(last.undone_actors))


def case_release():
    with grpc.insecure_channel(address) as ch:
        leases = lease_pb2_grpc.LeaseServiceStub(ch)
        released = leases.Release(lease_pb2.ReleaseLeaseRequest(
            player=PLAYERS["p"], holder_id="lobby", epoch=int(args[0])), metadata=auth)
        check("released", released.released, True)


{"setup": case_setup, "rollback": case_rollback, "release": case_release}[case]()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
