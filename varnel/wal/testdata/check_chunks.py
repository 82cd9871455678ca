#!/usr/bin/env python3
"""Checks a write-ahead-log file chunk by chunk, independently of the engine's reader.

usage: check_chunks.py FILE LOG_NUM RECORDS
       check_chunks.py FILE legacy RECORDS


Every chunk must carry a correct masked CRC-32C, the log number and the WAL-sync form; chunks must
form whole records; synced offsets must never decrease nor point past the chunk; the file must end
with the end-of-log trailer. With "legacy" the chunks have the 7-byte header without a log number
(MANIFEST and catalog files): checksums, order and block bounds are checked, and the file must
end with the last whole chunk. Exits 0 when all holds.
"""
import struct
import sys

BLOCK = 32768
HEADER = 19


def crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = crc32c_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def masked(data):
    c = crc32c(data)
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def main():
    path, want_records = sys.argv[1], int(sys.argv[3])
    assert crc32c(b"123456789") == 0xE3069283
    data = open(path, "rb").read()
    if sys.argv[2] == "legacy":
        return check_legacy(data, want_records)
    log_num = int(sys.argv[2])
    records, in_record, last_synced, pos = 0, False, 0, 0
    while True:
        block_end = (pos // BLOCK + 1) * BLOCK
        if block_end - pos < HEADER:
            assert data[pos:block_end] == bytes(block_end - pos), "padding must be zeros"
            pos = block_end
            continue
        checksum, length, ctype = struct.unpack_from("<IHB", data, pos)
        num = struct.unpack_from("<I", data, pos + 7)[0]
        if ctype == 5:
            assert (checksum, length, num) == (0, 0, log_num + 1), "bad trailer"
            assert not in_record, "trailer inside a record"
            # A log keeps zeros written ahead of its records; nothing else may follow.
            assert data[pos + 11:] == bytes(len(data) - pos - 11), "bytes after the trailer"
            break
        assert 9 <= ctype <= 12, "type %d at %d" % (ctype, pos)
        assert num == log_num, "log number %d at %d" % (num, pos)
        synced = struct.unpack_from("<Q", data, pos + 11)[0]
        assert last_synced <= synced <= pos, "synced offset %d at %d" % (synced, pos)
        last_synced = synced
        end = pos + HEADER + length
        assert end <= block_end, "chunk crosses a block at %d" % pos
        assert masked(data[pos + 6:end]) == checksum, "checksum mismatch at %d" % pos
        position = ctype - 8  # 1 full, 2 first, 3 middle, 4 last
        assert (position in (1, 2)) != in_record, "chunk order broken at %d" % pos
        in_record = position in (2, 3)
        if position in (1, 4):
            records += 1
        pos = end
    assert records == want_records, "%d records, want %d" % (records, want_records)
    assert last_synced > 0, "no synced offset recorded"
    print("ok: %d records, last synced offset %d" % (records, last_synced))


def check_legacy(data, want_records):
    records, in_record, pos = 0, False, 0
    while pos < len(data):
        block_end = (pos // BLOCK + 1) * BLOCK
        if block_end - pos < 7:
            assert data[pos:block_end] == bytes(min(block_end, len(data)) - pos), "padding"
            pos = block_end
            continue
        checksum, length, ctype = struct.unpack_from("<IHB", data, pos)
        assert 1 <= ctype <= 4, "type %d at %d" % (ctype, pos)
        end = pos + 7 + length
        assert end <= min(block_end, len(data)), "chunk crosses a block or the end at %d" % pos
        assert masked(data[pos + 6:end]) == checksum, "checksum mismatch at %d" % pos
        assert (ctype in (1, 2)) != in_record, "chunk order broken at %d" % pos
        in_record = ctype in (2, 3)
        if ctype in (1, 4):
            records += 1
        pos = end
    assert not in_record, "the file ends inside a record"
    assert records == want_records, "%d records, want %d" % (records, want_records)
    print("ok: %d records" % records)


if __name__ == "__main__":
    main()
