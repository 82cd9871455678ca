// The data directory's permanent identity: 32 lower-case hexadecimal digits (16 random bytes)
// and a line feed in "INSTANCE_ID", made on the first start and only read after it.
//
// A damaged file stops the start instead of being replaced: clients, metrics and backups know
// the server by this identity, and a silent new one would make it another server.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace korvane::instance {

// The identity of dir, creating dir (0700, with its parents) and the file (0600) when missing.
// An existing identity is returned as read, trimmed, in the case it was written in.
platform::Result<std::string> LoadOrCreate(const std::string& dir);

// A new identity from the secure random source; an error when the source cannot be read.
platform::Result<std::string> NewID();

}  // namespace korvane::instance
