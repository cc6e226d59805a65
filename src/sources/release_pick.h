#pragma once
// Choosing one release of an extension among the rows the market sources offer, as
// `veldra-cli install <eid>[@<version>]` does.
#include <optional>
#include <string_view>
#include <vector>

#include "sources/search.h"

namespace veldra::sources {

// Orders two version texts: dot-separated segments compared in turn, numeric segments
// (ASCII digits only) as numbers of any length, a numeric segment before a text segment,
// text segments by their bytes; when one runs out first it is the lower.
// Answers <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);

// Whether a release's target can run here: empty, "any" or this platform's native
// directory name.
bool target_fits(std::string_view target);

// Among the rows of `eid` whose target fits: with `version`, the first row with exactly
// that version; otherwise the highest version, ties to the earlier row (the earlier
// source). Nothing when no row qualifies.
std::optional<SearchRow> pick_release(const std::vector<SearchRow>& rows, std::string_view eid,
                                      std::optional<std::string_view> version);

}  // namespace veldra::sources
