#pragma once
// The persisted key-value stores that page script opens on a file path (the UI settings
// live in one). A store is a JSON object held in memory and written whole on save.
//
// Page script includes third-party extension modules, so a store may be opened only on a
// file under the data root: anything else is refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result.h"

namespace veldra::shell {

using Json = nlohmann::ordered_json;

class KvStore {
 public:
  KvStore(std::filesystem::path data_root, std::filesystem::path path)
      : data_root_(std::move(data_root)), path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  const Json& entries() const { return data_; }

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value) { data_[key] = std::move(value); }
  bool has(const std::string& key) const { return data_.contains(key); }
  bool erase(const std::string& key) { return data_.erase(key) > 0; }
  void clear() { data_ = Json::object(); }

  // Reads the file afresh; a missing file is an empty store. A file that does not hold a
  // JSON object is an error and stays as it is; with `keep_broken` it is first copied to
  // "<file>.broken-<unix seconds>" (another suffix when taken; the warning in the log
  // names the copy) and the store starts empty. The file itself changes only on save.
  [[nodiscard]] Result<> reload(bool keep_broken = false);
  // The copy the last reload made of a file that did not hold an object, if any.
  const std::optional<std::filesystem::path>& broken_copy() const { return broken_copy_; }
  // Writes the whole store atomically (two-blank indentation), creating the directory.
  // The path is checked again first: a link planted since loading cannot redirect it.
  [[nodiscard]] Result<> save() const;

 private:
  // Writes `bytes` to a new "<file>.broken-<seconds>" beside the store; answers its path.
  Result<std::filesystem::path> keep_copy(std::string_view bytes) const;

  std::filesystem::path data_root_;
  std::filesystem::path path_;
  Json data_ = Json::object();
  std::optional<std::filesystem::path> broken_copy_;
};

// Checks that `requested` names a file under the data root and answers its absolute,
// normalised path. A relative path is taken relative to the data root. Symbolic links
// are resolved before the check, so a link cannot lead out of the data root.
[[nodiscard]] Result<std::filesystem::path> confine_store_path(
    const std::filesystem::path& data_root, const std::string& requested);

// The stores opened during this run, by resource id. Loading the same file twice answers
// the same id, so every page shares one copy of a store.
class KvStores {
 public:
  // With `keep_broken`, a file that does not hold an object is kept aside and loads empty
  // (see KvStore::reload).
  [[nodiscard]] Result<uint64_t> load(const std::filesystem::path& data_root,
                                                          const std::string& requested,
                                                          bool keep_broken = false);
  // The id of an already loaded store, if any.
  std::optional<uint64_t> loaded(const std::filesystem::path& data_root,
                                 const std::string& requested) const;
  KvStore* find(uint64_t rid);

 private:
  std::map<uint64_t, KvStore> stores_;
  uint64_t next_rid_ = 1;
};

}  // namespace veldra::shell
