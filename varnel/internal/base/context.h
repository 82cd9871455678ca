// The request context an engine operation runs under (tracing, cancellation). Engine
// interfaces take it as a pointer; nullptr is the background context.
#pragma once

namespace platform::sync {
class Context;
}  // namespace platform::sync

namespace varnel::base {
using Context = ::platform::sync::Context;
}  // namespace varnel::base
