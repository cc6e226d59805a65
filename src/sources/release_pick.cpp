/*
 * Picks one row out of a list of search rows by comparing version texts. pick_release() filters by
 * eid and target, then either returns at the first exact version or keeps a running best through
 * compare_versions(). The functions share no state, and the answer is a copy that does not depend
 * on the input vector.
 */
#include "sources/release_pick.h"

#include "platform/paths.h"

namespace veldra::sources {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Two digit strings as numbers, however long: leading zeros dropped, then the longer is
// the larger, then the bytes decide.
int compare_numbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

std::string_view next_segment(std::string_view& rest) {
  size_t dot = rest.find('.');
  std::string_view seg = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return seg;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  // An empty text has no segments; "1." has an empty last one.
  bool more_a = !a.empty(), more_b = !b.empty();
  while (more_a && more_b) {
    // Look for the dot before next_segment() consumes it: "1." then still owes an empty segment,
    // while "1" owes none.
    more_a = a.find('.') != std::string_view::npos;
    more_b = b.find('.') != std::string_view::npos;
    std::string_view sa = next_segment(a), sb = next_segment(b);
    const bool na = all_digits(sa), nb = all_digits(sb);
    int c = 0;
    if (na && nb)
      c = compare_numbers(sa, sb);
    else if (na != nb)
      c = na ? -1 : 1;
    else
      c = sa.compare(sb) < 0 ? -1 : sa.compare(sb) > 0 ? 1 : 0;
    if (c != 0) return c;
  }
  // "1.2" against "1.2.0" gets here with only b having more, so the answer is -1.
  if (more_a == more_b) return 0;
  return more_a ? 1 : -1;
}

bool target_fits(std::string_view target) {
  return target.empty() || target == "any" || target == platform::kNativeDir;
}

std::optional<SearchRow> pick_release(const std::vector<SearchRow>& rows, std::string_view eid,
                                      std::optional<std::string_view> version) {
  const SearchRow* best = nullptr;
  for (const auto& row : rows) {
    if (row.eid != eid || !target_fits(row.target)) continue;
    if (version) {
      // Compared as text, so asking for "1.0" does not find "1.00".
      if (row.version == *version) return row;
      continue;
    }
    // Strictly greater, so of "1.0" and a later "1.00", which compare equal, the first stays.
    if (!best || compare_versions(row.version, best->version) > 0) best = &row;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace veldra::sources
