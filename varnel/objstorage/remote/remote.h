// The operation sets of a remote object store. The engine holds no implementation: a store is an
// outside component that a configuration would supply (none does in this system).
//
// What the engine relies on when one is present: CreateStorage returns a usable store for a
// locator or an error; CreateObject returns a writer whose Close makes the whole object visible
// (an empty writer closed at once creates an empty marker object); ReadObject returns a reader and
// the object's exact size, and ReadAt fills the whole buffer or fails; Size gives an object's size
// or a not-exist error; List with an empty delimiter returns every name that begins with the
// prefix; Delete removes one object; IsNotExistError recognises the store's own not-exist errors.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "varnel/internal/base/context.h"

namespace varnel::objstorage::remote {

using platform::Error;
using platform::Result;

// Names one remote store; printed as is.
using Locator = std::string;

// One object of one remote store.
struct ObjectKey {
  Locator locator;
  std::string object_name;
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

// Where objects created with a preference for shared storage go: 0 nowhere, 1 only compaction
// outputs into levels 5 and 6, 2 every level.
enum class CreateOnSharedStrategy : int64_t {
  kNone = 0,
  kLower = 1,
  kAll = 2,
};
// Panics with "unexpected CreateOnSharedStrategy value" for any other value.
bool ShouldCreateShared(CreateOnSharedStrategy strategy, int level);

// Reads byte ranges of one remote object. Safe for concurrent ReadAt calls.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // Fills the whole buffer or fails.
  [[nodiscard]] virtual Error ReadAt(base::Context* ctx, std::span<char> p, int64_t offset) = 0;
};

// The writer of a new remote object; Close makes it visible.
class ObjectWriter {
 public:
  virtual ~ObjectWriter() = default;
  [[nodiscard]] virtual Error Write(std::string_view p) = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

struct ReadObjectResult {
  std::unique_ptr<ObjectReader> reader;
  int64_t size = 0;
};

// One remote store. Safe for concurrent use.
class Storage {
 public:
  virtual ~Storage() = default;
  [[nodiscard]] virtual Error Close() = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<ObjectWriter>> CreateObject(
      const std::string& object_name) = 0;
  [[nodiscard]] virtual Error Delete(const std::string& object_name) = 0;
  virtual bool IsNotExistError(const Error& err) const = 0;
  [[nodiscard]] virtual Result<std::vector<std::string>> List(const std::string& prefix,
                                                              const std::string& delimiter) = 0;
  [[nodiscard]] virtual Result<ReadObjectResult> ReadObject(base::Context* ctx,
                                                            const std::string& object_name) = 0;
  [[nodiscard]] virtual Result<int64_t> Size(const std::string& object_name) = 0;
};

// Opens the store that a locator names.
class StorageFactory {
 public:
  virtual ~StorageFactory() = default;
  [[nodiscard]] virtual Result<std::shared_ptr<Storage>> CreateStorage(const Locator& locator) = 0;
};

}  // namespace varnel::objstorage::remote
