// Numbers of the store's files. Distinct types so that a table number is never taken for a
// disk file number by accident; convert explicitly.
#pragma once

#include <cstdint>
#include <string>

namespace varnel::base {

// A file on disk: table, blob file, log, manifest, options file. Prints as "%06d".
enum class DiskFileNum : uint64_t {};
// A table. Prints as "%06d".
enum class TableNum : uint64_t {};
// The identity of a blob file. Prints as "B%06d".
enum class BlobFileID : uint64_t {};

std::string String(DiskFileNum n);
std::string String(TableNum n);
std::string String(BlobFileID id);

}  // namespace varnel::base
