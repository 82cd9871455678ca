/*
 * Bridges libarchive's tar code to the program's own byte streams. Each side keeps a State on the
 * heap; libarchive holds its address and hands it back to a static callback, which moves archive
 * bytes to or from the stream. A stream error is parked in the State first, so the caller receives
 * that error instead of libarchive's text. Once an operation stores an error in failed, later
 * calls return it again. A writer expects WriteHeader, then Write until the announced size is used
 * up, then another WriteHeader or Close.
 */
#include "platform/tar/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace platform::tar {
namespace {

// The text belongs to the archive and may be null when libarchive recorded none, hence the
// fallback word. Call it while the archive is still allocated.
Error ArchiveError(struct archive* a, const char* what) {
  const char* msg = archive_error_string(a);
  return errors::Newf("tar: %s: %s", what, msg != nullptr ? msg : "failed");
}

struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

}  // namespace

const Error& ErrTooLong() {
  static const Error e = errors::New("tar: write too long");
  return e;
}

// Must keep its address from archive_write_open2 until the archive is freed, because libarchive
// passes that raw pointer to WriteCallback. Moving the unique_ptr into Writer leaves the address
// unchanged.
struct Writer::State {
  io::Writer* dst = nullptr;
  struct archive* a = nullptr;
  int64_t remaining = 0;  // content the current member still expects
  std::string member;
  bool closed = false;
  Error dst_err;  // the failure of dst that libarchive saw as a write error
  Error failed;

  // Freeing an archive that is still open closes it first, which can call WriteCallback once more.
  // That works because members outlive the destructor's body, and it is one reason dst must
  // outlive the writer.
  ~State() {
    if (a != nullptr) archive_write_free(a);
  }

  static la_ssize_t WriteCallback(struct archive* a, void* self, const void* buf, size_t n) {
    // Success reports the whole n, since the stream signals either an error or completion; a
    // smaller count would make libarchive offer the rest again. On failure dst_err is stored
    // before returning -1, so that Failure can find it.
    State& s = *static_cast<State*>(self);
    if (Error err = s.dst->Write(std::string_view(static_cast<const char*>(buf), n)); err) {
      s.dst_err = err;
      archive_set_error(a, EIO, "write failed");
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  // The underlying writer's own error when it was the cause.
  Error Failure(const char* what) {
    Error err = dst_err ? dst_err : ArchiveError(a, what);
    failed = err;
    return err;
  }
};

Writer::Writer(std::unique_ptr<State> s) : s_(std::move(s)) {}
Writer::~Writer() = default;

Result<std::unique_ptr<Writer>> Writer::New(io::Writer& dst) {
  auto s = std::make_unique<State>();
  s->dst = &dst;
  s->a = archive_write_new();
  if (s->a == nullptr) return Unexpected(errors::New("tar: out of memory"));
  // Format and filter have to be chosen before the archive is opened. If any step fails, the chain
  // stops and the local State frees the half-configured archive on return.
  if (archive_write_set_format_pax_restricted(s->a) != ARCHIVE_OK ||
      archive_write_add_filter_none(s->a) != ARCHIVE_OK ||
      archive_write_open2(s->a, s.get(), nullptr, &State::WriteCallback, nullptr, nullptr) !=
          ARCHIVE_OK) {
    return Unexpected(s->Failure("open"));
  }
  return std::unique_ptr<Writer>(new Writer(std::move(s)));
}

Error Writer::WriteHeader(const std::string& name, int64_t size, int64_t mtime_unix,
                          uint32_t mode) {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return errors::New("tar: write after close");
  // Leaving a member short would let libarchive fill the gap with zeros. With size 3 and "ab"
  // written, remaining is 1 and the next header is refused.
  if (s.remaining != 0) {
    return s.failed = errors::Newf("tar: %s: %lld bytes missing", s.member.c_str(),
                                   static_cast<long long>(s.remaining));
  }
  if (size < 0) return s.failed = errors::Newf("tar: %s: negative size", name.c_str());
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  if (!e) return s.failed = errors::New("tar: out of memory");
  archive_entry_copy_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), AE_IFREG);
  // Keeps the permission, setuid, setgid and sticky bits and drops file type bits: 0100644 becomes
  // 0644. The type is set separately above.
  archive_entry_set_perm(e.get(), mode & 07777);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime_unix, 0);
  // Anything but ARCHIVE_OK counts as failure, including a mere warning, so a header stored with a
  // loss is not accepted.
  if (archive_write_header(s.a, e.get()) != ARCHIVE_OK) return s.Failure("write header");
  // Set only after the header went out; from here on Write counts remaining down to zero.
  s.remaining = size;
  s.member = name;
  return Error();
}

