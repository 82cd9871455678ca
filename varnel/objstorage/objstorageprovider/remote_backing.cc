/*
 * Turns a remote object's metadata into tagged bytes and back. Encoding appends pairs to one
 * string, adding the marker, locator and custom name only when they apply. Decoding loops over the
 * input through Reader, gathers the numbers in locals that start at zero, and checks them together
 * once the input is used up, so the order of the tags does not matter. The tag numbers are a
 * stored format that both directions share.
 */
#include "varnel/objstorage/objstorageprovider/remote_backing.h"

#include <cstdint>

#include "platform/text/text.h"
#include "varnel/internal/base/error.h"
#include "varnel/internal/base/varint.h"

namespace varnel::objstorage::objstorageprovider {

namespace errors = platform::errors;

namespace {

enum : uint64_t {
  kTagCreatorID = 1,
  kTagCreatorFileNum = 2,
  kTagCleanupMethod = 3,
  kTagRefCheckID = 4,
  kTagLocator = 5,
  kTagCustomObjectName = 6,
};
// Unknown tags with this bit cannot be skipped.
constexpr uint64_t kTagNotSafeToIgnoreMask = 0x40;

void PutString(std::string* b, std::string_view s) {
  base::AppendUvarint(b, s.size());
  b->append(s);
}

Error Corrupt(const char* what) {
  return base::CorruptionErrorf("remote object backing: %s", what);
}

// Reads the pairs of a backing; every read stays inside the input.
class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}
  bool Done() const { return buf_.empty(); }

  // Decodes seven bits per byte, lowest group first, until a byte without the high bit: 0x80 0x01
  // gives 0 + (1 << 7) = 128. The bytes are consumed only on success.
  Error Uvarint(uint64_t* v) {
    uint64_t x = 0;
    for (unsigned shift = 0, i = 0; i < 10; i++, shift += 7) {
      if (i >= buf_.size()) return Corrupt("unexpected end of input");
      const uint8_t b = uint8_t(buf_[i]);
      // The tenth byte is shifted by 63, so only its lowest bit still fits into 64 bits.
      if (i == 9 && b > 1) return Corrupt("varint overflows 64 bits");
      x |= uint64_t(b & 0x7f) << shift;
      if (b < 0x80) {
        buf_.remove_prefix(i + 1);
        *v = x;
        return {};
      }
    }
    return Corrupt("varint overflows 64 bits");
  }

  Error Bytes(std::string_view* s) {
    uint64_t n = 0;
    if (Error err = Uvarint(&n); err) return err;
    // The length comes from the input and can be any 64-bit value, so it is compared with what is
    // left before the view is cut; remove_prefix past the end would be undefined.
    if (n > buf_.size()) return Corrupt("unexpected end of input");
    *s = buf_.substr(0, n);
    buf_.remove_prefix(n);
    return {};
  }

 private:
  std::string_view buf_;
};

}  // namespace

std::string EncodeRemoteObjectBacking(const ObjectMetadata& meta, CreatorID own_creator_id) {
  std::string b;
  base::AppendUvarint(&b, kTagCreatorID);
  base::AppendUvarint(&b, uint64_t(meta.remote.creator_id));
  base::AppendUvarint(&b, kTagCreatorFileNum);
  base::AppendUvarint(&b, uint64_t(meta.remote.creator_file_num));
  base::AppendUvarint(&b, kTagCleanupMethod);
  base::AppendUvarint(&b, uint64_t(meta.remote.cleanup_method));
  if (meta.remote.cleanup_method == SharedCleanupMethod::kRefTracking) {
    base::AppendUvarint(&b, kTagRefCheckID);
    // These are the encoding store's own ID and its own number for the object, not the creator's
    // pair written above; together they name the marker to look for.
    base::AppendUvarint(&b, uint64_t(own_creator_id));
    base::AppendUvarint(&b, uint64_t(meta.disk_file_num));
  }
  if (!meta.remote.locator.empty()) {
    base::AppendUvarint(&b, kTagLocator);
    PutString(&b, meta.remote.locator);
  }
  if (!meta.remote.custom_object_name.empty()) {
    base::AppendUvarint(&b, kTagCustomObjectName);
    PutString(&b, meta.remote.custom_object_name);
  }
  return b;
}

