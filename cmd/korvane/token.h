// The `token` subcommand (list, create and revoke access tokens through the admin service) and
// `reset-admin-token`, which adds an admin token directly to the store of a stopped server.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/v1/admin.pb.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"

namespace korvane::cmd {

// "admin", "server", "read_only"/"readonly", "api", "proxy"; case-insensitive, "-" as "_".
std::optional<v1::Role> ParseRole(std::string_view text);
// The enumeration name without "ROLE_", lower case; "unspecified" for 0, digits when unknown.
std::string RoleName(v1::Role role);

// <namespace>.<collection>:<access>[:<field>,...], "*" alone for every namespace and collection.
platform::Result<v1::Grant> ParseGrant(std::string_view text);
// The canonical text: ns.collection:access[:fields].
std::string FormatGrant(const v1::Grant& grant);

// A repeatable -grant flag collecting grants; a bad grant refuses the flag.
class GrantFlags final : public platform::flags::Value {
 public:
  explicit GrantFlags(std::vector<v1::Grant>* out) : out_(out) {}
  [[nodiscard]] platform::Error Set(std::string_view text) override;
  std::string String() const override { return ""; }

 private:
  std::vector<v1::Grant>* out_;
};

// The arguments after "token" / "reset-admin-token"; exit codes 0, 1, 2.
int RunToken(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunResetAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd
