// The `purge` subcommand: erases a player's data through the admin service, once confirmed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace korvane::cmd {

// The arguments after "purge"; exit codes 0, 1, 2.
int RunPurge(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace korvane::cmd