Result<DecodedBacking> DecodeRemoteObjectBacking(FileType type, DiskFileNum num,
                                                 std::string_view buf) {
  DecodedBacking d;
  d.meta.disk_file_num = num;
  d.meta.file_type = type;
  uint64_t creator_id = 0, creator_file_num = 0, cleanup = 0;
  Reader r(buf);
  while (!r.Done()) {
    uint64_t tag = 0, v = 0;
    std::string_view s;
    if (Error err = r.Uvarint(&tag); err) return platform::Unexpected(err);
    Error err;
    // A repeated tag overwrites the earlier value, so the last one wins.
    switch (tag) {
      case kTagCreatorID:
        err = r.Uvarint(&creator_id);
        break;
      case kTagCreatorFileNum:
        err = r.Uvarint(&creator_file_num);
        break;
      case kTagCleanupMethod:
        err = r.Uvarint(&cleanup);
        break;
      case kTagRefCheckID:
        // This tag carries two varints. Both must be read here, or the second would be taken for
        // the next tag.
        if (err = r.Uvarint(&v); !err) {
          d.ref_to_check.creator_id = CreatorID{v};
          if (err = r.Uvarint(&v); !err) d.ref_to_check.file_num = DiskFileNum{v};
        }
        break;
      case kTagLocator:
        if (err = r.Bytes(&s); !err) d.meta.remote.locator = std::string(s);
        break;
      case kTagCustomObjectName:
        if (err = r.Bytes(&s); !err) d.meta.remote.custom_object_name = std::string(s);
        break;
      default:
        // Tag 0x41 has the bit and is refused; tag 0x20 lacks it, so its length-prefixed value is
        // read and dropped.
        if (tag & kTagNotSafeToIgnoreMask) {
          return platform::Unexpected(
              base::MarkCorruptionError(errors::Newf("unknown tag %llu", (unsigned long long)tag)));
        }
        err = r.Bytes(&s);
    }
    if (err) return platform::Unexpected(err);
  }
  // Zero stands for a missing number here, whether the tag was absent or carried 0. An object with
  // a custom name is found by that name and may leave both at zero.
  if (d.meta.remote.custom_object_name.empty()) {
    if (creator_id == 0) {
      return platform::Unexpected(
          base::CorruptionErrorf("remote object backing missing creator ID"));
    }
    if (creator_file_num == 0) {
      return platform::Unexpected(
          base::CorruptionErrorf("remote object backing missing creator file num"));
    }
  }
  // Checked while still a 64-bit number, since the cast below could otherwise yield a value
  // outside the enum. Without a cleanup tag the value stays 0.
  if (cleanup > uint64_t(SharedCleanupMethod::kNone)) {
    return platform::Unexpected(base::CorruptionErrorf(
        "remote object backing has unknown cleanup method %llu", (unsigned long long)cleanup));
  }
  d.meta.remote.creator_id = CreatorID{creator_id};
  d.meta.remote.creator_file_num = DiskFileNum{creator_file_num};
  d.meta.remote.cleanup_method = SharedCleanupMethod(cleanup);
  if (d.meta.remote.cleanup_method == SharedCleanupMethod::kRefTracking) {
    if (!d.meta.remote.custom_object_name.empty()) {
      return platform::Unexpected(base::CorruptionErrorf(
          "remote object backing of external object %s uses reference tracking",
          platform::text::Quote(d.meta.remote.custom_object_name).c_str()));
    }
    if (!IsSet(d.ref_to_check.creator_id) || d.ref_to_check.file_num == DiskFileNum{0}) {
      return platform::Unexpected(
          base::CorruptionErrorf("remote object backing missing ref to check"));
    }
  }
  return d;
}

}  // namespace varnel::objstorage::objstorageprovider
