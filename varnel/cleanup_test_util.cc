/*
 * Sets up a store directory on an in-memory file system and describes files in it as obsolete.
 * Tests write their table and blob files first and then call OpenProvider, which takes in what it
 * finds there.
 */
#include "varnel/cleanup_test_util.h"

#include "platform/testutil/testutil.h"

namespace varnel::cleanuptest {

StoreDir::StoreDir() { EXPECT_OK(fs->MkdirAll(dir, 0700)); }

void StoreDir::Write(const std::string& name, size_t size) {
  auto f = fs->Create(fs->PathJoin({dir, name}), "test");
  ASSERT_OK(f);
  ASSERT_OK((*f)->Write(std::string(size, 'x')).err);
  ASSERT_OK((*f)->Close());
}

bool StoreDir::Exists(const std::string& name) {
  return fs->Stat(fs->PathJoin({dir, name})).has_value();
}

void StoreDir::OpenProvider() {
  objstorage::objstorageprovider::Settings s;
  s.fs = fs;
  s.fs_dir_name = dir;
  auto p = objstorage::objstorageprovider::ObjectProvider::Open(std::move(s));
  ASSERT_OK(p);
  provider = std::move(*p);
}

// Only builds the description: nothing checks that the file exists, so tests can also name missing
// or mistyped ones.
ObsoleteFile StoreDir::Obsolete(base::FileType type, uint64_t num, std::string name,
                                uint64_t size) {
  ObsoleteFile f;
  f.file_type = type;
  f.fs = fs;
  f.path = fs->PathJoin({dir, name});
  f.file_num = base::DiskFileNum{num};
  f.file_size = size;
  f.is_local = true;
  return f;
}

}  // namespace varnel::cleanuptest
