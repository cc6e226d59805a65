#pragma once
// Text arriving from native code through the C entry points: NUL-terminated bytes that
// should be UTF-8. Valid text is used in place without a copy (the common case, and the
// bus's hot path); anything else is converted once, each invalid sequence becoming U+FFFD.
#include <cstring>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace veldra::host_bus {

class NativeText {
 public:
  // `text` may be null: it then reads as `fallback`.
  explicit NativeText(const char* text, const char* fallback = "") {
    if (text == nullptr) {
      view_ = fallback;
      return;
    }
    view_ = std::string_view(text, std::strlen(text));
    if (!platform::is_valid_utf8(view_)) {
      converted_ = platform::to_valid_utf8(view_);
      view_ = converted_;
    }
  }
  NativeText(const NativeText&) = delete;
  NativeText& operator=(const NativeText&) = delete;

  std::string_view view() const { return view_; }
  // The text NUL-terminated: the caller's own string, or the converted copy.
  const char* c_str() const { return converted_.empty() ? view_.data() : converted_.c_str(); }

 private:
  std::string converted_;
  std::string_view view_;
};

}  // namespace veldra::host_bus
