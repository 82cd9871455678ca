// Corruption found by reads: one data_corruption event per fault, and an error that carries
// its record back to the reader.
#include "platform/errors/errors.h"
#include "varnel/db_impl.h"
#include "varnel/internal/base/filenames.h"

namespace varnel {

namespace errors = platform::errors;

Error DBImpl::ReportCorruption(const CorruptObject& obj, const Error& err) {
  if (obj.table != nullptr) {
    return ReportFileCorruption(base::FileType::kTable, obj.table->table_backing->disk_file_num,
                                obj.table->UserKeyBounds(), err);
  }
  if (obj.blob_file_num != base::DiskFileNum(0)) {
    return ReportFileCorruption(base::FileType::kBlob, obj.blob_file_num, base::UserKeyBounds{},
                                err);
  }
  // Nothing to name: no event, but the reader still sees the corruption it met.
  if (!err) return errors::New("unknown metadata type: <nil>");
  return errors::WrapWithMessage(err, "unknown metadata type: <nil>");
}

Error DBImpl::ReportFileCorruption(base::FileType type, base::DiskFileNum num,
                                   const base::UserKeyBounds& bounds, const Error& err) {
  if (errors::FindDetail<CorruptionDetail>(err) != nullptr) return err;
  objstorage::ObjectMetadata meta;
  if (Result<objstorage::ObjectMetadata> m = obj_provider->Lookup(type, num); m) {
    meta = std::move(*m);
  } else {
    meta.disk_file_num = num;
    meta.file_type = type;
  }
  const std::string path = obj_provider->Path(meta);
  Error wrapped =
      err ? errors::WithDetail(err, std::make_shared<base::DetailText>("path: " + path)) : Error();
  DataCorruptionInfo info;
  info.path = path;
  info.is_remote = meta.IsRemote();
  info.locator = meta.remote.locator;
  info.SetBounds(bounds);
  info.details = wrapped;
  opts.event_listener->data_corruption(info);

  Error carrier = errors::New(kCorruptionDetailCarrier);
  auto detail = std::make_shared<CorruptionDetail>(std::move(info));
  if (!wrapped) return errors::WithDetail(carrier, detail);
  // The reader's error stays the cause (its marks and sentinels are seen), the carrier joins
  // it as a second line and as a detail that FindDetail reaches.
  Error joined = errors::WrapWithMessage(
      wrapped, wrapped.Message() + "\n" + std::string(kCorruptionDetailCarrier));
  return errors::WithSecondary(errors::WithDetail(joined, detail), carrier);
}

ReportCorruptionFn DBImpl::CorruptionReporter() {
  return [this](const CorruptObject& obj, const Error& err) { return ReportCorruption(obj, err); };
}

}  // namespace varnel
