// The `backup` subcommand (keygen, now, list, verify, download) and `restore`, which rebuilds a
// data directory from a backup while the server is stopped.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::cmd {

// The arguments after "backup" / "restore"; exit codes 0, 1, 2.
int RunBackup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int RunRestore(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "0.0 KB" below 1 MiB, "%.1f MB" below 1 GiB, "%.1f GB" from there.
std::string SizeText(uint64_t bytes);

}  // namespace korvane::cmd
