/*
 * Erases one player's stored data through a single admin call, and only after every check that can
 * be made locally has passed. RunPurge tests the flags, then the UUID, then the -yes confirmation;
 * a failure at any of these returns 2 before a connection is dialled. After that it dials, sends
 * PurgePlayer and prints the counts from the response, so the success line appears only when the
 * call returned OK.
 */
#include "cmd/korvane/purge.h"

#include <chrono>

#include "cmd/korvane/conn.h"
#include "internal/jsonvalue/jsonvalue.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "platform/flags/flags.h"

namespace korvane::cmd {

namespace {

constexpr std::chrono::seconds kPurgeCallLimit{300};

void PurgeUsage(std::ostream& err) {
  err << "usage:\n"
         "  korvane purge -player <uuid> -yes\n"
         "\n"
         "Permanently erases a player's data (for example for a GDPR erasure\n"
         "request): their records in every player collection, all of their history,\n"
         "and the change log entries with their data. This cannot be undone. The\n"
         "player must not be online.\n"
         "\n"
         "Backups made before keep the data until they are deleted; restoring one\n"
         "erases the player again automatically (see the documentation).\n"
         "Data your plugins keep about the player in global collections (a clan's\n"
         "member list, for example) is not touched.\n";
}

}  // namespace

int RunPurge(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet set("korvane purge", [&](std::string_view s) { err << s; });
  ConnFlags conn_flags = AddConnFlags(set);
  std::string* player = set.String("player", "", "player UUID");
  bool* yes = set.Bool("yes", false, "confirm: erase permanently");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  if (player->empty()) {
    PurgeUsage(err);
    return 2;
  }
  platform::Result<std::string> uuid = jsonvalue::ParseUUID(*player);
  if (!uuid) {
    err << "korvane: -player must be a UUID\n";
    return 2;
  }
  const std::string text = jsonvalue::FormatUUID(*uuid);
  // This check follows the UUID parsing so that the warning can show the id in its normal form,
  // letting the user compare it before confirming. A malformed id is therefore reported first,
  // even when -yes is missing too.
  if (!*yes) {
    err << "This permanently erases all data of player " << text
        << ". Run again with -yes to do it.\n";
    return 2;
  }
  std::optional<Conn> conn = Dial(conn_flags, err);
  if (!conn) return 1;
  auto stub = v1::AdminService::NewStub(conn->channel());
  v1::PurgePlayerRequest req;
  // The request carries the parsed value, 16 raw bytes, while text is only for messages.
  req.set_player(*uuid);
  v1::PurgePlayerResponse resp;
  {
    auto ctx = conn->Context(kPurgeCallLimit);
    grpc::Status st = stub->PurgePlayer(ctx.get(), req, &resp);
    if (!st.ok()) return Fail(err, *conn, st);
  }
  out << "Erased player " << text << ": " << resp.records() << " records, "
      << resp.history_entries() << " history entries, " << resp.changes()
      << " change log entries.\n";
  return 0;
}

}  // namespace korvane::cmd
