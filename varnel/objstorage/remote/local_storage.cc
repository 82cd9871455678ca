/*
 * Keeps each object as one file in a single directory, under a file name made by escaping the
 * object name so that it can be turned back. A write goes to a temporary file, which takes the
 * final name by a rename when the writer closes without an error; a writer destroyed while still
 * open removes it instead. Listing reads the directory and unescapes the names, dropping those
 * that do not decode, which keeps temporary files out of the result. Readers and writers own their
 * open file and answer Closed once it is gone.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "platform/random/random.h"
#include "varnel/objstorage/remote/mem_storage.h"

namespace varnel::objstorage::remote {

namespace errors = platform::errors;

namespace {

bool Plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Dots are kept except in front, so that "x.sst" stays readable while ".", ".." and the
// temporary files (leading '.') never arise from an object name.
std::string EscapeName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    if (Plain(c) || (c == '.' && i > 0)) {
      out.push_back(c);
    } else {
      // '%' is itself escaped, as "%25", so a '%' in a file name can only begin an escape and the
      // mapping stays reversible. The casts below make the byte unsigned before the shift: 0xC3
      // gives the indexes 12 and 3, hence "%C3", where a negative char would index outside the
      // table.
      out.push_back('%');
      out.push_back(kHex[uint8_t(c) >> 4]);
      out.push_back(kHex[uint8_t(c) & 15]);
    }
  }
  if (out.empty())
    out.push_back('%');  // the empty name; "%" alone never comes from a non-empty one
  return out;
}

// Takes uppercase digits only, as EscapeName writes them; -1 makes the caller refuse a name such
// as "a%2f".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The object name of a file, or nothing for files that are not objects.
std::optional<std::string> UnescapeName(std::string_view file) {
  // Has to come before the loop, which would refuse a lone '%' as an escape cut short.
  if (file == "%") return std::string();
  if (file.empty() || file[0] == '.') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < file.size(); i++) {
    if (file[i] != '%') {
      out.push_back(file[i]);
      continue;
    }
    // Both digits must be present: in "a%4" the '%' is at 1, and 1 + 2 reaches the size 3, so the
    // name is refused.
    if (i + 2 >= file.size()) return std::nullopt;
    const int hi = HexValue(file[i + 1]), lo = HexValue(file[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi << 4 | lo));
    // Steps over the two digits; the loop's own increment steps over the '%'.
    i += 2;
  }
  return out;
}

class LocalReader final : public ObjectReader {
 public:
  explicit LocalReader(std::unique_ptr<vfs::File> f) : f_(std::move(f)) {}
  Error Close() override {
    if (!f_) return errors::Closed();
    Error err = f_->Close();
    f_.reset();
    return err;
  }
  Error ReadAt(base::Context*, std::span<char> p, int64_t offset) override {
    if (!f_) return errors::Closed();
    vfs::IOResult r = f_->ReadAt(p, offset);
    // An error that comes with a full count is dropped, because every byte asked for has arrived.
    // With fewer bytes, an end of file becomes UnexpectedEOF and other errors pass through.
    if (r.err && r.n < p.size()) {
      return errors::Is(r.err, errors::EOF_()) ? errors::UnexpectedEOF() : r.err;
    }
    return {};
  }

 private:
  std::unique_ptr<vfs::File> f_;
};

class LocalWriter final : public ObjectWriter {
 public:
  LocalWriter(std::shared_ptr<vfs::FS> fs, std::unique_ptr<vfs::File> f, std::string tmp,
              std::string final_path)
      : fs_(std::move(fs)), f_(std::move(f)), tmp_(std::move(tmp)), final_(std::move(final_path)) {}
  ~LocalWriter() override {
    // A file still open here means Close never ran, so the object is given up and the final name
    // stays untouched.
    if (f_) {
      (void)f_->Close();
      (void)fs_->Remove(tmp_);
    }
  }
  Error Write(std::string_view p) override {
    if (!f_) return errors::Closed();
    if (err_) return err_;
    vfs::IOResult r = f_->Write(p);
    // The first failure sticks: later writes return it without touching the file, and Close then
    // skips the sync and the rename.
    err_ = r.err;
    return err_;
  }
  Error Close() override {
    if (!f_) return errors::Closed();
    Error err = err_;
    // The sync precedes the rename, so that the final name does not come to stand for data that
    // failed to reach storage. The file is closed whatever happened before, and the earliest error
    // is the one returned.
    if (!err) err = f_->Sync();
    Error cerr = f_->Close();
    f_.reset();
    if (!err) err = cerr;
    if (!err) err = fs_->Rename(tmp_, final_);
    // Covers a failed rename as well as the earlier steps; the result of the removal is ignored in
    // favour of the first error.
    if (err) (void)fs_->Remove(tmp_);
    return err;
  }

 private:
  // Shared, so that a writer can still rename or remove its file after the store object is gone.
  std::shared_ptr<vfs::FS> fs_;
  std::unique_ptr<vfs::File> f_;
  std::string tmp_, final_;
  Error err_;
};

class LocalFS final : public Storage {
 public:
  LocalFS(std::shared_ptr<vfs::FS> fs, std::string dir)
      : fs_(std::move(fs)), dir_(std::move(dir)) {}

  Error Close() override { return {}; }

  Result<std::unique_ptr<ObjectWriter>> CreateObject(const std::string& name) override {
    const std::string tmp = fs_->PathJoin(
        {dir_, platform::errors::Format(".tmp-%016llx-%llu", (unsigned long long)tmp_tag_,
                                        (unsigned long long)next_tmp_++)});
    Result<std::unique_ptr<vfs::File>> f = fs_->Create(tmp, "unspecified");
    if (!f) return platform::Unexpected(f.error());
    // The final path is only computed here; an existing object of that name stays readable until
    // the writer closes.
    return std::unique_ptr<ObjectWriter>(new LocalWriter(fs_, std::move(*f), tmp, PathOf(name)));
  }

  Error Delete(const std::string& name) override { return fs_->Remove(PathOf(name)); }

  bool IsNotExistError(const Error& err) const override { return errors::IsNotExist(err); }

  Result<std::vector<std::string>> List(const std::string& prefix,
                                        const std::string& delimiter) override {
    Result<std::vector<std::string>> files = fs_->List(dir_);
    if (!files) return platform::Unexpected(files.error());
    std::vector<std::string> names;
    for (const std::string& f : *files) {
      std::optional<std::string> n = UnescapeName(f);
      if (!n || !n->starts_with(prefix)) continue;
      std::string rest = n->substr(prefix.size());
      if (size_t d = delimiter.empty() ? std::string::npos : rest.find(delimiter);
          d != std::string::npos) {
        // Keeps the delimiter: with prefix "a/" and delimiter "/", the name "a/b/c" leaves "b/c",
        // which is cut to "b/".
        rest.resize(d + delimiter.size());
      }
      names.push_back(std::move(rest));
    }
    // Sorting orders the names after unescaping and brings equal ones together, which unique
    // needs: "b/c" and "b/d" both became "b/" and must appear once.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  Result<ReadObjectResult> ReadObject(base::Context*, const std::string& name) override {
    Result<std::unique_ptr<vfs::File>> f = fs_->Open(PathOf(name), {&vfs::RandomReadsOption()});
    if (!f) return platform::Unexpected(f.error());
    Result<vfs::FileInfo> st = (*f)->Stat();
    if (!st) {
      (void)(*f)->Close();
      return platform::Unexpected(st.error());
    }
    ReadObjectResult r;
    r.size = st->Size();
    r.reader = std::make_unique<LocalReader>(std::move(*f));
    return r;
  }

  Result<int64_t> Size(const std::string& name) override {
    Result<vfs::FileInfo> st = fs_->Stat(PathOf(name));
    if (!st) return platform::Unexpected(st.error());
    return st->Size();
  }

 private:
  std::string PathOf(const std::string& name) const {
    return fs_->PathJoin({dir_, EscapeName(name)});
  }

  std::shared_ptr<vfs::FS> fs_;
  std::string dir_;
  // Temporary names differ between stores over one directory, and between its writers.
  const uint64_t tmp_tag_ = platform::random::Uint64();
  // Atomic, so that concurrent CreateObject calls draw different numbers without a lock.
  std::atomic<uint64_t> next_tmp_{0};
};

}  // namespace

std::shared_ptr<Storage> NewLocalFS(std::shared_ptr<vfs::FS> fs, std::string dir) {
  return std::make_shared<LocalFS>(std::move(fs), std::move(dir));
}

}  // namespace varnel::objstorage::remote
