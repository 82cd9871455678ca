/*
 * Decides from a strategy and a level whether to create on shared storage: never, from level 5
 * upwards, or always.
 */
#include "varnel/objstorage/remote/remote.h"

namespace varnel::objstorage::remote {

bool ShouldCreateShared(CreateOnSharedStrategy strategy, int level) {
  switch (strategy) {
    case CreateOnSharedStrategy::kNone:
      return false;
    case CreateOnSharedStrategy::kLower:
      return level >= 5;
    case CreateOnSharedStrategy::kAll:
      return true;
  }
  // Reached only by a value that matches none of the cases.
  platform::ThrowPanic("unexpected CreateOnSharedStrategy value");
}

}  // namespace varnel::objstorage::remote
