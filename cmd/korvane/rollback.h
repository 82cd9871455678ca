// The `rollback` subcommand: puts records back to a past time through the history service's
// rollback stream, a dry run unless -apply is given; and the reading of the times it accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/v1/history.pb.h"
#include "platform/errors/errors.h"

namespace korvane::cmd {

// A point in time and the zone it was given in.
struct When {
  int64_t ms = 0;  // Unix milliseconds
  // The fixed offset east of UTC, in seconds, of a time given with its zone; nullopt for the
  // local zone.
  std::optional<int> offset_s;
};

// Reads a rollback time, with now_ms as the present and the process's local zone (TZ):
// an RFC 3339 time with its zone; "2026-10-24 14:00" in the local zone, also with seconds and
// a zone after a blank as the tools print times ("2026-10-24 14:00:05", "... UTC", "... +0200",
// or the local zone's abbreviation, which picks its standard or summer offset); "14:30" today; how
// long ago as "3d" or "1.5d" (one decimal number of days); or a positive duration such as
// "90m" or "1h30m" (units ns, us, ms, s, m, h). Errors: "%s today is in the future; give the
// date too, like \"%s %s\""; "cannot read the time %q: use ...".
platform::Result<When> ParseWhen(std::string_view text, int64_t now_ms);

// "2006-01-02 15:04:05 MST": the time in the zone it was given in, with the zone's abbreviation
// (a fixed zone without a name shows as its offset, "+0200"; UTC as "UTC").
std::string FormatWhen(const When& w);

// One record line of a rollback's report.
std::string DescribeRollback(const v1::RecordRollback& r);

// The arguments after "rollback"; exit codes 0, 1, 2.
int RunRollback(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd
