// The block formats use the engine's varints and fixed-width integers under their own
// namespace.
#pragma once

#include "varnel/internal/base/varint.h"

namespace varnel::sstable::block {

using base::AppendUvarint;
using base::GetUvarint;
using base::GetUvarint32;
using base::kMaxVarintLen32;
using base::kMaxVarintLen64;
using base::LoadLE16;
using base::LoadLE32;
using base::LoadLE64;
using base::PutUvarint;
using base::StoreLE16;
using base::StoreLE32;
using base::StoreLE64;
using base::UvarintLen;

}  // namespace varnel::sstable::block
