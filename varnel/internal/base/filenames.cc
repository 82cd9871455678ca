/*
 * Turns file types and numbers into store file names and back, and explains a missing file by
 * listing its directory. ParseFilename tries the fixed names and prefixes first, then falls back
 * to the part before the first dot; numbers are read through ParseDiskFileNum. MustExist chains
 * the error helpers: AddDetailsToNotExistError classifies the directory's files and attaches the
 * counts, and VerboseMessage puts them into the fatal report.
 */
#include "varnel/internal/base/filenames.h"

#include <charconv>

namespace varnel::base {

std::string String(FileType t) {
  switch (t) {
    case FileType::kLog:
      return "log";
    case FileType::kLock:
      return "lock";
    case FileType::kTable:
      return "sstable";
    case FileType::kManifest:
      return "manifest";
    case FileType::kOptions:
      return "options";
    case FileType::kOldTemp:
      return "old-temp";
    case FileType::kTemp:
      return "temp";
    case FileType::kBlob:
      return "blob";
  }
  return "unknown";
}

std::string MakeFilename(FileType type, DiskFileNum num) {
  switch (type) {
    case FileType::kLog:
      // ThrowPanic does not return, so control cannot fall into the kLock case.
      platform::ThrowPanic("the varnel/wal pkg is responsible for constructing WAL filenames");
    case FileType::kLock:
      return "LOCK";
    case FileType::kTable:
      return String(num) + ".sst";
    case FileType::kManifest:
      return "MANIFEST-" + String(num);
    case FileType::kOptions:
      return "OPTIONS-" + String(num);
    case FileType::kOldTemp:
      return "CURRENT." + String(num) + ".dbtmp";
    case FileType::kTemp:
      return "temporary." + String(num) + ".dbtmp";
    case FileType::kBlob:
      return String(num) + ".blob";
  }
  platform::ThrowPanic("unreachable");
}

std::string MakeFilepath(const vfs::FS& fs, std::string_view dir, FileType type, DiskFileNum num) {
  std::string name = MakeFilename(type, num);
  return fs.PathJoin({dir, name});
}

std::optional<DiskFileNum> ParseDiskFileNum(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit and reports overflow through ec, so requiring p at the
  // end rejects "12x" and the ec test rejects 18446744073709551616.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return DiskFileNum{v};
}

namespace {

ParsedFilename Numbered(FileType type, std::string_view rest) {
  std::optional<DiskFileNum> n = ParseDiskFileNum(rest);
  // Failure gives the default result, kLog with number 0 and ok false, so type means nothing until
  // ok has been tested.
  if (!n) return {};
  return {type, *n, true};
}

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

// The part from the last "." after the last slash or backslash, or "".
std::string_view Extension(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

}  // namespace

ParsedFilename ParseFilename(const vfs::FS& fs, std::string_view path) {
  const std::string base = fs.PathBase(path);
  std::string_view name = base;
  if (name == "LOCK") return {FileType::kLock, DiskFileNum{0}, true};
  if (HasPrefix(name, "MANIFEST-")) return Numbered(FileType::kManifest, name.substr(9));
  if (HasPrefix(name, "OPTIONS-")) return Numbered(FileType::kOptions, name.substr(8));
  if (HasPrefix(name, "CURRENT.") && HasSuffix(name, ".dbtmp")) {
    std::string_view rest = name.substr(8);
    // One dot can serve both prefix and suffix: "CURRENT.dbtmp" passes both tests but leaves rest
    // as "dbtmp", five characters. Capping the cut at rest.size() keeps the subtraction from
    // wrapping, and the empty remainder then fails to parse.
    return Numbered(FileType::kOldTemp,
                    rest.substr(0, rest.size() - std::min<size_t>(rest.size(), 6)));
  }
  if (HasPrefix(name, "temporary.") && HasSuffix(name, ".dbtmp")) {
    std::string_view rest = name.substr(10);
    return Numbered(FileType::kTemp,
                    rest.substr(0, rest.size() - std::min<size_t>(rest.size(), 6)));
  }
  // Splits at the first dot, so "1.2.sst" has number 1 and extension "2.sst", which matches no
  // known type.
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::optional<DiskFileNum> n = ParseDiskFileNum(name.substr(0, dot));
  if (!n) return {};
  std::string_view ext = name.substr(dot + 1);
  if (ext == "sst") return {FileType::kTable, *n, true};
  if (ext == "blob") return {FileType::kBlob, *n, true};
  return {FileType::kLog, *n, false};
}

std::string VerboseMessage(const platform::Error& err) {
  std::string out = err.Message();
  if (const auto* d = platform::errors::FindDetail<DetailText>(err)) {
    out += "\n";
    out += d->text;
  }
  return out;
}

platform::Error AddDetailsToNotExistError(vfs::FS& fs, std::string_view filename,
                                          const platform::Error& err) {
  if (!err) return err;
  std::string detail;
  auto list = fs.List(fs.PathDir(filename));
  if (!list) {
    detail = "list err: " + VerboseMessage(list.error());
  } else {
    size_t all = 0, unknown = 0, tables = 0, logs = 0, manifests = 0;
    for (const std::string& f : *list) {
      all++;
      // Logs are counted by extension before parsing, since ParseFilename returns ok false for
      // them and they would land in unknown.
      if (Extension(f) == ".log") {
        logs++;
        continue;
      }
      ParsedFilename p = ParseFilename(fs, f);
      if (!p.ok) {
        unknown++;
        continue;
      }
      // Other recognised types, such as LOCK or a blob file, add to the total only, so the counts
      // need not sum to it.
      if (p.type == FileType::kTable) tables++;
      if (p.type == FileType::kManifest) manifests++;
    }
    // "%.*s" takes its length as an int, hence the cast; the view need not be null-terminated.
    detail = platform::errors::Format(
        "filename: %.*s; directory contains %zu files, %zu unknown, %zu tables, %zu logs, %zu "
        "manifests",
        static_cast<int>(filename.size()), filename.data(), all, unknown, tables, logs, manifests);
  }
  return platform::errors::WithDetail(err, std::make_shared<DetailText>(std::move(detail)));
}

void MustExist(vfs::FS& fs, std::string_view filename, Fataler* fataler,
               const platform::Error& err) {
  // Success and errors of other kinds return quietly, so the caller must still check err.
  if (!err || !platform::errors::IsNotExist(err)) return;
  platform::Error e = AddDetailsToNotExistError(fs, filename, err);
  fataler->Fatalf("%s", VerboseMessage(e).c_str());
}

}  // namespace varnel::base
