/*
 * Puts the in-memory store and the directory-backed store through one sequence of create, list,
 * read and delete calls, so both must give the same answers. A second test gives the local store
 * awkward names and checks that each object can be read back and that nothing appears beside its
 * directory.
 */
#include <gtest/gtest.h>

#include "platform/testutil/testutil.h"
#include "varnel/objstorage/remote/mem_storage.h"
#include "varnel/vfs/vfstest/mem_fs.h"

namespace varnel::objstorage::remote {
namespace {

namespace errors = platform::errors;

struct Store {
  std::string name;
  std::shared_ptr<vfs::vfstest::MemFS> fs;  // for the local store
  std::shared_ptr<Storage> s;
};

std::vector<Store> Stores() {
  auto fs = vfs::vfstest::MemFS::New();
  EXPECT_OK(fs->MkdirAll("objs", 0700));
  return {{"in-memory", nullptr, NewInMem()}, {"local", fs, NewLocalFS(fs, "objs")}};
}

// An ASSERT failure here leaves only this helper; the calling test goes on.
void Put(Storage& s, const std::string& name, std::string_view data) {
  Result<std::unique_ptr<ObjectWriter>> w = s.CreateObject(name);
  ASSERT_OK(w);
  ASSERT_OK((*w)->Write(data));
  ASSERT_OK((*w)->Close());
}

// A failed ReadObject comes back as its message in angle brackets, so the caller's comparison
// shows the cause.
std::string Get(Storage& s, const std::string& name) {
  Result<ReadObjectResult> r = s.ReadObject(nullptr, name);
  if (!r) return "<" + r.error().Message() + ">";
  std::string out(size_t(r->size), '\0');
  EXPECT_OK(r->reader->ReadAt(nullptr, out, 0));
  EXPECT_OK(r->reader->Close());
  return out;
}

TEST(Storage, ObjectsListsAndNotExist) {
  for (Store& st : Stores()) {
    SCOPED_TRACE(st.name);
    Storage& s = *st.s;
    // Not visible before Close.
    Result<std::unique_ptr<ObjectWriter>> w = s.CreateObject("a/1.sst");
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write("hello "));
    EXPECT_TRUE(s.IsNotExistError(s.Size("a/1.sst").error()));
    ASSERT_OK((*w)->Write("world"));
    ASSERT_OK((*w)->Close());
    EXPECT_EQ(Get(s, "a/1.sst"), "hello world");
    EXPECT_EQ(*s.Size("a/1.sst"), 11);

    Put(s, "a/1.sst.ref.7.000040", "");
    Put(s, "a/1.sst.ref.8.000002", "");
    Put(s, "b", "x");
    EXPECT_EQ(*s.Size("a/1.sst.ref.7.000040"), 0);
    // Names come back without the prefix.
    EXPECT_EQ(*s.List("a/1.sst.ref.", ""), (std::vector<std::string>{"7.000040", "8.000002"}));
    // The delimiter folds the three names under a/ into one entry.
    EXPECT_EQ(*s.List("", "/"), (std::vector<std::string>{"a/", "b"}));

    // Ranges: exact, and past the end.
    Result<ReadObjectResult> r = s.ReadObject(nullptr, "a/1.sst");
    ASSERT_OK(r);
    char buf[5];
    ASSERT_OK(r->reader->ReadAt(nullptr, buf, 6));
    EXPECT_EQ(std::string(buf, 5), "world");
    // Seven of the eleven bytes are skipped, so four remain for a buffer of five; the read must
    // fail rather than come back short.
    EXPECT_TRUE(r->reader->ReadAt(nullptr, buf, 7));
    ASSERT_OK(r->reader->Close());

    ASSERT_OK(s.Delete("a/1.sst"));
    Error err = s.Delete("a/1.sst");
    EXPECT_TRUE(s.IsNotExistError(err)) << err.Message();
    EXPECT_TRUE(s.IsNotExistError(s.ReadObject(nullptr, "a/1.sst").error()));
    EXPECT_FALSE(s.IsNotExistError(errors::New("other")));
  }
}

TEST(Storage, LocalNamesStayInsideTheDirectory) {
  auto fs = vfs::vfstest::MemFS::New();
  ASSERT_OK(fs->MkdirAll("d/objs", 0700));
  std::shared_ptr<Storage> s = NewLocalFS(fs, "d/objs");
  for (const char* name : {"../escape", "..", ".", "/abs", "", ".hidden", "%41", "a%"}) {
    SCOPED_TRACE(name);
    Put(*s, name, name);
    EXPECT_EQ(Get(*s, name), name);
  }
  std::vector<std::string> outside = *fs->List("d");
  EXPECT_EQ(outside, std::vector<std::string>{"objs"});
  std::vector<std::string> all = *s->List("", "");
  // Each Get follows its own Put, so two names sharing one file would show only in this count.
  EXPECT_EQ(all.size(), 8u);
  EXPECT_EQ(all.front(), "");
}

}  // namespace
}  // namespace varnel::objstorage::remote
