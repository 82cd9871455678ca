/*
 * Implements the parts of the interface that are tied to no particular file system: the shared
 * not-supported error, the access-pattern options, and file copies. The copies go through the
 * virtual calls of FS and File, so wrappers see the bytes pass. Copy and the fallback of
 * LinkOrCopy both end in CopyAcrossFS.
 */
#include "varnel/vfs/vfs.h"

#include <fcntl.h>

#include <algorithm>
#include <span>
#include <vector>

namespace varnel::vfs {

namespace errors = platform::errors;

const Error& ErrUnsupported() {
  static const Error err = errors::New("varnel: not supported");
  return err;
}

Error FS::Mkdir(const std::string&, uint32_t) { return ErrUnsupported(); }

std::string DeviceID::String() const { return errors::Format("%u:%u", major, minor); }

namespace {

class AdviseOption final : public OpenOption {
 public:
  explicit AdviseOption(int advice) : advice_(advice) {}
  void Apply(File& file) const override {
    uintptr_t fd = file.Fd();
    if (fd == kInvalidFd) return;
    // Only a hint: a file system that refuses it reads just as correctly.
    (void)posix_fadvise(static_cast<int>(fd), 0, 0, advice_);
  }

 private:
  int advice_;
};

}  // namespace

const OpenOption& RandomReadsOption() {
  // Static because OpenOptions carries bare pointers, which must stay valid while a file is
  // opened.
  static const AdviseOption opt(POSIX_FADV_RANDOM);
  return opt;
}

const OpenOption& SequentialReadsOption() {
  static const AdviseOption opt(POSIX_FADV_SEQUENTIAL);
  return opt;
}

Error CopyAcrossFS(FS& src, const std::string& oldname, FS& dst, const std::string& newname,
                   int64_t limit) {
  auto in = src.Open(oldname, {&SequentialReadsOption()});
  if (!in) return in.error();
  auto out = dst.Create(newname, std::string(kWriteCategoryUnspecified));
  if (!out) {
    (void)(*in)->Close();
    return out.error();
  }
  Error err;
  std::vector<char> buf(1 << 20);
  int64_t left = limit;
  // A negative limit copies to the end of the file; a limit of 0 skips the loop and leaves an
  // empty, synced file. A limit of 1.5 MiB asks for 1 MiB, then 512 KiB.
  while (limit < 0 || left > 0) {
    const size_t want = limit < 0 ? buf.size() : size_t(std::min<int64_t>(left, buf.size()));
    IOResult r = (*in)->Read(std::span(buf.data(), want));
    // Bytes are written before the error is looked at, since one result can carry both.
    if (r.n > 0) {
      IOResult w = (*out)->Write(std::string_view(buf.data(), r.n));
      if (w.err) {
        err = w.err;
        break;
      }
      left -= int64_t(r.n);
    }
    if (r.err && !errors::Is(r.err, errors::EOF_())) {
      err = r.err;
      break;
    }
    // An empty read without an error also ends the copy, as repeating it might never finish.
    if (r.err || r.n == 0) {
      if (limit >= 0 && left > 0) {
        err = errors::Newf("varnel: %s ends at %lld bytes, below the %lld to copy", oldname.c_str(),
                           (long long)(limit - left), (long long)limit);
      }
      break;
    }
  }
  if (!err) err = (*out)->Sync();
  // The first failure of open, create, copy or sync decides; the closes only release.
  (void)(*out)->Close();
  (void)(*in)->Close();
  return err;
}

Error Copy(FS& fs, const std::string& oldname, const std::string& newname) {
  return CopyAcrossFS(fs, oldname, fs, newname);
}

Error LinkOrCopy(FS& fs, const std::string& oldname, const std::string& newname) {
  Error err = fs.Link(oldname, newname);
  if (!err) return err;
  // An existing target must not fall through to Copy, whose Create would replace it.
  if (errors::IsExist(err) || errors::IsNotExist(err) || errors::Is(err, errors::Permission())) {
    return err;
  }
  return Copy(fs, oldname, newname);
}

}  // namespace varnel::vfs
