/*
 * Creates, lists and revokes access tokens through the admin service of a running server, and
 * makes a new admin token by opening the database directly. RunToken parses the flags, finds the
 * admin token, builds the connection and hands it to List, Create or Revoke, each of which makes
 * one call under a shared time limit and leaves a failed status to Fail. Roles and grants have a
 * parsing and a formatting function each, used for flags and for output. The exit code is 2 for
 * bad arguments or a missing admin token.
 */
#include "cmd/korvane/token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "cmd/korvane/conn.h"
#include "cmd/korvane/entry.h"
#include "internal/auth/token_store.h"
#include "internal/server/storage.h"
#include "korvane/v1/admin.grpc.pb.h"
#include "platform/defer/defer.h"
#include "platform/text/columns.h"
#include "platform/text/text.h"
#include "proto/korvane/v1/enum_name.h"

namespace korvane::cmd {

namespace errors = platform::errors;
using platform::Error;

namespace {

constexpr std::chrono::seconds kTokenCallLimit{10};

// Lower case with "-" read as "_", the form role and access names are compared in.
std::string Fold(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char may hold for bytes outside ASCII.
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Takes short and long spellings in either case, so "RW" and "Read-Write" both give
// ACCESS_READ_WRITE. Other text gives no value, and blanks are not trimmed.
std::optional<v1::Access> ParseAccess(std::string_view text) {
  std::string a = Fold(text);
  if (a == "r" || a == "read") return v1::ACCESS_READ;
  if (a == "w" || a == "write") return v1::ACCESS_WRITE;
  if (a == "rw" || a == "readwrite" || a == "read_write") return v1::ACCESS_READ_WRITE;
  return std::nullopt;
}

// Gives the spellings that ParseAccess reads back, or an empty string for a value outside the
// three.
std::string_view AccessName(v1::Access a) {
  switch (a) {
    case v1::ACCESS_READ:
      return "read";
    case v1::ACCESS_WRITE:
      return "write";
    case v1::ACCESS_READ_WRITE:
      return "read_write";
    default:
      return "";
  }
}

// Returns at least one part and keeps empty ones: "a::b" gives "a", "" and "b", and an empty
// string gives one empty part. The parts are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

// Local time as "2006-01-02 15:04:05".
std::string LocalTime(int64_t ms) {
  // Rounds down, where plain division rounds toward zero. For -1500 ms the quotient is -1 and the
  // remainder -500, so the result is -2 seconds; -1000 ms has no remainder and stays -1.
  time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Repeats by hand the roles, access names and defaults that the parsing code and the flags define,
// so a change there needs one here too.
void TokenUsage(std::ostream& err) {
  err << "usage:\n"
         "  korvane token create -name <name> -role <server|proxy|read_only|admin>\n"
         "  korvane token create -name <name> -role api -grant <grant> [-grant <grant>...] "
         "[-rate <n>]\n"
         "  add -secret-file <file> to create to write the secret to a new file instead of the "
         "screen\n"
         "  korvane token list\n"
         "  korvane token revoke -id <token id>\n"
         "\n"
         "Connection flags (all subcommands):\n"
         "  -addr host:port   server address (default 127.0.0.1:7420)\n"
         "  -tls              connect with TLS\n"
         "  -ca file          with TLS: the certificate of the private CA that signed the\n"
         "                    server's (implies -tls; default: the file KORVANE_CA names)\n"
         "\n"
         "API tokens (for websites, bots and stores) only get what their grants allow.\n"
         "A grant is <namespace>.<collection>:<access>[:<field>,<field>...]\n"
         "  access is read, write or read_write; * matches any namespace or collection\n"
         "  without fields, every field is allowed\n"
         "Examples:\n"
         "  -grant example.stats:read:name,kills     a public leaderboard\n"
         "  -grant shop.*:read_write                 everything in the shop namespace\n"
         "  -grant network.chat:read_write           a message channel (listen and send)\n"
         "-rate is requests per second per client address (0: 20 for api tokens, no limit for "
         "the others).\n"
         "\n"
         "The admin token is read from KORVANE_TOKEN, or from the file KORVANE_TOKEN_FILE names.\n";
}

// Makes the last column of the list. Grants are shown for API tokens alone, joined by spaces, and
// an API token without grants gives an empty cell; other roles show "all".
std::string Access(const v1::Token& t) {
  if (t.role() != v1::ROLE_API) return "all";
  std::string out;
  for (const auto& g : t.grants()) {
    if (!out.empty()) out += ' ';
    out += FormatGrant(g);
  }
  return out;
}

int List(const Conn& conn, std::ostream& out, std::ostream& err) {
  auto stub = v1::AdminService::NewStub(conn.channel());
  auto ctx = conn.Context(kTokenCallLimit);
  v1::ListTokensResponse resp;
  grpc::Status st = stub->ListTokens(ctx.get(), v1::ListTokensRequest(), &resp);
  if (!st.ok()) return Fail(err, conn, st);
  // Cells are separated by tabs and rows by newlines; AlignColumns turns that into padded columns,
  // so the widths need no computing here.
  std::string table = "ID\tNAME\tROLE\tCREATED\tLAST USED\tACCESS\n";
  for (const auto& t : resp.tokens()) {
    // A last_used_at of 0 is shown as "-", since formatting it would print a date around the start
    // of 1970.
    table += t.id() + "\t" + t.name() + "\t" + RoleName(t.role()) + "\t" +
             LocalTime(t.created_at()) + "\t" +
             (t.last_used_at() == 0 ? std::string("-") : LocalTime(t.last_used_at())) + "\t" +
             Access(t) + "\n";
  }
  out << platform::text::AlignColumns(table);
  return 0;
}

// Writes all of data to fd.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take only part of the data, so each round drops what was written and sends the rest.
  // An interrupted call wrote nothing and is repeated. The path serves the error message only.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FromErrno(errno, "write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// What create takes from the command line. The grants are appended while the flags are parsed; the
// other fields are copied in afterwards. The rate stays 64 bits wide so that Create can check its
// range before narrowing it.
struct CreateFlags {
  std::string name, role, secret_file;
  std::vector<v1::Grant> grants;
  int64_t rate = 0;
};

// Checks the role and rate first, then opens the secret file, and only then calls the server. A
// path that cannot be opened thus fails before a token exists. Once the token is made, its secret
// goes either to the file or to out.
int Create(const Conn& conn, const CreateFlags& f, std::ostream& out, std::ostream& err) {
  std::optional<v1::Role> role = ParseRole(f.role);
  if (!role) {
    err << "korvane: unknown role " << platform::text::Quote(f.role) << "\n";
    return 2;
  }
  // Checked before the cast to 32 bits below, where 4294967296 would wrap to 0 and quietly ask for
  // the default limit.
  if (f.rate < 0 || f.rate > UINT32_MAX) {
    err << "korvane: -rate " << f.rate << " is out of range\n";
    return 2;
  }
  int fd = -1;
  if (!f.secret_file.empty()) {
    // O_EXCL: a secret never lands in a file someone else made or can already read.
    fd = ::open(f.secret_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      err << "korvane: " << errors::FromErrno(errno, "open", f.secret_file).Message() << "\n";
      return 1;
    }
  }
  auto stub = v1::AdminService::NewStub(conn.channel());
  auto ctx = conn.Context(kTokenCallLimit);
  v1::CreateTokenRequest req;
  req.set_name(f.name);
  req.set_role(*role);
  for (const auto& g : f.grants) *req.add_grants() = g;
  req.set_rate_limit(static_cast<uint32_t>(f.rate));
  v1::CreateTokenResponse resp;
  grpc::Status st = stub->CreateToken(ctx.get(), req, &resp);
  if (!st.ok()) {
    // The file was made by this very run, as O_EXCL guarantees, so it can be removed. Left in
    // place, it would make the next attempt with the same name fail.
    if (fd >= 0) {
      ::close(fd);
      ::unlink(f.secret_file.c_str());
    }
    return Fail(err, conn, st);
  }
  // From here on the output shows the token as the server returned it, not the flags.
  const v1::Token& t = resp.token();
  out << "Created token " << platform::text::Quote(t.name()) << " (id " << t.id() << ", role "
      << RoleName(t.role()) << ").\n";
  for (const auto& g : t.grants()) out << "  grant " << FormatGrant(g) << "\n";
  if (t.rate_limit() != 0) {
    out << "  rate limit: " << t.rate_limit() << " requests per second per client address\n";
  }
  if (fd >= 0) {
    Error e = WriteAll(fd, resp.secret() + "\n", f.secret_file);
    // close comes first in the condition, so it runs even after a failed write, and the earlier
    // error is kept. Its result matters because some file systems report a failed write only at
    // close.
    if (::close(fd) != 0 && !e) e = errors::FromErrno(errno, "close", f.secret_file);
    // The token already exists on the server, so this cannot be undone by failing; the id printed
    // above is what the user needs to revoke it.
    if (e) {
      err << "korvane: the token was made, but its secret could not be written; revoke it: "
          << e.Message() << "\n";
      return 1;
    }
    out << "Its secret is in " << f.secret_file << ", readable by its owner only.\n";
    return 0;
  }
  out << "This is the only time it is shown:\n\n  " << resp.secret() << "\n\n";
  return 0;
}

int Revoke(const Conn& conn, const std::string& id, std::ostream& out, std::ostream& err) {
  auto stub = v1::AdminService::NewStub(conn.channel());
  auto ctx = conn.Context(kTokenCallLimit);
  v1::RevokeTokenRequest req;
  req.set_id(id);
  v1::RevokeTokenResponse resp;
  grpc::Status st = stub->RevokeToken(ctx.get(), req, &resp);
  if (!st.ok()) return Fail(err, conn, st);
  // An unknown id is not a failed call: the status is OK and the response says that nothing
  // existed, so it gets its own message and exit code 1.
  if (!resp.existed()) {
    err << "korvane: no token with id " << platform::text::Quote(id) << "\n";
    return 1;
  }
  out << "Revoked token " << id << ".\n";
  return 0;
}

}  // namespace

// Folding first lets "Read-Only", "read_only" and "READONLY" name the same role. Unknown text
// gives no value, and so does "unspecified", although RoleName can print it.
std::optional<v1::Role> ParseRole(std::string_view text) {
  std::string r = Fold(text);
  if (r == "admin") return v1::ROLE_ADMIN;
  if (r == "server") return v1::ROLE_SERVER;
  if (r == "read_only" || r == "readonly") return v1::ROLE_READ_ONLY;
  if (r == "api") return v1::ROLE_API;
  if (r == "proxy") return v1::ROLE_PROXY;
  return std::nullopt;
}

std::string RoleName(v1::Role role) {
  if (role == v1::ROLE_UNSPECIFIED) return "unspecified";
  std::string name = v1::EnumName(role);
  if (name.rfind("ROLE_", 0) != 0) return name;  // a number the enumeration does not know
  // Drops the five characters of "ROLE_": ROLE_READ_ONLY becomes "read_only", a spelling ParseRole
  // accepts.
  name.erase(0, 5);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Splits at colons, then takes target, access and optional fields in turn.
// "example.stats:read:name,kills" gives namespace example, collection stats, read access and the
// fields name and kills. One part or more than three is an error, and each error quotes the whole
// grant, so the user can tell which of several flags is meant.
platform::Result<v1::Grant> ParseGrant(std::string_view text) {
  std::string quoted = platform::text::Quote(text);
  std::vector<std::string_view> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 3) {
    return platform::Unexpected(
        errors::Newf("grant %s: use <namespace>.<collection>:<read|write|read_write>[:<field>,...]",
                     quoted.c_str()));
  }
  v1::Grant g;
  // A lone "*" is short for any namespace and any collection; FormatGrant writes it back as "*.*".
  if (parts[0] == "*") {
    g.set_namespace_("*");
    g.set_collection("*");
  } else {
    // Splits at the first dot, so a collection name may contain dots itself: "a.b.c" is collection
    // "b.c" in namespace "a".
    size_t dot = parts[0].find('.');
    if (dot == std::string_view::npos) {
      return platform::Unexpected(errors::Newf("grant %s: %s must be <namespace>.<collection>",
                                               quoted.c_str(),
                                               platform::text::Quote(parts[0]).c_str()));
    }
    g.set_namespace_(std::string(parts[0].substr(0, dot)));
    g.set_collection(std::string(parts[0].substr(dot + 1)));
  }
  std::optional<v1::Access> access = ParseAccess(parts[1]);
  if (!access) {
    return platform::Unexpected(
        errors::Newf("grant %s: access must be read, write or read_write", quoted.c_str()));
  }
  g.set_access(*access);
  if (parts.size() == 3) {
    for (std::string_view f : Split(parts[2], ',')) {
      // Blanks around a field name and empty entries are dropped, so "name, ,kills" gives two
      // fields.
      f = platform::text::TrimSpace(f);
      if (!f.empty()) g.add_fields(std::string(f));
    }
  }
  return g;
}

// Writes a grant in the form ParseGrant reads, for instance "shop.*:read_write"; the second colon
// appears only when there are fields.
std::string FormatGrant(const v1::Grant& g) {
  std::string out =
      g.namespace_() + "." + g.collection() + ":" + std::string(AccessName(g.access()));
  if (g.fields_size() > 0) {
    out += ':';
    for (int i = 0; i < g.fields_size(); i++) {
      if (i > 0) out += ',';
      out += g.fields(i);
    }
  }
  return out;
}

// Runs once for each -grant flag and appends to the list given at construction, so repeated flags
// add up in order. Bad text returns the error and leaves the list unchanged.
Error GrantFlags::Set(std::string_view text) {
  auto g = ParseGrant(text);
  if (!g) return g.error();
  out_->push_back(std::move(*g));
  return Error();
}

int RunToken(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    TokenUsage(err);
    return 2;
  }
  const std::string& verb = args[0];
  // One flag set serves the three verbs: a flag that belongs to another verb is accepted and has
  // no effect.
  platform::flags::FlagSet set("korvane token " + verb, [&](std::string_view s) { err << s; });
  ConnFlags conn_flags = AddConnFlags(set);
  CreateFlags f;
  // The flag set returns pointers that hold the defaults until Parse fills them, so they are read
  // only after it.
  std::string* name = set.String("name", "", "token name (create)");
  std::string* role = set.String("role", "server", "server, proxy, read_only or admin (create)");
  std::string* id = set.String("id", "", "token id (revoke)");
  set.Var("grant", std::make_unique<GrantFlags>(&f.grants), "API token grant, repeatable (create)");
  int64_t* rate = set.Int("rate", 0, "requests per second per client address (create)");
  std::string* secret_file = set.String(
      "secret-file", "",
      "write the new token's secret to this file, readable by its owner only, instead of "
      "showing it (create)");
  // Skips the verb in args[0]; Parse sees only what follows it.
  if (set.Parse({args.begin() + 1, args.end()}) != platform::flags::ParseResult::kOK) return 2;

  std::optional<std::string> token = AdminToken(err);
  if (!token) return 2;
  std::optional<Conn> conn = NewConn(conn_flags, std::move(*token), err);
  if (!conn) return 1;
  if (verb == "list") return List(*conn, out, err);
  if (verb == "create") {
    f.name = *name;
    f.role = *role;
    f.rate = *rate;
    f.secret_file = *secret_file;
    return Create(*conn, f, out, err);
  }
  if (verb == "revoke") return Revoke(*conn, *id, out, err);
  // Reached by an unknown verb, and only after the flags, the admin token and the connection were
  // in order, so a problem with one of those is reported first.
  TokenUsage(err);
  return 2;
}

// Works on the database itself instead of through the server, so it needs no existing admin token,
// only the configuration file and access to the data directory.
int RunResetAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  platform::flags::FlagSet set("korvane reset-admin-token", [&](std::string_view s) { err << s; });
  std::string* config_path = set.String("config", "", "path to the server's configuration file");
  if (set.Parse(args) != platform::flags::ParseResult::kOK) return 2;
  auto cfg = LoadConfig(*config_path);
  if (!cfg) {
    err << "korvane: " << cfg.error().Message() << "\n";
    return 1;
  }
  std::error_code ec;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // directory and gets the same message.
  if (!std::filesystem::is_directory(cfg->data_dir, ec)) {
    err << "korvane: data directory " << cfg->data_dir << " does not exist\n";
    return 1;
  }
  auto db = server::OpenStorage(nullptr, *cfg);
  if (!db) {
    err << "korvane: cannot open the database (is the server still running?): "
        << db.error().Message() << "\n";
    return 1;
  }
  // Declared after db and before tokens, and locals are destroyed in reverse: the token store goes
  // first, then the database is closed, then it is freed. Early returns below follow the same
  // order.
  platform::Defer closer([d = db->get()] { (void)d->Close(); });
  auto tokens = auth::Store::Load(db->get());
  if (!tokens) {
    err << "korvane: " << tokens.error().Message() << "\n";
    return 1;
  }
  // Adds a token and revokes none, which is why the output ends with how to revoke the old ones.
  auto created = (*tokens)->Create("recovery-admin", v1::ROLE_ADMIN);
  if (!created) {
    err << "korvane: " << created.error().Message() << "\n";
    return 1;
  }
  out << "Created admin token " << platform::text::Quote(created->token.name()) << " (id "
      << created->token.id() << "). This is the only time it is shown:\n\n  " << created->text
      << "\n\n"
      << "Revoke tokens you no longer trust with: korvane token revoke -id <id>\n";
  return 0;
}

}  // namespace korvane::cmd
