/*
 * Turns a version edit into one manifest record and back, and prints it for people. A record is a
 * run of fields, each a uvarint tag followed by its payload; there is no field count, so the end
 * of the record ends the edit. Encode writes only fields that are set, and Decode reads them in
 * whatever order they come, adding to the edit's members, so it should start from a fresh edit. A
 * failed Decode can leave the edit partly filled. Encode and Decode must agree on each layout,
 * since most payloads carry no overall length.
 */
#include "varnel/internal/manifest/version_edit.h"

#include <time.h>

#include <algorithm>

#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::manifest {

namespace errors = platform::errors;
using base::InternalKey;

namespace {

// These values are stored in manifests, so changing or reusing one would make existing records
// unreadable. Encode does not write the compact pointer, new-file, new-file-3 and column family
// tags; Decode knows them in order to read, step over or reject them.
enum Tag : uint64_t {
  kTagComparator = 1,
  kTagLogNumber = 2,
  kTagNextFileNumber = 3,
  kTagLastSequence = 4,
  kTagCompactPointer = 5,
  kTagDeletedFile = 6,
  kTagNewFile = 7,
  kTagPrevLogNumber = 9,
  kTagNewFile2 = 100,
  kTagNewFile3 = 102,
  kTagNewFile4 = 103,
  kTagNewFile5 = 104,
  kTagCreatedBackingTable = 105,
  kTagRemovedBackingTable = 106,
  kTagNewBlobFile = 107,
  kTagDeletedBlobFile = 108,
  kTagColumnFamily = 200,
  kTagColumnFamilyAdd = 201,
  kTagColumnFamilyDrop = 202,
  kTagMaxColumnFamily = 203,
};

// Optional fields that follow a table in new-file-4 and new-file-5 entries. The bit 64 marks a
// field that a reader must not skip when it does not know it: 70 contains the bit and is an error,
// 10 does not and is passed over. A skippable field must therefore be length-prefixed, while the
// virtual and blob reference fields, which have the bit, need not be.
enum CustomTag : uint64_t {
  kCustomTagTerminate = 1,
  kCustomTagNeedsCompaction = 2,
  kCustomTagCreationTime = 6,
  kCustomTagPathID = 65,
  // A bit to test tags against, not a field of its own.
  kCustomTagNonSafeIgnoreMask = 1 << 6,
  kCustomTagVirtual = 66,
  kCustomTagSyntheticPrefix = 67,
  kCustomTagSyntheticSuffix = 68,
  kCustomTagBlobReferences = 69,
};

// The length comes first, so the content may hold bytes of any value, zeros included.
void PutBytes(std::string* b, std::string_view s) {
  base::AppendUvarint(b, s.size());
  b->append(s);
}

// Gives the same layout as PutBytes on the encoded key, without a temporary string. Size must
// match what AppendEncoded writes, or the reader would lose its place in the fields that follow.
void PutKey(std::string* b, const InternalKey& k) {
  base::AppendUvarint(b, k.Size());
  k.AppendEncoded(b);
}

// Declared apart from the definition because the format attribute, which has the arguments checked
// against the format string, cannot follow the declarator of a definition.
Error CorruptManifest(const char* format, ...) __attribute__((format(printf, 1, 2)));
Error CorruptManifest(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string m = errors::VFormat(format, ap);
  va_end(ap);
  return base::MarkCorruptionError(errors::New("varnel: corrupt manifest: " + m));
}

// Built once, on first use; functions returning an Error by value copy it.
const Error& ErrVarintOverflow() {
  static const Error e = errors::New("varnel: uvarint overflows a 64-bit integer");
  return e;
}

// Reads from one record; every length is checked against what remains before it is used.
class Decoder {
 public:
  // Holds a view and copies nothing, so the record must outlive the decoder and the views it hands
  // out.
  explicit Decoder(std::string_view data) : d_(data) {}
  bool AtEnd() const { return d_.empty(); }

