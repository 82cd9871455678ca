#include "internal/nbt/nbt.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvane::nbt {
namespace {

namespace errors = platform::errors;
namespace json = boost::json;

// The stream: a root tag type (10, compound), the root's name, the compound payload. Numbers
// are big-endian. A compound is a run of (type byte, name, payload) ended by type 0; a list is
// an element type byte, a signed 32-bit count and that many payloads; arrays are a signed
// 32-bit count and that many fixed-size elements; strings are an unsigned 16-bit byte length
// and modified UTF-8.
enum Tag : uint8_t {
  kEnd = 0,
  kByte = 1,
  kShort = 2,
  kInt = 3,
  kLong = 4,
  kFloat = 5,
  kDouble = 6,
  kByteArray = 7,
  kString = 8,
  kList = 9,
  kCompound = 10,
  kIntArray = 11,
  kLongArray = 12,
};

// Least encoded size of one list element of each type, for checking counts before allocating.
constexpr int kLeastListElement[13] = {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};

const platform::Error& Truncated() {
  static const platform::Error e = errors::New("nbt: truncated data");
  return e;
}

class Reader {
 public:
  explicit Reader(std::string_view data)
      : p_(reinterpret_cast<const uint8_t*>(data.data())), left_(data.size()) {}

  platform::Result<json::value> Root() {
    uint8_t type = 0;
    if (platform::Error err = U8(&type); err) return platform::Unexpected(err);
    if (type != kCompound) {
      return platform::Unexpected(
          errors::Newf("nbt: root tag is type %d, not a compound", static_cast<int>(type)));
    }
    std::string name;
    if (platform::Error err = String(&name); err) return platform::Unexpected(err);
    json::value out;
    if (platform::Error err = Payload(kCompound, 0, &out); err) return platform::Unexpected(err);
    return out;
  }

 private:
  platform::Error Take(size_t n, const uint8_t** out) {
    if (left_ < n) return Truncated();
    *out = p_;
    p_ += n;
    left_ -= n;
    return {};
  }
  platform::Error U8(uint8_t* v) {
    const uint8_t* b = nullptr;
    if (platform::Error err = Take(1, &b); err) return err;
    *v = b[0];
    return {};
  }
  template <class T>
  platform::Error BigEndian(T* v) {
    const uint8_t* b = nullptr;
    if (platform::Error err = Take(sizeof(T), &b); err) return err;
    using U = std::make_unsigned_t<std::conditional_t<
        std::is_floating_point_v<T>, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    U u = 0;
    for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | b[i]);
    *v = std::bit_cast<T>(u);
    return {};
  }

  // A signed 32-bit count that the remaining bytes can hold at least_size bytes apiece (no
  // check when least_size is 0).
  platform::Error Count(int least_size, int32_t* n) {
    if (platform::Error err = BigEndian(n); err) return err;
    if (*n < 0) return errors::New("nbt: negative length");
    if (least_size > 0 && left_ / static_cast<size_t>(least_size) < static_cast<size_t>(*n)) {
      return Truncated();
    }
    return {};
  }

  platform::Error String(std::string* out) {
    uint16_t len = 0;
    if (platform::Error err = BigEndian(&len); err) return err;
    const uint8_t* b = nullptr;
    if (platform::Error err = Take(len, &b); err) return err;
    DecodeModifiedUTF8(b, len, out);
    return {};
  }

