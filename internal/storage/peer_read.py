"""Reads stored records as the standard protobuf runtime sees them.

argv: the generated modules' directory, a file of hex lines (one value each, encoding byte
already stripped). Prints one line per value: version, history actor, and the fields as
name=kind:value in name order."""
import sys

sys.path.insert(0, sys.argv[1])
import storage_pb2  # noqa: E402

for line in open(sys.argv[2]):
    r = storage_pb2.StoredRecord()
    r.ParseFromString(bytes.fromhex(line.strip()))
    fields = []
    for name in sorted(r.fields):
        v = r.fields[name]
        kind = v.WhichOneof("kind")
        fields.append("%s=%s:%r" % (name, kind, getattr(v, kind)))
    print(r.version, r.history_actor, " ".join(fields))
