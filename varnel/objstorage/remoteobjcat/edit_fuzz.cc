// Remote object catalog records: any bytes decode without harm or allocation beyond the record;
// a decoded edit encodes to bytes that decode to the same edit.
#include "fuzz/fuzz.h"
#include "varnel/objstorage/remoteobjcat/catalog.h"

using namespace varnel::objstorage;
using namespace varnel::objstorage::remoteobjcat;

std::vector<std::string> fuzz::Seeds() {
  VersionEdit e;
  RemoteObjectMetadata m;
  m.file_num = DiskFileNum{4};
  m.creator_id = CreatorID{2};
  m.creator_file_num = DiskFileNum{7};
  m.locator = "east";
  e.new_objects.push_back(m);
  m.file_type = FileType::kBlob;
  m.custom_object_name = "ext/b.blob";
  m.cleanup_method = SharedCleanupMethod::kNone;
  e.new_objects.push_back(m);
  e.deleted_objects.push_back(DiskFileNum{3});
  e.creator_id = CreatorID{9};
  std::string enc;
  (void)e.Encode(&enc);
  return {enc};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  VersionEdit e;
  if (e.Decode(fuzz::AsString(data, size))) return 0;
  std::string enc;
  FUZZ_CHECK(!e.Encode(&enc));
  VersionEdit again;
  FUZZ_CHECK(!again.Decode(enc));
  FUZZ_CHECK(again.new_objects == e.new_objects);
  FUZZ_CHECK(again.deleted_objects == e.deleted_objects);
  FUZZ_CHECK(again.creator_id == e.creator_id);
  return 0;
}