  template <class T>
  platform::Error Array(int elem_size, json::value* out) {
    int32_t n = 0;
    if (platform::Error err = Count(elem_size, &n); err) return err;
    json::array arr;
    arr.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      T v{};
      if (platform::Error err = BigEndian(&v); err) return err;
      arr.emplace_back(static_cast<int64_t>(v));
    }
    *out = std::move(arr);
    return {};
  }

  static json::value Finite(double d) {
    if (std::isnan(d) || std::isinf(d)) return nullptr;
    return d;
  }

  platform::Error Payload(int type, int depth, json::value* out) {
    if (depth > kMaxDepth) return errors::New("nbt: nested too deeply");
    switch (type) {
      case kByte: {
        int8_t v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = static_cast<int64_t>(v);
        return {};
      }
      case kShort: {
        int16_t v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = static_cast<int64_t>(v);
        return {};
      }
      case kInt: {
        int32_t v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = static_cast<int64_t>(v);
        return {};
      }
      case kLong: {
        int64_t v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = v;
        return {};
      }
      case kFloat: {
        float v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = Finite(static_cast<double>(v));
        return {};
      }
      case kDouble: {
        double v = 0;
        if (platform::Error err = BigEndian(&v); err) return err;
        *out = Finite(v);
        return {};
      }
      case kByteArray:
        return Array<int8_t>(1, out);
      case kIntArray:
        return Array<int32_t>(4, out);
      case kLongArray:
        return Array<int64_t>(8, out);
      case kString: {
        std::string s;
        if (platform::Error err = String(&s); err) return err;
        *out = json::string(s);
        return {};
      }
      case kList:
        return List(depth, out);
      case kCompound:
        return Compound(depth, out);
      default:
        return errors::Newf("nbt: unknown tag type %d", type);
    }
  }

  platform::Error List(int depth, json::value* out) {
    uint8_t elem = 0;
    if (platform::Error err = U8(&elem); err) return err;
    if (elem > kLongArray) {
      return errors::Newf("nbt: unknown list element type %d", static_cast<int>(elem));
    }
    int32_t n = 0;
    if (platform::Error err = Count(kLeastListElement[elem], &n); err) return err;
    if (elem == kEnd && n > 0) return errors::New("nbt: list of end tags");
    json::array arr;
    // Room grows with what is actually read, so a large count alone cannot force memory.
    arr.reserve(std::min<size_t>(static_cast<size_t>(n), 1024));
    for (int32_t i = 0; i < n; ++i) {
      json::value v;
      if (platform::Error err = Payload(elem, depth + 1, &v); err) return err;
      arr.push_back(std::move(v));
    }
    *out = std::move(arr);
    return {};
  }

  platform::Error Compound(int depth, json::value* out) {
    json::object obj;
    for (;;) {
      uint8_t type = 0;
      if (platform::Error err = U8(&type); err) return err;
      if (type == kEnd) break;
      std::string name;
      if (platform::Error err = String(&name); err) return err;
      json::value v;
      if (platform::Error err = Payload(type, depth + 1, &v); err) return err;
      obj[name] = std::move(v);  // a repeated name keeps the later value
    }
    *out = std::move(obj);
    return {};
  }

  static void AppendUTF8(std::string* out, char32_t r) {
    if (r < 0x80) {
      out->push_back(static_cast<char>(r));
    } else if (r < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (r >> 6)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (r >> 12)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (r >> 18)));
      out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
  }

  // Modified UTF-8: bytes become 16-bit units (follower bytes are not checked), which are then
  // read as UTF-16; an unpaired surrogate becomes U+FFFD.
  static void DecodeModifiedUTF8(const uint8_t* b, size_t n, std::string* out) {
    std::u16string units;
    units.reserve(n);
    for (size_t i = 0; i < n;) {
      uint8_t c = b[i];
      if (c < 0x80) {
        units.push_back(c);
        i += 1;
      } else if ((c & 0xE0) == 0xC0 && i + 1 < n) {
        units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (b[i + 1] & 0x3F)));
        i += 2;
      } else if ((c & 0xF0) == 0xE0 && i + 2 < n) {
        units.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) |
                                              (b[i + 2] & 0x3F)));
        i += 3;
      } else {
        units.push_back(0xFFFD);
        i += 1;
      }
    }
    out->clear();
    out->reserve(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      char32_t u = units[i];
      if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] < 0xE000) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u < 0xE000) {
        AppendUTF8(out, 0xFFFD);
      } else {
        AppendUTF8(out, u);
      }
    }
  }

  const uint8_t* p_;
  size_t left_;
};

// Inflates a gzip stream (concatenated members included) into at most kMaxInflated + 1 bytes.
platform::Error Gunzip(std::string_view in, std::string* out) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return errors::New("nbt: gzip: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());  // item data is far below 4 GiB
  constexpr size_t kCap = kMaxInflated + 1;
  // Item data is usually a few hundred bytes: the buffer starts small and doubles up to the cap,
  // so an ordinary item does not pay for zeroing the whole limit.
  out->resize(std::min(kCap, std::max<size_t>(4096, 4 * in.size())));
  size_t have = 0;
  platform::Error err;
  for (;;) {
    if (have == out->size()) out->resize(std::min(kCap, 2 * out->size()));
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + have);
    zs.avail_out = static_cast<uInt>(out->size() - have);
    int rc = inflate(&zs, Z_NO_FLUSH);
    have = out->size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (have == kCap) break;
      inflateReset(&zs);
      continue;
    }
    if (have == kCap) break;  // the limit is reached; what follows does not matter
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = errors::WrapWithMessage(errors::UnexpectedEOF(), "nbt: unexpected EOF");
    } else {
      err = errors::Newf("nbt: gzip: %s", zs.msg != nullptr ? zs.msg : "invalid data");
    }
    break;
  }
  inflateEnd(&zs);
  if (err) return err;
  out->resize(have);
  if (have > kMaxInflated) return errors::New("nbt: data too large");
  return {};
}

}  // namespace

platform::Result<json::value> Decode(std::string_view data) {
  if (data.size() >= 2 && static_cast<uint8_t>(data[0]) == 0x1f &&
      static_cast<uint8_t>(data[1]) == 0x8b) {
    std::string inflated;
    if (platform::Error err = Gunzip(data, &inflated); err) return platform::Unexpected(err);
    return Reader(inflated).Root();
  }
  return Reader(data).Root();
}

}  // namespace korvane::nbt