  // The raw uvarint: ok, the end of input (eof), or an overflow.
  enum class Status { kOk, kEOF, kShort, kOverflow };
  // Seven bits per byte, lowest first, with the top bit set on every byte but the last: AC 02
  // gives 0x2c + (2 << 7) = 300. On failure neither the input nor *v changes.
  Status RawUvarint(uint64_t* v) {
    uint64_t x = 0;
    for (int i = 0; i < 10; i++) {
      // Running out before the first byte is told apart from running out inside a number, because
      // Decode takes the former as the normal end of a record.
      if (i >= int(d_.size())) return i == 0 ? Status::kEOF : Status::kShort;
      uint8_t c = uint8_t(d_[i]);
      // Nine bytes supply 63 bits, so the tenth has room for a single one. A larger value, or a
      // continuation bit, does not fit in 64 bits.
      if (i == 9 && c > 1) return Status::kOverflow;
      x |= uint64_t(c & 0x7f) << (7 * i);
      if (c < 0x80) {
        d_.remove_prefix(i + 1);
        *v = x;
        return Status::kOk;
      }
    }
    return Status::kOverflow;
  }

  Error Uvarint(uint64_t* v) {
    switch (RawUvarint(v)) {
      case Status::kOk:
        return {};
      case Status::kOverflow:
        return ErrVarintOverflow();
      // Covers both ways of running out of input: inside a field even a clean end means that the
      // record is damaged.
      default:
        return CorruptManifest("failed to read uvarint");
    }
  }

  // The result points into the record, so a caller that keeps it has to copy it, as Decode does
  // for names, prefixes and suffixes.
  Error Bytes(std::string_view* s) {
    uint64_t n = 0;
    if (Error err = Uvarint(&n); err) return err;
    if (n > d_.size()) return CorruptManifest("failed to read %llu bytes", (unsigned long long)n);
    *s = d_.substr(0, n);
    d_.remove_prefix(n);
    return {};
  }

  Error Byte(uint8_t* b) {
    if (d_.empty()) return CorruptManifest("failed to read %d bytes", 1);
    *b = uint8_t(d_[0]);
    d_.remove_prefix(1);
    return {};
  }

  Error Level(int* level) {
    uint64_t v = 0;
    if (Error err = Uvarint(&v); err) return err;
    // Compared before narrowing to int: 2^32 + 3 could otherwise turn into a valid level 3.
    if (v >= uint64_t(kNumLevelsInEdit)) {
      return CorruptManifest("level %llu >= %d", (unsigned long long)v, kNumLevelsInEdit);
    }
    *level = int(v);
    return {};
  }

  Error Key(InternalKey* k) {
    std::string_view s;
    if (Error err = Bytes(&s); err) return err;
    *k = base::DecodeInternalKey(s);
    return {};
  }

  static constexpr int kNumLevelsInEdit = 7;

 private:
  std::string_view d_;
};

}  // namespace

