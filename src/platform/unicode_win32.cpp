#include "platform/unicode.h"

#include <windows.h>

#include <climits>

#include "platform/paths.h"
#include "platform/win32.h"

namespace veldra::platform {
namespace {

// Checked before any conversion: the system calls would replace what is invalid.
bool usable(std::string_view text) {
  return text.size() < INT_MAX / 4 && is_valid_utf8(text) && text.find('\0') == std::string_view::npos;
}

std::optional<std::wstring> normalize_c(const std::wstring& wide) {
  if (wide.empty()) return std::wstring();
  const int size = static_cast<int>(wide.size());
  // The first call estimates; a composition can need another try with the size it reports.
  int estimate = ::NormalizeString(NormalizationC, wide.data(), size, nullptr, 0);
  for (int attempt = 0; attempt < 5 && estimate > 0; ++attempt) {
    std::wstring out(static_cast<size_t>(estimate), L'\0');
    const int n = ::NormalizeString(NormalizationC, wide.data(), size, out.data(), estimate);
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    estimate = -n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> to_nfc(std::string_view text) {
  if (!usable(text)) return std::nullopt;
  auto nfc = normalize_c(widen(text));
  if (!nfc) return std::nullopt;
  return narrow(*nfc);
}

std::optional<std::string> fold_case(std::string_view text) {
  if (!usable(text)) return std::nullopt;
  auto nfc = normalize_c(widen(text));
  if (!nfc) return std::nullopt;
  if (nfc->empty()) return std::string();
  // Windows has no full case folding: the invariant locale's lowercase mapping (simple,
  // one code unit to one) stands in for it.
  const int size = static_cast<int>(nfc->size());
  const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, nfc->data(), size, nullptr,
                                0, nullptr, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring lower(static_cast<size_t>(n), L'\0');
  if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, nfc->data(), size, lower.data(), n,
                      nullptr, nullptr, 0) <= 0)
    return std::nullopt;
  auto again = normalize_c(lower);
  if (!again) return std::nullopt;
  return narrow(*again);
}

}  // namespace veldra::platform
