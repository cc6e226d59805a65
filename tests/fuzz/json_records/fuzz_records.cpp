// The record reader on arbitrary text, read as a manifest, a package meta.json and a shell
// configuration. It never crashes; what it accepts is JSON the library accepts too; error
// positions lie inside the text; an accepted configuration survives its own file form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "registry/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = veldra::json::parse(text);
  if (tree) {
    if (!nlohmann::json::accept(text)) std::abort();
    // The tree holds exactly what the text says.
    if (veldra::json::to_json(*tree) != veldra::json::Json::parse(text)) std::abort();
  } else {
    if (tree.error().message.empty()) std::abort();
    if (tree.error().offset != veldra::json::kNoOffset && tree.error().offset > text.size())
      std::abort();
  }

  auto manifest = veldra::registry::parse_manifest(text);
  auto meta = veldra::registry::parse_opk_meta(text);
  if (manifest && !tree) std::abort();
  // Every valid manifest is a valid package meta.json unless its eid or version is no path
  // segment (both name folders of the installer).
  if (manifest && !meta && veldra::registry::check_path_segment("eid", manifest->eid) &&
      veldra::registry::check_path_segment("version", manifest->version))
    std::abort();

  auto config = veldra::json::read_record<veldra::config::ShellConfig>(text);
  if (config) {
    const std::string form = veldra::json::pretty(veldra::config::to_json(*config));
    auto again = veldra::json::read_record<veldra::config::ShellConfig>(form);
    if (!again || !(*again == *config)) std::abort();
  } else if (config.error().empty()) {
    std::abort();
  }
  return 0;
}
