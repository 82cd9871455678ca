// The storage engine's front door: a DB is one open store.
//
// Thread-safety: a DB may be used by any number of threads at once, from the return of Open to
// Close; Close is called once, after every other call has returned.
#pragma once

namespace varnel {

class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  virtual ~DB() = default;

 protected:
  DB() = default;
};

}  // namespace varnel
