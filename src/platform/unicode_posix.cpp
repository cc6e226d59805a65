#include "platform/unicode.h"

#include <glib.h>

namespace veldra::platform {
namespace {

std::optional<std::string> take(gchar* p) {
  if (!p) return std::nullopt;
  std::string out(p);
  g_free(p);
  return out;
}

}  // namespace

std::optional<std::string> to_nfc(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  // Embedded NULs are not valid in names; GLib would stop at the first one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return take(g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC));
}

std::optional<std::string> fold_case(std::string_view text) {
  auto nfc = to_nfc(text);
  if (!nfc) return std::nullopt;
  auto folded = take(g_utf8_casefold(nfc->data(), static_cast<gssize>(nfc->size())));
  if (!folded) return std::nullopt;
  return to_nfc(*folded);
}

}  // namespace veldra::platform
