/*
 * Holds JSON key-value stores in memory, loads and saves them as whole files, and decides which
 * file paths a store may use. KvStores::load passes the requested path through confine_store_path,
 * looks for an open store with the resulting path, and otherwise reads the file and gives the new
 * store an id. That resolved path is what makes two spellings of one file meet in one store.
 * Changes stay in memory until save, which runs the path check again before it writes.
 */
#include "shell_core/kv_store.h"

#include <fmt/format.h>

#include <chrono>

#include "log/log.h"
#include "platform/files.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/result.h"

namespace veldra::shell {
namespace fs = std::filesystem;

// Answers a copy of the value. A key that holds JSON null answers that null, so it can be told
// from an absent key, which answers nullopt.
std::optional<Json> KvStore::get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

Result<> KvStore::reload(bool keep_broken) {
  broken_copy_.reset();
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    data_ = Json::object();
    return {};
  }
  auto text = platform::read_file(path_);
  if (!text) {
    return std::unexpected(
        fmt::format("shell: store {} cannot be read: {}", platform::display(path_), text.error()));
  }
  // With exceptions off, bad text gives a discarded value instead of a throw. Text such as [1, 2]
  // parses but is refused too, since keys need an object.
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    std::string problem =
        fmt::format("shell: store {} does not hold a JSON object", platform::display(path_));
    if (!keep_broken) return std::unexpected(std::move(problem));
    // The copy holds the bytes just read: what failed to load.
    auto copy = keep_copy(*text);
    // A failed copy fails the whole reload: if the store started empty here, the next save would
    // overwrite the only copy of the old content.
    if (!copy) return std::unexpected(fmt::format("{}; {}", problem, copy.error()));
    log::warn(fmt::format("{}; kept it as {} and started it empty", problem,
                          platform::display(*copy)));
    broken_copy_ = std::move(*copy);
    data_ = Json::object();
    return {};
  }
  data_ = std::move(parsed);
  return {};
}

Result<fs::path> KvStore::keep_copy(std::string_view bytes) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A name taken by anything, a dangling link included, is passed over: the copy is a
  // new file beside the store, never written through a link.
  auto taken = [](const fs::path& p) {
    std::error_code ec;  // an entry that cannot be examined counts as taken (type none)
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  fs::path copy = path_;
  copy += fmt::format(".broken-{}", seconds);
  // The first try has no number, then come -2, -3 and so on up to -1000; two copies made in the
  // same second thus get different names.
  for (int n = 2; taken(copy); ++n) {
    if (n > 1000) return std::unexpected("no free name for its copy");
    copy = path_;
    copy += fmt::format(".broken-{}-{}", seconds, n);
  }
  if (auto checked = confine_store_path(data_root_, copy.string()); !checked)
    return std::unexpected(checked.error());
  if (auto ok = platform::write_file_atomic(copy, bytes); !ok)
    return std::unexpected(
        fmt::format("its copy {} could not be written: {}", platform::display(copy), ok.error()));
  return copy;
}

Result<> KvStore::save() const {
  auto checked = confine_store_path(data_root_, path_.string());
  if (!checked) return std::unexpected(checked.error());
  std::error_code ec;
  // The error code is not looked at; save reports the result of the write below.
  fs::create_directories(path_.parent_path(), ec);
  if (auto ok = platform::write_file_atomic(path_, data_.dump(2)); !ok) {
    return std::unexpected(
        fmt::format("shell: store {} cannot be saved: {}", platform::display(path_), ok.error()));
  }
  return {};
}

namespace {

// weakly_canonical() leaves a link whose target does not exist unresolved, and a save
// would follow it: resolve such links by hand until none is left.
std::optional<fs::path> resolve_links(fs::path p) {
  std::error_code ec;
  // The hop limit ends the walk when links point at each other.
  for (int hops = 0; hops < 40; ++hops) {
    const fs::path canon = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    fs::path prefix;
    bool followed = false;
    for (auto it = canon.begin(); it != canon.end() && !followed; ++it) {
      prefix /= *it;
      if (!fs::is_symlink(fs::symlink_status(prefix, ec))) continue;
      const fs::path target = fs::read_symlink(prefix, ec);
      if (ec) return std::nullopt;
      // The first link on the path is replaced by its target and the remaining parts are put back.
      // If /d/a links to ../e and /e does not exist, /d/a/x.json becomes /e/x.json, and the search
      // starts again.
      fs::path next = target.is_absolute() ? target : prefix.parent_path() / target;
      for (auto rest = std::next(it); rest != canon.end(); ++rest) next /= *rest;
      p = next.lexically_normal();
      followed = true;
    }
    if (!followed) return canon;
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> confine_store_path(const fs::path& data_root,
                                                        const std::string& requested) {
  if (requested.empty()) return std::unexpected("shell: store path is empty");
  fs::path p(requested);
  if (p.is_relative()) p = data_root / p;
  p = p.lexically_normal();
  std::error_code ec;
  // The root is resolved as well, because it may itself be reached through a link and would then
  // not match the resolved path.
  const fs::path root = fs::weakly_canonical(fs::absolute(data_root, ec), ec);
  const std::optional<fs::path> resolved = resolve_links(p);
  const fs::path rel = resolved ? resolved->lexically_relative(root) : fs::path();
  // With root /d, /d/a/b gives a/b and passes, /e gives ../e and is refused, and the root itself
  // gives "." and is refused. Comparing the first part as a whole lets a file named "..x" pass.
  const bool inside = !ec && !rel.empty() && rel != "." && *rel.begin() != "..";
  if (!inside) {
    return std::unexpected(fmt::format("shell: store path {} is outside the data root",
                                       platform::display(fs::path(requested))));
  }
  // The shell configuration, the pinned publisher keys, the crash counts and the crash
  // records are written only by the program itself, never through a page store.
  // (The layout functions on an empty root give the paths relative to the data root.)
  if (rel == platform::config_path({}) || rel == platform::trust_path({}) ||
      rel == platform::crashes_path({}) || *rel.begin() == platform::crash_dir({})) {
    return std::unexpected(fmt::format("shell: store path {} is reserved for the program",
                                       platform::display(fs::path(requested))));
  }
  return *resolved;
}

Result<uint64_t> KvStores::load(const fs::path& data_root,
                                                    const std::string& requested,
                                                    bool keep_broken) {
  auto path = confine_store_path(data_root, requested);
  if (!path) return std::unexpected(path.error());
  for (const auto& [rid, store] : stores_) {
    if (store.path() == *path) return rid;
  }
  // The store gets an id only after its file has loaded, so a failed load leaves nothing behind.
  KvStore store(data_root, *path);
  if (auto ok = store.reload(keep_broken); !ok) return std::unexpected(ok.error());
  const uint64_t rid = next_rid_++;
  stores_.emplace(rid, std::move(store));
  return rid;
}

std::optional<uint64_t> KvStores::loaded(const fs::path& data_root,
                                         const std::string& requested) const {
  auto path = confine_store_path(data_root, requested);
  if (!path) return std::nullopt;
  for (const auto& [rid, store] : stores_) {
    if (store.path() == *path) return rid;
  }
  return std::nullopt;
}

KvStore* KvStores::find(uint64_t rid) {
  auto it = stores_.find(rid);
  return it == stores_.end() ? nullptr : &it->second;
}

}  // namespace veldra::shell
