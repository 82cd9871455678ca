// varnel behind db_bench's engine interface.
#include "bench/db_bench_engine.h"

namespace dbbench {

// The store cannot be opened yet: the engine joins when it can.
std::unique_ptr<Engine> NewVarnelEngine(const Settings&, const std::string&) { return nullptr; }

}  // namespace dbbench