Error VersionEdit::Encode(std::string* out) const {
  // Collected in a local buffer, so that an error halfway through leaves out as it was.
  std::string b;
  // An empty or zero value counts as not set and is left out; Decode then leaves that member
  // alone.
  if (!comparer_name.empty()) {
    base::AppendUvarint(&b, kTagComparator);
    PutBytes(&b, comparer_name);
  }
  if (min_unflushed_log_num != base::DiskFileNum{0}) {
    base::AppendUvarint(&b, kTagLogNumber);
    base::AppendUvarint(&b, uint64_t(min_unflushed_log_num));
  }
  if (obsolete_prev_log_num != 0) {
    base::AppendUvarint(&b, kTagPrevLogNumber);
    base::AppendUvarint(&b, obsolete_prev_log_num);
  }
  if (next_file_num != 0) {
    base::AppendUvarint(&b, kTagNextFileNumber);
    base::AppendUvarint(&b, next_file_num);
  }
  for (base::DiskFileNum n : removed_backing_tables) {
    base::AppendUvarint(&b, kTagRemovedBackingTable);
    base::AppendUvarint(&b, uint64_t(n));
  }
  for (const auto& bk : created_backing_tables) {
    base::AppendUvarint(&b, kTagCreatedBackingTable);
    base::AppendUvarint(&b, uint64_t(bk->disk_file_num));
    base::AppendUvarint(&b, bk->size);
  }
  // The snapshot record always carries the sequence number, even 0.
  if (last_seq_num != 0 || !comparer_name.empty()) {
    base::AppendUvarint(&b, kTagLastSequence);
    base::AppendUvarint(&b, last_seq_num);
  }
  // Only the level and number are written. The table pointer in the map is lost, and Decode puts
  // null in its place.
  for (const auto& [e, t] : deleted_tables) {
    base::AppendUvarint(&b, kTagDeletedFile);
    base::AppendUvarint(&b, uint64_t(e.level));
    base::AppendUvarint(&b, uint64_t(e.file_num));
  }
  for (const NewTableEntry& nt : new_tables) {
    const TableMetadata& t = *nt.meta;
    bool custom = t.marked_for_compaction || t.creation_time != 0 || t.is_virtual ||
                  !t.blob_references.empty();
    // Range keys force new-file-5, the only layout with a marker and a second pair of keys; it
    // takes custom fields too. Otherwise a custom field calls for new-file-4, and a plain
    // point-key table gets the shorter new-file-2.
    uint64_t tag = t.has_range_keys ? kTagNewFile5 : custom ? kTagNewFile4 : kTagNewFile2;
    base::AppendUvarint(&b, tag);
    base::AppendUvarint(&b, uint64_t(nt.level));
    base::AppendUvarint(&b, uint64_t(t.table_num));
    base::AppendUvarint(&b, t.size);
    if (tag == kTagNewFile5) {
      Result<uint8_t> marker = t.BoundsMarker();
      // A table that has neither kind of key makes the whole Encode fail.
      if (!marker) return marker.error();
      b.push_back(char(*marker));
      // Must agree with bit 1 of the marker, from which Decode knows whether this pair is present.
      if (t.has_point_keys) {
        PutKey(&b, t.point_key_bounds.Smallest());
        PutKey(&b, t.point_key_bounds.Largest());
      }
      PutKey(&b, t.range_key_bounds->Smallest());
      PutKey(&b, t.range_key_bounds->Largest());
    } else {
      // Without range keys the point bounds are the table's only bounds, so they must be set.
      PutKey(&b, t.point_key_bounds.Smallest());
      PutKey(&b, t.point_key_bounds.Largest());
    }
    base::AppendUvarint(&b, t.smallest_seq_num);
    base::AppendUvarint(&b, t.largest_seq_num);
    // This layout has no custom fields and so no terminator. One written here would be read as the
    // next field's tag, and its value 1 is the comparator's.
    if (tag == kTagNewFile2) continue;
    if (t.creation_time != 0) {
      base::AppendUvarint(&b, kCustomTagCreationTime);
      // Encoded on its own first so that it can be length-prefixed, which lets a reader that does
      // not know the field skip it. A time of 300 becomes tag 6, length 2, bytes AC 02.
      std::string v;
      base::AppendUvarint(&v, uint64_t(t.creation_time));
      PutBytes(&b, v);
    }
    if (t.marked_for_compaction) {
      base::AppendUvarint(&b, kCustomTagNeedsCompaction);
      // The flag is written only when true; its absence means false.
      PutBytes(&b, std::string_view("\x01", 1));
    }
    if (t.is_virtual) {
      base::AppendUvarint(&b, kCustomTagVirtual);
      // A table read by Decode has no backing attached yet if it is virtual; its backing's number
      // is then in the entry.
      base::AppendUvarint(&b, t.table_backing ? uint64_t(t.table_backing->disk_file_num)
                                              : uint64_t(nt.backing_file_num));
      // Written for virtual tables only; Validate rejects a prefix on a table that is not virtual.
      const SyntheticPrefixAndSuffix& sps = t.synthetic_prefix_and_suffix;
      if (sps.HasPrefix()) {
        base::AppendUvarint(&b, kCustomTagSyntheticPrefix);
        PutBytes(&b, sps.prefix);
      }
      if (sps.HasSuffix()) {
        base::AppendUvarint(&b, kCustomTagSyntheticSuffix);
        PutBytes(&b, sps.suffix);
      }
    }
    if (!t.blob_references.empty()) {
      base::AppendUvarint(&b, kCustomTagBlobReferences);
      // Depth and count come before the pairs, so that Decode knows how many to read. The third
      // member of a reference is not stored and comes back as 0.
      base::AppendUvarint(&b, uint64_t(t.blob_reference_depth));
      base::AppendUvarint(&b, t.blob_references.size());
      for (const BlobReference& r : t.blob_references) {
        base::AppendUvarint(&b, uint64_t(r.file_id));
        base::AppendUvarint(&b, r.value_size);
      }
    }
    // Needed even when no custom field was written, as Decode reads on until it finds this tag.
    base::AppendUvarint(&b, kCustomTagTerminate);
  }
  for (const BlobFileMetadata& bf : new_blob_files) {
    base::AppendUvarint(&b, kTagNewBlobFile);
    base::AppendUvarint(&b, uint64_t(bf.file_id));
    base::AppendUvarint(&b, uint64_t(bf.physical->file_num));
    base::AppendUvarint(&b, bf.physical->size);
    base::AppendUvarint(&b, bf.physical->value_size);
    base::AppendUvarint(&b, bf.physical->creation_time);
  }
  for (const auto& [e, p] : deleted_blob_files) {
    base::AppendUvarint(&b, kTagDeletedBlobFile);
    base::AppendUvarint(&b, uint64_t(e.file_id));
    base::AppendUvarint(&b, uint64_t(e.file_num));
  }
  out->append(b);
  return {};
}

