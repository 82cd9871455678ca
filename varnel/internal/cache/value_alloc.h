// The memory of cached blocks. Sizes from 1 KiB to 128 KiB come from slabs, each cut into
// slots of one size class (32 classes per doubling, so a slot is at most about 3% larger than
// asked, plus a word that names its slab). Filling a cache from the heap touches a fresh 4 KiB
// page for nearly every block admitted, and under virtualisation each first touch costs many
// times the block's read. A class's first slab is 64 KiB, faulted in by one call; each further
// one doubles, up to 2 MiB mappings advised into huge pages, which fault once per 2 MiB. Other
// sizes come from the heap, and so does everything under AddressSanitizer, so that a use after
// free still reports.
//
// A slab whose slots are all free is unmapped, except the largest such one per class, kept for
// the next fill. Partly used slabs stay mapped: a cache that evicts refills them, since
// allocations take slots from partly used slabs first.
//
// Thread-safety: safe for concurrent use; each class has its own mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::cache::valuealloc {

// n bytes, 8-byte aligned, contents unspecified. Throws std::bad_alloc when out of memory.
void* Alloc(size_t n);
// REQUIRES: p came from Alloc(n) and was not freed since.
void Free(void* p, size_t n);

// Whether sizes in the classes come from slabs in this build.
bool SlabsEnabled();
// Bytes mapped for slabs now, in every class (tests).
uint64_t SlabBytesForTest();

}  // namespace varnel::cache::valuealloc
