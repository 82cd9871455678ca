// The `history` subcommand, which lists a record's changes through the history service, and the
// pieces the history, rollback and purge tools share: record references built with the
// server's collection kinds, values in plain text, and repeatable string flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvane/conn.h"
#include "korvane/v1/data.pb.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"

namespace korvane::cmd {

// How long the collection look-up and the history listing may take.
inline constexpr std::chrono::seconds kLookupCallLimit{10};

// The reference of ns.coll's record key, asking the server for the collection's kind: a player
// collection takes key as a player UUID, a global one as the id. Errors: the call's status
// message; "collection %s.%s does not exist"; "%s.%s is a player collection: -key must be a
// player UUID".
platform::Result<v1::RecordRef> MakeRecordRef(const Conn& conn, const std::string& ns,
                                              const std::string& coll, const std::string& key);

// A value as the tools print it: "-" for none, else its JSON-ready form in plain text
// (strings unquoted, lists "[a b]", objects "map[k:v ...]" in key order, doubles shortest
// with an exponent from 1e21 and below 1e-4), cut to 37 bytes and "..." past 40 bytes.
std::string ShowValue(const v1::Value* value);

// "2006-01-02 15:04:05" of a Unix millisecond time in UTC.
std::string UTCTime(int64_t ms);

// A repeatable string flag: each occurrence appends its value.
class StringsFlag final : public platform::flags::Value {
 public:
  explicit StringsFlag(std::vector<std::string>* out) : out_(out) {}
  [[nodiscard]] platform::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string TypeName() const override { return "string"; }

 private:
  std::vector<std::string>* out_;
};

// The arguments after "history"; exit codes 0, 1, 2.
int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd
