// Sharing of equal strings made from bytes (property names and values of tables). Sharing is
// best effort: each thread keeps a bounded cache that it may drop at any time, and a result is
// always equal to its input whether shared or not. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace varnel::intern {

using String = std::shared_ptr<const std::string>;

// A string equal to b, shared with earlier calls (on this thread) that passed equal bytes.
// Never shares memory with b.
String Bytes(std::string_view b);

}  // namespace varnel::intern
