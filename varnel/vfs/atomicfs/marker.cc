/*
 * Stores a small value durably in the name of an empty file, marker.NAME.ITERATION.VALUE, where
 * the highest iteration is the current one. Locating a marker parses a directory listing, picks
 * the winner and remembers the losers as obsolete. Move then creates a file with the next
 * iteration, syncs the directory and removes the old file, so a crash in between leaves at least
 * one usable marker. Files that could not be removed stay on a list that RemoveObsolete works
 * through later.
 */
#include "varnel/vfs/atomicfs/marker.h"

#include <charconv>

#include "platform/text/text.h"

namespace varnel::atomicfs {

namespace errors = platform::errors;

namespace {

constexpr std::string_view kPrefix = "marker.";

// The views point into the string that was parsed, which must outlive them.
struct ParsedName {
  std::string_view name;
  uint64_t iter = 0;
  std::string_view value;
};

Error InvalidName(std::string_view quoted) {
  return errors::Newf("invalid marker filename: %s", platform::text::Quote(quoted).c_str());
}

// Splits at the first two dots after the prefix, so a value may contain dots but a name may not.
// From marker.manifest.000005.MANIFEST-000007 come manifest, 5 and MANIFEST-000007. An iteration
// that is empty, overflows or has trailing characters is refused.
Result<ParsedName> ParseMarkerFilename(std::string_view s) {
  if (!s.starts_with(kPrefix)) return platform::Unexpected(InvalidName(s));
  s.remove_prefix(kPrefix.size());
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return platform::Unexpected(InvalidName(s));
  ParsedName p;
  p.name = s.substr(0, dot);
  s.remove_prefix(dot + 1);
  dot = s.find('.');
  if (dot == std::string_view::npos) return platform::Unexpected(InvalidName(s));
  std::string_view iter = s.substr(0, dot);
  auto [end, ec] = std::from_chars(iter.data(), iter.data() + iter.size(), p.iter);
  if (iter.empty() || ec != std::errc() || end != iter.data() + iter.size()) {
    return platform::Unexpected(InvalidName(s));
  }
  p.value = s.substr(dot + 1);
  return p;
}

}  // namespace

Result<LocatedMarker> LocateMarker(std::shared_ptr<vfs::FS> fs, const std::string& dir,
                                   const std::string& name) {
  auto listing = fs->List(dir);
  if (!listing) return platform::Unexpected(listing.error());
  return LocateMarkerInListing(std::move(fs), dir, name, *listing);
}

Result<LocatedMarker> LocateMarkerInListing(std::shared_ptr<vfs::FS> fs, const std::string& dir,
                                            const std::string& name,
                                            const std::vector<std::string>& listing) {
  std::unique_ptr<Marker> m(new Marker(fs, dir, name));
  std::string value;
  for (const std::string& entry : listing) {
    if (!std::string_view(entry).starts_with(kPrefix)) continue;
    auto p = ParseMarkerFilename(entry);
    // Parsing comes before the name check, so a malformed entry of another marker fails the call
    // too.
    if (!p) return platform::Unexpected(p.error());
    if (p->name != name) continue;
    if (m->filename_.empty()) {
      m->filename_ = entry;
      m->iter_ = p->iter;
      value = p->value;
    } else if (p->iter > m->iter_) {
      m->obsolete_files_.push_back(m->filename_);
      m->filename_ = entry;
      m->iter_ = p->iter;
      value = p->value;
    } else {
      m->obsolete_files_.push_back(entry);
    }
  }
  auto d = fs->OpenDir(dir);
  if (!d) return platform::Unexpected(d.error());
  // Kept open for the syncs in Move. If no entry matched, the marker still works, with an empty
  // filename_ and value.
  m->dir_fd_ = std::move(*d);
  return LocatedMarker{std::move(m), std::move(value)};
}

Marker::~Marker() = default;

// Uses iteration 1 and leaves syncing the directory to the caller.
Error CreateFirstMarkerUnsynced(vfs::FS& fs, const std::string& dir, const std::string& name,
                                const std::string& value) {
  const std::string filename =
      errors::Format("marker.%s.%06llu.%s", name.c_str(), 1ULL, value.c_str());
  auto f = fs.Create(fs.PathJoin({dir, filename}), std::string(vfs::kWriteCategoryUnspecified));
  if (!f) return f.error();
  return (*f)->Close();
}

Error Marker::Move(const std::string& value) {
  // Counted even if a later step fails, so that names never repeat.
  iter_++;
  // What the marker names was usually just created in this directory: its entry must be
  // durable before the marker's, or a crash could keep a marker naming a missing file.
  if (Error err = dir_fd_->Sync(); err) return err;
  std::string filename = errors::Format("marker.%s.%06llu.%s", name_.c_str(),
                                        static_cast<unsigned long long>(iter_), value.c_str());
  auto f =
      fs_->Create(fs_->PathJoin({dir_, filename}), std::string(vfs::kWriteCategoryUnspecified));
  if (!f) return f.error();
  std::string old = std::move(filename_);
  // The new file exists from here on, so it becomes current even if closing it fails.
  filename_ = filename;
  if (Error err = (*f)->Close(); err) {
    if (!old.empty()) obsolete_files_.push_back(old);
    return err;
  }
  // The new marker must be durable before the old one goes: otherwise a crash in between
  // could leave the directory with no durable marker at all.
  if (Error err = dir_fd_->Sync(); err) {
    platform::Panicf("%s", errors::Wrap(err, "syncing marker directory").Message().c_str());
  }
  if (!old.empty()) {
    Error err = fs_->Remove(fs_->PathJoin({dir_, old}));
    // A leftover old marker is harmless to readers because its iteration is lower, so the move
    // still succeeds.
    if (err && !errors::IsNotExist(err)) obsolete_files_.push_back(old);
  }
  return {};
}

Error Marker::RemoveObsolete() {
  size_t i = 0;
  for (; i < obsolete_files_.size(); i++) {
    Error err = fs_->Remove(fs_->PathJoin({dir_, obsolete_files_[i]}));
    if (err && !errors::IsNotExist(err)) {
      // Drops the entries already dealt with and keeps the failing one first, so a later call
      // resumes there. A missing file counts as removed.
      obsolete_files_.erase(obsolete_files_.begin(), obsolete_files_.begin() + i);
      return err;
    }
  }
  obsolete_files_.clear();
  return {};
}

// A second call does nothing. Move must not follow, as it needs the directory handle.
Error Marker::Close() {
  if (!dir_fd_) return {};
  Error err = dir_fd_->Close();
  dir_fd_.reset();
  return err;
}

}  // namespace varnel::atomicfs
