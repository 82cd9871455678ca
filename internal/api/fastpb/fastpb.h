// The message codec of the wire protocol. ApplyRequest, ApplyManyRequest and
// BulkImportRequest are decoded by hand (bulk imports of 256 records or more on several
// threads); ApplyResponse without fields and ApplyManyResponse are encoded by hand. Any other
// message, and any input the hand-written path does not cover exactly (unknown or repeated
// singular message fields, strings that are not UTF-8, wire types it does not expect), goes
// through the standard Protocol Buffers runtime. Messages and bytes are exactly the standard
// runtime's: this is purely a speed path.
//
// Thread-safe: calls share no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace korvane::fastpb {

using platform::Error;

// Fills message from data (clearing it first); the standard decoder's failure when data is
// not a valid encoding. Nothing in message refers into data afterwards.
[[nodiscard]] Error Unmarshal(std::string_view data, google::protobuf::Message& message);

// Appends message's encoding to buf.
[[nodiscard]] Error AppendMarshal(std::string& buf, const google::protobuf::Message& message);

// Threads that decode a bulk import of this many records: one below 256 records, else about
// 128 records each and never more than the processors.
size_t BulkWorkers(size_t records, int processors);

}  // namespace korvane::fastpb
