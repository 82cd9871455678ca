// Markers: a short value recorded atomically in the name of an empty file,
// "marker.<name>.<iteration>.<value>" with the iteration as at least six digits. Moving the
// marker creates the file of the next iteration, makes it durable, then removes the old one;
// whoever opens the directory later takes the file with the highest iteration. The name
// holds no "."; the value may.
//
// Thread-safety: a Marker is used by one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varnel/vfs/vfs.h"

namespace varnel::atomicfs {

using platform::Error;
using platform::Result;

class Marker;

struct LocatedMarker {
  std::unique_ptr<Marker> marker;
  std::string value;  // empty when no marker file of that name exists
};

// Lists dir and locates the marker called name in it.
[[nodiscard]] Result<LocatedMarker> LocateMarker(std::shared_ptr<vfs::FS> fs,
                                                 const std::string& dir, const std::string& name);
// Locates the marker called name in a listing of dir already made. Any unparsable
// "marker."-prefixed entry fails, whatever marker is sought.
[[nodiscard]] Result<LocatedMarker> LocateMarkerInListing(std::shared_ptr<vfs::FS> fs,
                                                          const std::string& dir,
                                                          const std::string& name,
                                                          const std::vector<std::string>& listing);

// Creates the first marker called name in dir, pointing at value, without syncing dir: for a
// directory being filled that holds no marker yet, whose caller makes every entry durable with
// one directory sync once the directory is complete.
[[nodiscard]] Error CreateFirstMarkerUnsynced(vfs::FS& fs, const std::string& dir,
                                              const std::string& name, const std::string& value);

class Marker {
 public:
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;
  ~Marker();

  // Points the marker at value. A failing directory sync panics: after it, what is on disk
  // is unknown. After any failure the next Move still takes a new iteration.
  [[nodiscard]] Error Move(const std::string& value);
  // The iteration the next Move will use.
  uint64_t NextIter() const { return iter_ + 1; }
  // Removes the older marker files found or left behind; a missing one counts as removed.
  [[nodiscard]] Error RemoveObsolete();
  // Closes the directory handle.
  [[nodiscard]] Error Close();

  const std::string& filename() const { return filename_; }
  uint64_t iter() const { return iter_; }
  const std::vector<std::string>& obsolete_files() const { return obsolete_files_; }

 private:
  friend Result<LocatedMarker> LocateMarkerInListing(std::shared_ptr<vfs::FS>, const std::string&,
                                                     const std::string&,
                                                     const std::vector<std::string>&);
  Marker(std::shared_ptr<vfs::FS> fs, std::string dir, std::string name)
      : fs_(std::move(fs)), dir_(std::move(dir)), name_(std::move(name)) {}

  std::shared_ptr<vfs::FS> fs_;
  std::string dir_;
  std::unique_ptr<vfs::File> dir_fd_;  // kept open for syncs
  std::string name_;
  std::string filename_;  // the current marker file; empty when there is none yet
  uint64_t iter_ = 0;     // 0 when no marker file exists
  std::vector<std::string> obsolete_files_;
};

}  // namespace varnel::atomicfs
