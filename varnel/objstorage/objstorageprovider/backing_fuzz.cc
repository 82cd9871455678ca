// Remote object backings: any bytes decode without harm; a decoded backing encodes again to
// bytes that decode to the same object.
#include "fuzz/fuzz.h"
#include "varnel/objstorage/objstorageprovider/remote_backing.h"

namespace {

using namespace varnel::objstorage;
using namespace varnel::objstorage::objstorageprovider;

}  // namespace

// One shared and one external backing give the fuzzer well-formed input to mutate, next to a short
// raw string. The external object is set to kNone because the target below demands that method of
// external objects.
std::vector<std::string> fuzz::Seeds() {
  ObjectMetadata shared;
  shared.disk_file_num = DiskFileNum{40};
  shared.remote.creator_id = CreatorID{5};
  shared.remote.creator_file_num = DiskFileNum{12};
  shared.remote.locator = "east";
  ObjectMetadata external;
  external.remote.custom_object_name = "ext/a.sst";
  external.remote.cleanup_method = SharedCleanupMethod::kNone;
  return {EncodeRemoteObjectBacking(shared, CreatorID{7}),
          EncodeRemoteObjectBacking(external, CreatorID{0}), std::string("\x20\x03xyz", 5)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Result<DecodedBacking> d =
      DecodeRemoteObjectBacking(FileType::kTable, DiskFileNum{1}, fuzz::AsString(data, size));
  // Refusing the input is a valid outcome; the checks apply to what decodes.
  if (!d) return 0;
  const ObjectMetadata& m = d->meta;
  FUZZ_CHECK(m.remote.cleanup_method == SharedCleanupMethod::kNone || !m.IsExternal());
  ObjectMetadata origin = m;
  // The decoded metadata has the number 1 given above. The number from the reference is put back
  // first, so that the object is encoded as its original store knew it.
  origin.disk_file_num = d->ref_to_check.file_num;
  platform::Result<DecodedBacking> again =
      DecodeRemoteObjectBacking(FileType::kTable, DiskFileNum{1},
                                EncodeRemoteObjectBacking(origin, d->ref_to_check.creator_id));
  FUZZ_CHECK(again.has_value());
  // The fields are compared one by one; disk_file_num is left out, as both decodes are given 1.
  FUZZ_CHECK(again->meta.remote.creator_id == m.remote.creator_id);
  FUZZ_CHECK(again->meta.remote.creator_file_num == m.remote.creator_file_num);
  FUZZ_CHECK(again->meta.remote.cleanup_method == m.remote.cleanup_method);
  FUZZ_CHECK(again->meta.remote.locator == m.remote.locator);
  FUZZ_CHECK(again->meta.remote.custom_object_name == m.remote.custom_object_name);
  return 0;
}