Error VersionEdit::Decode(std::string_view record) {
  Decoder d(record);
  // One round per field. Repeated single values overwrite the earlier ones, while repeated list
  // entries add up.
  for (;;) {
    uint64_t tag = 0;
    switch (d.RawUvarint(&tag)) {
      case Decoder::Status::kOk:
        break;
      case Decoder::Status::kEOF:
        return {};
      // The record broke off inside a tag, which is reported differently from a clean end and from
      // a bad value.
      case Decoder::Status::kShort:
        return errors::UnexpectedEOF();
      case Decoder::Status::kOverflow:
        return ErrVarintOverflow();
    }
    uint64_t v = 0;
    switch (tag) {
      case kTagComparator: {
        std::string_view s;
        if (Error err = d.Bytes(&s); err) return err;
        comparer_name = std::string(s);
        break;
      }
      case kTagLogNumber:
        if (Error err = d.Uvarint(&v); err) return err;
        min_unflushed_log_num = base::DiskFileNum(v);
        break;
      case kTagNextFileNumber:
        if (Error err = d.Uvarint(&next_file_num); err) return err;
        break;
      case kTagLastSequence:
        if (Error err = d.Uvarint(&last_seq_num); err) return err;
        break;
      case kTagPrevLogNumber:
        if (Error err = d.Uvarint(&obsolete_prev_log_num); err) return err;
        break;
      // Read only to step over it; the edit has no place for the level or the key.
      case kTagCompactPointer: {
        int level = 0;
        std::string_view s;
        if (Error err = d.Level(&level); err) return err;
        if (Error err = d.Bytes(&s); err) return err;
        break;
      }
      case kTagRemovedBackingTable:
        if (Error err = d.Uvarint(&v); err) return err;
        removed_backing_tables.push_back(base::DiskFileNum(v));
        break;
      case kTagCreatedBackingTable: {
        uint64_t num = 0, size = 0;
        if (Error err = d.Uvarint(&num); err) return err;
        if (Error err = d.Uvarint(&size); err) return err;
        auto bk = std::make_shared<TableBacking>();
        bk->disk_file_num = base::DiskFileNum(num);
        bk->size = size;
        created_backing_tables.push_back(std::move(bk));
        break;
      }
      case kTagDeletedFile: {
        int level = 0;
        if (Error err = d.Level(&level); err) return err;
        if (Error err = d.Uvarint(&v); err) return err;
        // The record names the table but does not describe it, so the pointer stays null.
        deleted_tables[DeletedTableEntry{level, base::TableNum(v)}] = nullptr;
        break;
      }
      // One case serves all five layouts: level, number, a path id in new-file-3, size, a marker
      // in new-file-5, the keys, sequence numbers in all but the oldest, then custom fields in
      // new-file-4 and new-file-5.
      case kTagNewFile:
      case kTagNewFile2:
      case kTagNewFile3:
      case kTagNewFile4:
      case kTagNewFile5: {
        int level = 0;
        uint64_t num = 0, size = 0;
        if (Error err = d.Level(&level); err) return err;
        if (Error err = d.Uvarint(&num); err) return err;
        if (tag == kTagNewFile3) {
          if (Error err = d.Uvarint(&v); err) return err;  // path id
        }
        if (Error err = d.Uvarint(&size); err) return err;
        uint8_t marker = 0;
        InternalKey ps, pl, rs, rl;
        if (tag == kTagNewFile5) {
          if (Error err = d.Byte(&marker); err) return err;
          // Bit 1 means that a point key pair comes before the range key pair. Marker 5, for
          // example, has point keys, a range key as smallest bound and a point key as largest.
          if (marker & 1) {
            if (Error err = d.Key(&ps); err) return err;
            if (Error err = d.Key(&pl); err) return err;
          } else if (marker & 6) {
            // Bits 2 and 4 make a point key an outer bound, which contradicts a missing bit 1.
            // Marker 2 or 6 ends here, while 0 goes on to the range keys.
            return base::MarkCorruptionError(errors::Newf(
                "new-file-4-range-keys: table without point keys has point key bounds: marker=%x",
                marker));
          }
          if (Error err = d.Key(&rs); err) return err;
          if (Error err = d.Key(&rl); err) return err;
        } else {
          if (Error err = d.Key(&ps); err) return err;
          if (Error err = d.Key(&pl); err) return err;
        }
        // The oldest layout stores no sequence numbers, so both stay 0.
        uint64_t sseq = 0, lseq = 0;
        if (tag != kTagNewFile) {
          if (Error err = d.Uvarint(&sseq); err) return err;
          if (Error err = d.Uvarint(&lseq); err) return err;
        }
        auto t = std::make_shared<TableMetadata>();
        base::DiskFileNum backing_num{0};
        if (tag == kTagNewFile4 || tag == kTagNewFile5) {
          // Custom fields may come in any order. Only the terminator ends them; running out of
          // input first is an error from Uvarint.
          for (;;) {
            uint64_t ct = 0;
            if (Error err = d.Uvarint(&ct); err) return err;
            if (ct == kCustomTagTerminate) break;
            std::string_view s;
            switch (ct) {
              case kCustomTagNeedsCompaction:
                if (Error err = d.Bytes(&s); err) return err;
                if (s.size() != 1) {
                  return base::MarkCorruptionError(
                      errors::New("new-file4: need-compaction field wrong size"));
                }
                t->marked_for_compaction = s[0] == 1;
                break;
              case kCustomTagCreationTime: {
                if (Error err = d.Bytes(&s); err) return err;
                // A decoder of its own keeps the number within the field. It must use up all the
                // bytes, so trailing ones are an error, while an empty field means time 0.
                Decoder cd(s);
                uint64_t ctime = 0;
                if (!s.empty() && (cd.RawUvarint(&ctime) != Decoder::Status::kOk || !cd.AtEnd())) {
                  return base::MarkCorruptionError(
                      errors::New("new-file4: invalid file creation time"));
                }
                t->creation_time = int64_t(ctime);
                break;
              }
              // The mask bit would get this tag rejected below anyway; the separate case gives a
              // more exact message.
              case kCustomTagPathID:
                return base::MarkCorruptionError(
                    errors::New("new-file4: path-id field not supported"));
              case kCustomTagVirtual:
                if (Error err = d.Uvarint(&v); err) return err;
                t->is_virtual = true;
                backing_num = base::DiskFileNum(v);
                break;
              case kCustomTagSyntheticPrefix:
                if (Error err = d.Bytes(&s); err) return err;
                t->synthetic_prefix_and_suffix.prefix = std::string(s);
                break;
              case kCustomTagSyntheticSuffix:
                if (Error err = d.Bytes(&s); err) return err;
                t->synthetic_prefix_and_suffix.suffix = std::string(s);
                break;
              case kCustomTagBlobReferences: {
                uint64_t depth = 0, count = 0;
                if (Error err = d.Uvarint(&depth); err) return err;
                if (Error err = d.Uvarint(&count); err) return err;
                // Grows as references are read: a damaged count cannot drive the allocation.
                BlobReferences refs;
                for (uint64_t i = 0; i < count; i++) {
                  uint64_t id = 0, vs = 0;
                  if (Error err = d.Uvarint(&id); err) return err;
                  if (Error err = d.Uvarint(&vs); err) return err;
                  refs.push_back(BlobReference{base::BlobFileID(id), vs, 0});
                }
                // The depth is taken as read. Checking it against the number of references is left
                // to Validate.
                t->blob_reference_depth = int64_t(depth);
                t->blob_references = std::move(refs);
                break;
              }
              default:
                if (ct & kCustomTagNonSafeIgnoreMask) {
                  return base::MarkCorruptionError(errors::Newf(
                      "new-file4: custom field not supported: %llu", (unsigned long long)ct));
                }
                // Passed over by its length. The field is not kept, so it is gone if the edit is
                // encoded again.
                if (Error err = d.Bytes(&s); err) return err;
            }
          }
        }
        t->table_num = base::TableNum(num);
        t->size = size;
        t->smallest_seq_num = sseq;
        t->largest_seq_num = lseq;
        // Not stored in the record. It starts at the largest sequence number because Validate
        // rejects a table where it is lower.
        t->largest_seq_num_absolute = lseq;
        // Bounds are stored as read, without the Extend methods: those need a comparer to merge
        // keys, and none is at hand here. The has, type and bounds_set flags must therefore be set
        // by hand.
        if (tag != kTagNewFile5) {
          t->point_key_bounds.SetInternalKeyBounds(ps, pl);
          t->has_point_keys = true;
          t->bound_type_smallest = t->bound_type_largest = TableMetadata::kBoundTypePoint;
        } else {
          if (marker & 1) {
            t->point_key_bounds.SetInternalKeyBounds(ps, pl);
            t->has_point_keys = true;
          }
          t->range_key_bounds.emplace(rs, rl);
          t->has_range_keys = true;
          // Both ends start as range keys, and the marker bits then switch them one by one: marker
          // 3 gives a point key as smallest and a range key as largest.
          t->bound_type_smallest = t->bound_type_largest = TableMetadata::kBoundTypeRange;
          if (marker & 2) t->bound_type_smallest = TableMetadata::kBoundTypePoint;
          if (marker & 4) t->bound_type_largest = TableMetadata::kBoundTypePoint;
        }
        t->bounds_set = true;
        // A physical table gets its backing here. A virtual one is left without, and only the
        // number of its backing goes into the entry.
        if (!t->is_virtual) t->InitPhysicalBacking();
        new_tables.push_back(NewTableEntry{level, std::move(t), backing_num});
        break;
      }
      case kTagNewBlobFile: {
        uint64_t id = 0, fnum = 0, size = 0, vsize = 0, ctime = 0;
        // The order of the pointers is the order in which Encode writes the five numbers.
        for (uint64_t* p : {&id, &fnum, &size, &vsize, &ctime}) {
          if (Error err = d.Uvarint(p); err) return err;
        }
        auto pb = std::make_shared<PhysicalBlobFile>();
        pb->file_num = base::DiskFileNum(fnum);
        pb->size = size;
        pb->value_size = vsize;
        pb->creation_time = ctime;
        new_blob_files.push_back(BlobFileMetadata{base::BlobFileID(id), std::move(pb)});
        break;
      }
      case kTagDeletedBlobFile: {
        uint64_t id = 0, fnum = 0;
        if (Error err = d.Uvarint(&id); err) return err;
        if (Error err = d.Uvarint(&fnum); err) return err;
        deleted_blob_files[DeletedBlobFileEntry{base::BlobFileID(id), base::DiskFileNum(fnum)}] =
            nullptr;
        break;
      }
      case kTagColumnFamily:
      case kTagColumnFamilyAdd:
      case kTagColumnFamilyDrop:
      case kTagMaxColumnFamily:
        // Recognised only so that the error can name the cause instead of an unknown tag.
        return base::MarkCorruptionError(errors::New("column families are not supported"));
      default:
        // A top-level field has no general length prefix, so an unknown one cannot be skipped:
        // where the next tag starts is not known.
        return base::MarkCorruptionError(
            errors::Newf("MANIFEST: unknown tag: %llu", (unsigned long long)tag));
    }
  }
}

