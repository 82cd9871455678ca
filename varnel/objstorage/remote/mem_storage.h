// Two Storage implementations: objects kept in memory (for tests), and objects kept as files in
// one local directory (for anyone who configures one). Neither is configured by the server.
#pragma once

#include <memory>
#include <string>

#include "varnel/objstorage/remote/remote.h"
#include "varnel/vfs/vfs.h"

namespace varnel::objstorage::remote {

// A store in memory. An object becomes visible, whole, when its writer closes; readers keep the
// bytes they opened even if the object is deleted or replaced after.
std::shared_ptr<Storage> NewInMem();

// A store over the directory dir of fs, which must exist. Each object is one file, its name the
// object name with every byte outside [A-Za-z0-9_-] and every leading '.' written as "%XX", so an
// object name never reaches outside dir or names a directory. A writer writes a temporary file
// (names beginning with '.') and renames it into place on Close after a sync. Not-exist errors
// are those of fs.
std::shared_ptr<Storage> NewLocalFS(std::shared_ptr<vfs::FS> fs, std::string dir);

// A factory that hands out one store for every locator.
std::shared_ptr<StorageFactory> NewSingleStorageFactory(std::shared_ptr<Storage> storage);

}  // namespace varnel::objstorage::remote
