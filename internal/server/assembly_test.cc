#include "internal/server/assembly.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/testutil/testutil.h"

namespace korvane::server {
namespace {

AssemblyOptions At(const std::string& dir) {
  AssemblyOptions o;
  o.dir = dir;
  o.cfg.data_dir = dir;
  o.instance_id = "assembly-test";
  o.version = "0.0.0";
  return o;
}

TEST(AssemblyTest, HealthAnswersForEveryServedService) {
  platform::testutil::TempDir tmp;
  auto a = Assemble(At(tmp.path()));
  ASSERT_OK(a);
  std::set<std::string> served;
  for (const rpc::Method& m : (*a)->wire->methods().methods()) {
    served.insert(m.full_name.substr(1, m.full_name.rfind('/') - 1));
  }
  EXPECT_EQ(served,
            (std::set<std::string>{"korvane.v1.ServerService", "korvane.v1.MessageService",
                                   "korvane.v1.DataService", "korvane.v1.LeaseService",
                                   "korvane.v1.AdminService", "korvane.v1.HistoryService"}));
  rpc::CallContext call;
  auto list = (*a)->health_service->List(call, {});
  ASSERT_TRUE(list.has_value());
  std::set<std::string> listed;
  for (const auto& [name, status] : list->statuses()) {
    if (!name.empty()) listed.insert(name);
  }
  EXPECT_EQ(listed, served);
  EXPECT_EQ((*a)->backups, nullptr);  // no backups.dir
  ASSERT_OK((*a)->Close());
}

// Close releases the store, so that the same directory assembles again at once, with what the
// first assembly wrote; a second Close is a no-op.
TEST(AssemblyTest, CloseReleasesTheStore) {
  platform::testutil::TempDir tmp;
  {
    auto a = Assemble(At(tmp.path()));
    ASSERT_OK(a);
    auto made = (*a)->tokens->Create("admin", v1::ROLE_ADMIN);
    ASSERT_OK(made);
    ASSERT_OK((*a)->Close());
    ASSERT_OK((*a)->Close());
  }
  auto again = Assemble(At(tmp.path()));
  ASSERT_OK(again);
  EXPECT_FALSE((*again)->tokens->Empty());
  // While it is open the store is locked: a second assembly over it is refused.
  auto second = Assemble(At(tmp.path()));
  EXPECT_FALSE(second.has_value());
}

}  // namespace
}  // namespace korvane::server
