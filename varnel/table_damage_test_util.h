// Damage behind valid checksums, for tests of what readers make of tables whose blocks decode
// but disagree with each other.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace varnel::tabletest {

// Hands the contents of every block of the table file with this layout name ("data", "index",
// "range-del", ...) to damage, then seals each such block's checksum anew, so that the damage gets
// past the checksums to the decoders. Returns how many blocks were sealed.
int DamageAndReseal(std::string* table, std::string_view name,
                    const std::function<void(std::span<char>)>& damage);

}  // namespace varnel::tabletest
