// How many processors the process may use.
#pragma once

namespace platform::sync {

// The processors the calling process may run on (its affinity mask, which a container or a
// pinned service narrows), else the machine's; at least 1.
int ProcessorCount();

}  // namespace platform::sync