Error Writer::Write(std::string_view data) {
  State& s = *s_;
  if (s.failed) return s.failed;
  // libarchive would drop the excess silently: a file that grew must not be cut unseen.
  if (static_cast<int64_t>(data.size()) > s.remaining) return s.failed = ErrTooLong();
  // libarchive may accept fewer bytes than offered, so the loop advances by what it took. Zero is
  // treated as an error too, as it would otherwise repeat forever.
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(s.a, data.data(), data.size());
    if (n <= 0) return s.Failure("write");
    data.remove_prefix(static_cast<size_t>(n));
    s.remaining -= n;
  }
  return Error();
}

// Repeating a successful Close returns success without touching the archive; after a failed one
// the stored error comes back.
Error Writer::Close() {
  State& s = *s_;
  if (s.failed) return s.failed;
  if (s.closed) return Error();
  s.closed = true;
  if (s.remaining != 0) {
    return s.failed = errors::Newf("tar: %s: %lld bytes missing", s.member.c_str(),
                                   static_cast<long long>(s.remaining));
  }
  // Buffered data and the end marker are flushed here, so an error of dst may surface only at this
  // point. Callers must check the result even when each Write succeeded.
  if (archive_write_close(s.a) != ARCHIVE_OK) return s.Failure("close");
  return Error();
}

struct Reader::State {
  io::Reader* src = nullptr;
  struct archive* a = nullptr;
  // libarchive reads straight from this memory between callbacks, so it must not be resized or
  // replaced while the archive is open.
  std::vector<char> buf = std::vector<char>(64 << 10);
  bool at_end = false;
  Error src_err;
  Error failed;

  ~State() {
    if (a != nullptr) archive_read_free(a);
  }

  static la_ssize_t ReadCallback(struct archive* a, void* self, const void** out) {
    State& s = *static_cast<State*>(self);
    // A count of 0 is passed on unchanged and tells libarchive that the input has ended.
    auto n = s.src->Read(std::span<char>(s.buf.data(), s.buf.size()));
    if (!n) {
      s.src_err = n.error();
      archive_set_error(a, EIO, "read failed");
      return -1;
    }
    *out = s.buf.data();
    return static_cast<la_ssize_t>(*n);
  }

  Error Failure(const char* what) {
    Error err = src_err ? src_err : ArchiveError(a, what);
    failed = err;
    return err;
  }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::New(io::Reader& src) {
  auto s = std::make_unique<State>();
  s->src = &src;
  s->a = archive_read_new();
  if (s->a == nullptr) return Unexpected(errors::New("tar: out of memory"));
  // Only tar; no filter is registered, so compressed input is refused instead of unpacked.
  if (archive_read_support_format_tar(s->a) != ARCHIVE_OK ||
      archive_read_open(s->a, s.get(), nullptr, &State::ReadCallback, nullptr) != ARCHIVE_OK) {
    return Unexpected(s->Failure("open"));
  }
  return std::unique_ptr<Reader>(new Reader(std::move(s)));
}

Result<std::optional<Header>> Reader::Next() {
  State& s = *s_;
  if (s.failed) return Unexpected(s.failed);
  if (s.at_end) return std::optional<Header>();
  struct archive_entry* e = nullptr;
  // This also skips unread content of the current member, so an error of src may show up here. The
  // entry belongs to the archive and is reused, which is why its fields are copied into Header.
  int r = archive_read_next_header(s.a, &e);
  if (r == ARCHIVE_EOF) {
    s.at_end = true;
    return std::optional<Header>();
  }
  // A warning is a header libarchive could read only in part (such as a name it could not
  // convert): nothing of it is trusted.
  if (r != ARCHIVE_OK) return Unexpected(s.Failure("read header"));
  Header h;
  const char* name = archive_entry_pathname(e);
  h.name = name != nullptr ? name : "";
  // Tested before the file type, because a hard link entry can also carry the type of a regular
  // file.
  if (archive_entry_hardlink(e) != nullptr) {
    h.type = Type::kHardLink;
  } else {
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        // A file with a sparse map is reported as kOther, so callers that accept only kRegular
        // leave it out.
        h.type = archive_entry_sparse_count(e) > 0 ? Type::kOther : Type::kRegular;
        break;
      case AE_IFDIR:
        h.type = Type::kDirectory;
        break;
      case AE_IFLNK:
        h.type = Type::kSymlink;
        break;
      default:
        h.type = Type::kOther;
    }
  }
  h.size = archive_entry_size(e);
  h.mtime_unix = archive_entry_mtime(e);
  h.mode = archive_entry_perm(e);
  return std::optional<Header>(std::move(h));
}

Result<size_t> Reader::Read(std::span<char> buf) {
  State& s = *s_;
  if (s.failed) return Unexpected(s.failed);
  // Zero also marks the end of a member, so a caller must not take the result for an empty buffer
  // as that end.
  if (buf.empty()) return size_t{0};
  la_ssize_t n = archive_read_data(s.a, buf.data(), buf.size());
  if (n < 0) return Unexpected(s.Failure("read"));
  return static_cast<size_t>(n);
}

}  // namespace platform::tar
