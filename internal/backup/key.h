// Backup key files: the one X25519 key pair that backups and purge lists are encrypted to.
//
// A key file is an age identity file: four comment lines (when it was made, a warning, and the
// public key) and the identity. It is written once and never replaced, because every backup
// made with it needs it. Error texts never quote an identity line.
//
// Thread-safe; the functions keep no state.
#pragma once

#include <cstdint>
#include <string>

#include "platform/age/age.h"
#include "platform/errors/errors.h"
#include "varnel/vfs/vfs.h"

namespace korvane::backup {

using platform::Error;
using platform::Result;

// Writes a new key file at path (mode 0600) and returns its public key's text. Fails with
// "<path> exists already; ..." when anything is at path, also when it appears meanwhile.
// now_unix: the creation time written into the file, seconds since 1970 UTC.
Result<std::string> GenerateKey(varnel::vfs::FS& fs, const std::string& path, int64_t now_unix);
Result<std::string> GenerateKey(const std::string& path);

// Reads a key file (any age identity file holding exactly one X25519 identity).
Result<platform::age::X25519Identity> LoadKey(varnel::vfs::FS& fs, const std::string& path);
Result<platform::age::X25519Identity> LoadKey(const std::string& path);

}  // namespace korvane::backup
