#include "varnel/read_state.h"

#include "varnel/db_impl.h"

namespace varnel {

ReadState::ReadState(DBImpl* db, manifest::Version* current, FlushableList memtables)
    : db_(db), current_(current), memtables_(std::move(memtables)), pins_(db->file_cache) {
  db_->RefHandle();
  current_->Ref();
  for (const auto& e : memtables_) e->ReaderRef();
}

bool ReadState::DropRef() {
  // Acq_rel: every holder's reads of the state happen before its release by the last one.
  return refcnt_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void ReadState::Unref() {
  if (!DropRef()) return;
  DBImpl* db = db_;
  pins_.Release();
  current_->Unref();
  for (const auto& e : memtables_) e->ReaderUnref(true);
  delete this;
  db->MaybeScheduleObsoleteObjectDeletion();
  db->UnrefHandle();  // may free a closed store whose last reader this was
}

void ReadState::UnrefLocked() {
  if (!DropRef()) return;
  pins_.Release();
  current_->UnrefLocked();
  for (const auto& e : memtables_) e->ReaderUnrefLocked(true);
  DBImpl* db = db_;
  delete this;
  // Never the last: whoever holds the DB mutex is inside an operation of the open store.
  db->UnrefHandle();
}

}  // namespace varnel
