// Message equality for the fuzz targets of protobuf codecs.
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

namespace fuzz {

// Equal messages, NaN doubles included (the differencer alone calls NaN unequal to itself).
inline bool SameMessage(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  google::protobuf::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer d;
  d.set_field_comparator(&cmp);
  return d.Compare(a, b);
}

}  // namespace fuzz
