/*
 * Turns a picture of the levels into a viewer link: ToJSON writes it as text, and GenerateURL
 * compresses that text, encodes it and appends it as the fragment. A zlib failure comes back as an
 * error instead of a link.
 */
#include "varnel/internal/lsmview/lsmview.h"

#include <zlib.h>

#include <boost/json.hpp>

#include "platform/text/text.h"

namespace varnel::lsmview {

std::string ToJSON(const Data& data) {
  namespace json = boost::json;
  json::array levels;
  for (const Level& l : data.levels) {
    json::array tables;
    for (const Table& t : l.tables) {
      json::array details;
      for (const std::string& d : t.details) details.emplace_back(d);
      tables.emplace_back(json::object{{"label", t.label},
                                       {"size", t.size},
                                       {"smallest_key", t.smallest_key},
                                       {"largest_key", t.largest_key},
                                       {"details", std::move(details)}});
    }
    levels.emplace_back(json::object{{"level_name", l.name}, {"tables", std::move(tables)}});
  }
  json::array keys;
  for (const std::string& k : data.keys) keys.emplace_back(k);
  return json::serialize(json::object{{"levels", std::move(levels)}, {"keys", std::move(keys)}});
}

platform::Result<std::string> GenerateURL(const Data& data) {
  const std::string text = ToJSON(data) + "\n";
  // compress2 reads n as the room in z and overwrites it with the length written, so z starts at
  // the worst-case size.
  uLongf n = compressBound(text.size());
  std::string z(n, '\0');
  int rc =
      compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                text.size(), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return platform::Unexpected(platform::errors::Newf("lsmview: zlib error %d", rc));
  // Without the cut, the unused zero bytes would be encoded into the link too.
  z.resize(n);
  return "https://" + std::string(kViewerHost) + "/lsmview/decode.html#" +
         platform::text::Base64Encode(z, /*url=*/true);
}

}  // namespace varnel::lsmview
