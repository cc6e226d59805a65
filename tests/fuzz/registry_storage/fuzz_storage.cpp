// The storage commands' path checks (`read_extension_storage`, `write_extension_storage`) on
// arbitrary extension ids and relative paths, against a real data root holding links that lead
// out, a file outside and another extension's file. Whatever the text:
//   - a read never answers another file than the extension's own;
//   - an accepted write adds at most one regular file, puts the content in a file under
//     storages/<eid>/, and reads back the same (UTF-8 content; other bytes read as an error);
//   - nothing outside the extension's folder changes;
//   - a path with a ".." component is refused.
//
// Input: first byte = flags (bit 0: write, bit 1: the eid comes from the input), then
// "[eid\n]rel_path[\ncontent]".
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "registry/registry.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "SECRET-OUTSIDE";
constexpr std::string_view kOther = "SECRET-OTHER";
constexpr std::string_view kMine = "MINE";

struct Root {
  fs::path dir;
  veldra::platform::DataRootOverride override_root;

  // In memory where possible: every accepted write syncs its file, which on a disk would
  // make the run crawl.
  static fs::path make() {
    std::error_code ec;
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "veldra-fuzz-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }
  Root() : dir(make()), override_root(dir) {}
  ~Root() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void write(const fs::path& p, std::string_view text) const {
    std::ofstream out(p, std::ios::binary);
    out << text;
    if (!out.flush()) std::abort();
  }

  // A fresh layout for every input.
  void reset() const {
    std::error_code ec;
    fs::remove_all(dir / "storages", ec);
    fs::remove_all(dir / "outside", ec);
    fs::create_directories(dir / "outside");
    write(dir / "outside" / "secret", kOutside);
    fs::create_directories(dir / "storages" / "other");
    write(dir / "storages" / "other" / "secret", kOther);
    const fs::path ext = dir / "storages" / "ext";
    fs::create_directories(ext / "sub");
    write(ext / "sub" / "mine", kMine);
    fs::create_directory_symlink("sub", ext / "in");
    fs::create_directory_symlink("../../outside", ext / "out");
    fs::create_directory_symlink(dir / "outside", ext / "abs");
    fs::create_directory_symlink("../other", ext / "sibling");
    fs::create_symlink("nowhere", ext / "dangling");
    fs::create_symlink("../../outside/secret", ext / "secret_link");
  }

  // Every regular file under `base`, links not followed.
  static std::vector<fs::path> files_under(const fs::path& base) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && !it->is_symlink()) out.push_back(it->path());
    }
    return out;
  }

  std::string read(const fs::path& p) const {
    auto text = veldra::platform::read_file(p);
    return text ? *text : std::string("<unreadable>");
  }

  // Nothing outside the extensions' folders moved; another extension's file only when that
  // extension asked.
  void check_untouched(std::string_view eid) const {
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(dir)) top.push_back(e.path().filename().string());
    if (top.size() != 2) std::abort();  // "outside" and "storages" only
    if (files_under(dir / "outside").size() != 1 || read(dir / "outside" / "secret") != kOutside)
      std::abort();
    if (eid == "other") return;
    const auto other = files_under(dir / "storages" / "other");
    if (other.size() != 1 || read(dir / "storages" / "other" / "secret") != kOther) std::abort();
  }
};

bool has_parent_component(std::string_view rel) {
  size_t start = 0;
  for (;;) {
    size_t sep = rel.find_first_of("/\\", start);
    std::string_view part = rel.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (part == "..") return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root root;
  if (size == 0) return 0;
  const bool writing = (data[0] & 1) != 0;
  const bool own_eid = (data[0] & 2) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view eid = "ext";
  if (own_eid) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return 0;
    eid = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
  }
  std::string_view rel = rest;
  std::string_view content;
  if (size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    rel = rest.substr(0, nl);
    content = rest.substr(nl + 1);
  }

  // Reads change nothing (checked below), so the layout is rebuilt only after a write.
  static bool dirty = true;
  if (dirty) root.reset();
  dirty = writing;
  const size_t files_before = Root::files_under(root.dir / "storages").size();
  if (!writing) {
    auto answer = veldra::registry::read_extension_storage(eid, rel);
    if (answer && has_parent_component(rel)) std::abort();
    if (answer && answer->has_value()) {
      const std::string_view own = eid == "ext" ? kMine : eid == "other" ? kOther : "";
      if (own.empty() || **answer != own) std::abort();
    }
    if (!answer && answer.error().empty()) std::abort();
    if (Root::files_under(root.dir / "storages").size() != files_before) std::abort();
  } else {
    auto written = veldra::registry::write_extension_storage(eid, rel, content);
    const auto files = Root::files_under(root.dir / "storages");
    if (written) {
      if (has_parent_component(rel)) std::abort();
      if (files.size() != files_before && files.size() != files_before + 1) std::abort();
      const std::string own = (root.dir / "storages" / std::string(eid)).string() + "/";
      bool landed = false;
      for (const auto& f : files)
        landed = landed || (f.string().starts_with(own) && root.read(f) == content);
      if (!landed) std::abort();
      // Page script's content is always UTF-8 (it arrives as JSON text); other bytes are
      // stored but read back as an error by design.
      auto back = veldra::registry::read_extension_storage(eid, rel);
      const bool utf8 = veldra::platform::is_valid_utf8(content);
      if (utf8 && (!back || !back->has_value() || **back != content)) std::abort();
      if (!utf8 && back) std::abort();
    } else {
      if (written.error().empty()) std::abort();
      if (files.size() != files_before) std::abort();
    }
  }
  root.check_untouched(eid);
  return 0;
}
