// Redactable text: a line in which every value that may hold user data sits between the
// markers ‹ and ›, so that it can be blanked before the line leaves the operator's hands.
// Literal text and values known to be safe print as they are.
#pragma once

#include <string>
#include <string_view>

namespace varnel::redact {

inline constexpr std::string_view kStartMarker = "\u2039";
inline constexpr std::string_view kEndMarker = "\u203a";

// Builds one redactable text. Not thread-safe.
class Printer {
 public:
  // Literal or safe text, unmarked.
  void Safe(std::string_view s) { out_.append(s); }
  void Safef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A value that may hold user data: marked. Marker characters inside it become '?', so the
  // marked span always ends where the value does.
  void Unsafe(std::string_view s);
  void Unsafef(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Text that already carries its own markers.
  void Redactable(std::string_view s) { out_.append(s); }

  const std::string& RedactableText() const { return out_; }
  // The text with every marker removed.
  std::string PlainText() const { return StripMarkers(out_); }

  static std::string StripMarkers(std::string_view s);

 private:
  std::string out_;
};

}  // namespace varnel::redact
