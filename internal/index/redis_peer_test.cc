// The skip list beside Redis 7's sorted sets, which order equal scores by member bytes as the
// index orders equal values by key: the same 10,000 pairs, many values repeated, are compared
// page by page in both orders, and ranks where values are distinct.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "internal/index/skiplist.h"
#include "platform/testutil/testutil.h"

namespace korvane::index {
namespace {

class RedisPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v redis-server > /dev/null && command -v redis-cli > /dev/null") !=
        0) {
      GTEST_SKIP() << "redis-server is not installed";
    }
    // On a socket of its own directory: no port to share with anything else.
    socket_ = dir_.Join("redis.sock");
    pid_ = fork();
    if (pid_ == 0) {
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(),
             "--save", "", "--appendonly", "no", "--dir", dir_.path().c_str(), "--logfile",
             dir_.Join("redis.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The child process answers once it is listening; the tries are bounded.
    for (int i = 0; i < 200 && Cli("PING\n") != "PONG\n"; i++) usleep(20000);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Runs the commands through redis-cli and returns its raw output.
  std::string Cli(const std::string& commands) {
    std::string in = dir_.Join("cmds"), out = dir_.Join("out");
    {
      std::ofstream f(in);
      f << commands;
    }
    std::string cmd = "redis-cli -s '" + socket_ + "' < '" + in + "' > '" + out + "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return "";
    std::stringstream ss;
    ss << std::ifstream(out).rdbuf();
    return ss.str();
  }

  platform::testutil::TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(RedisPeerTest, PagesAndRanksAgreeWithSortedSets) {
  ASSERT_EQ(Cli("PING\n"), "PONG\n");
  std::mt19937_64 rng(7);
  SkipList list(1, 2);
  std::map<int64_t, int> counts;
  std::set<std::string> members;
  std::vector<std::pair<int64_t, std::string>> pairs;
  std::string load;
  for (int i = 0; i < 10000; i++) {
    int64_t v = static_cast<int64_t>(rng() % 3000) - 1500;  // many repeats, negatives too
    std::string key = "m" + std::to_string(rng() % 1000000);
    // A sorted set holds a member once, with its latest score.
    if (!members.insert(key).second) continue;
    pb::Value pv;
    pv.set_long_value(v);
    Result<bool> added = list.Insert(*Encode(pv), key);
    ASSERT_OK(added);
    if (!*added) continue;
    counts[v]++;
    pairs.emplace_back(v, key);
    load += "ZADD board " + std::to_string(v) + " " + key + "\n";
  }
  ASSERT_FALSE(Cli(load).empty());
  auto decode = [](uint64_t n) { return Decode(n, pb::FIELD_TYPE_LONG)->long_value(); };

  const int kPage = 97;  // pages end at every kind of position
  for (bool ascending : {true, false}) {
    std::string cmds;
    for (int off = 0; off < list.Len(); off += kPage) {
      cmds += std::string(ascending ? "ZRANGE" : "ZREVRANGE") + " board " + std::to_string(off) +
              " " + std::to_string(off + kPage - 1) + " WITHSCORES\n";
    }
    std::istringstream peer(Cli(cmds));
    for (int off = 0; off < list.Len(); off += kPage) {
      std::vector<Entry> page =
          ascending ? list.Ascending(off, kPage) : list.Descending(off, kPage);
      for (const Entry& e : page) {
        std::string member, score;
        ASSERT_TRUE(std::getline(peer, member) && std::getline(peer, score));
        ASSERT_EQ(e.key, member) << "offset " << off << (ascending ? " ascending" : " descending");
        ASSERT_EQ(decode(e.value), std::stoll(score)) << member;
      }
    }
  }

  // Ranks of members whose value no other member has: Redis's position is the count of
  // smaller (ascending) or greater (descending) values.
  std::string cmds;
  std::vector<std::pair<int64_t, std::string>> distinct;
  for (const auto& [v, key] : pairs) {
    if (counts[v] == 1 && distinct.size() < 500) {
      distinct.emplace_back(v, key);
      cmds += "ZRANK board " + key + "\nZREVRANK board " + key + "\n";
    }
  }
  ASSERT_FALSE(distinct.empty());
  std::istringstream peer(Cli(cmds));
  for (const auto& [v, key] : distinct) {
    pb::Value pv;
    pv.set_long_value(v);
    uint64_t n = *Encode(pv);
    std::string asc, desc;
    ASSERT_TRUE(std::getline(peer, asc) && std::getline(peer, desc));
    EXPECT_EQ(list.CountLess(n), std::stoi(asc)) << key;
    EXPECT_EQ(list.Len() - list.CountLessOrEqual(n), std::stoi(desc)) << key;
  }
}

}  // namespace
}  // namespace korvane::index
