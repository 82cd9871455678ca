/*
 * Supplies the iterators' debug tree nodes and the two shared empty instances, each built on first
 * use and never deleted, so late static destructors can still use them.
 */
#include "varnel/error_iter.h"

namespace varnel {

void ErrorIter::DebugTree(treeprinter::Node tp) {
  tp.Child(base::DebugNodeText("varnel::ErrorIter", this));
}

void ErrorKeyspanIter::DebugTree(treeprinter::Node tp) {
  tp.Child(base::DebugNodeText("varnel::ErrorKeyspanIter", this));
}

ErrorIter* EmptyIter() {
  static ErrorIter* const it = new ErrorIter();
  return it;
}

ErrorKeyspanIter* EmptyKeyspanIter() {
  static ErrorKeyspanIter* const it = new ErrorKeyspanIter();
  return it;
}

}  // namespace varnel