namespace {
std::string UTCSeconds(int64_t secs) {
  time_t t = time_t(secs);
  // Filled by gmtime_r, which uses the caller's struct instead of a shared static one. A time of 0
  // prints as 1970-01-01T00:00:00Z.
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}
}  // namespace

std::string VersionEdit::Text(const base::FormatKey& fmt, bool verbose) const {
  std::string s;
  // Arguments go to a printf-style format, so strings are passed as c_str(). Those taken from
  // temporaries stay valid until the calling statement ends, which is long enough because the text
  // is appended at once.
  auto line = [&](const char* format, auto... args) { s += errors::Format(format, args...); };
  if (!comparer_name.empty()) line("  comparer:     %s\n", comparer_name.c_str());
  if (min_unflushed_log_num != base::DiskFileNum{0}) {
    line("  log-num:       %llu\n", (unsigned long long)min_unflushed_log_num);
  }
  if (obsolete_prev_log_num != 0) {
    line("  prev-log-num:  %llu\n", (unsigned long long)obsolete_prev_log_num);
  }
  if (next_file_num != 0) line("  next-file-num: %llu\n", (unsigned long long)next_file_num);
  // A sequence number of 0 is not shown, although Encode does write it next to a comparer name.
  if (last_seq_num != 0) line("  last-seq-num:  %llu\n", (unsigned long long)last_seq_num);
  for (const auto& [e, t] : deleted_tables) {  // the map is ordered by level, then number
    line("  del-table:     L%d %s\n", e.level, base::String(e.file_num).c_str());
  }
  for (const NewTableEntry& nt : new_tables) {
    line("  add-table:     L%d %s", nt.level,
         (verbose ? nt.meta->DebugString(fmt, true) : nt.meta->String()).c_str());
    // The time is optional, so the line break is added separately after it.
    if (nt.meta->creation_time != 0) line(" (%s)", UTCSeconds(nt.meta->creation_time).c_str());
    s += "\n";
  }
  for (const auto& bk : created_backing_tables) {
    line("  add-backing:   %s\n", base::String(bk->disk_file_num).c_str());
  }
  for (base::DiskFileNum n : removed_backing_tables) {
    line("  del-backing:   %s\n", base::String(n).c_str());
  }
  for (const BlobFileMetadata& bf : new_blob_files) {
    line("  add-blob-file: %s\n", bf.String().c_str());
  }
  for (const auto& [e, p] : deleted_blob_files) {
    line("  del-blob-file: %s %s\n", base::String(e.file_id).c_str(),
         base::String(e.file_num).c_str());
  }
  return s;
}

// The edit knows its comparer only by name, so without a formatter from the caller keys are
// printed as plain bytes.
std::string VersionEdit::String() const { return Text(base::FormatBytes, false); }
std::string VersionEdit::DebugString(const base::FormatKey& fmt) const { return Text(fmt, true); }

}  // namespace varnel::manifest
