#pragma once
// The layout of the data root: every folder and file the program keeps under data_root(),
// named once here. Each function takes the data root, so tests and tools can point it at
// a folder of their own.
#include <filesystem>
#include <string>
#include <string_view>

namespace veldra::platform {

// `<data root>/extensions`: installed extensions, install markers, staging and backup
// directories.
inline std::filesystem::path extensions_root(const std::filesystem::path& data_root) {
  return data_root / "extensions";
}

// `<data root>/storages`: the user's settings and every extension's own storage.
inline std::filesystem::path storages_dir(const std::filesystem::path& data_root) {
  return data_root / "storages";
}
// `<data root>/storages/<eid>`: one extension's storage (`eid` already checked as a name).
inline std::filesystem::path extension_storage_dir(const std::filesystem::path& data_root,
                                                   std::string_view eid) {
  return storages_dir(data_root) / std::filesystem::path(std::string(eid));
}
// The shell configuration, the trusted publisher keys, the crash counts and the page's
// settings, all in `<data root>/storages`.
inline std::filesystem::path config_path(const std::filesystem::path& data_root) {
  return storages_dir(data_root) / "config.json";
}
inline std::filesystem::path trust_path(const std::filesystem::path& data_root) {
  return storages_dir(data_root) / "trust.json";
}
inline std::filesystem::path crashes_path(const std::filesystem::path& data_root) {
  return storages_dir(data_root) / "crashes.json";
}
inline std::filesystem::path settings_path(const std::filesystem::path& data_root) {
  return storages_dir(data_root) / "settings.json";
}

// `<data root>/caches`: everything that may be deleted without losing the user's data.
inline std::filesystem::path caches_dir(const std::filesystem::path& data_root) {
  return data_root / "caches";
}
// Package files downloaded and queued for installation.
inline std::filesystem::path package_cache_dir(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "extensions";
}
// The market sources' last answers.
inline std::filesystem::path sources_cache_dir(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "sources";
}
// The web view's own caches and site data.
inline std::filesystem::path webview_cache_dir(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "webview";
}
// The single-instance lock and the fallback folder of the hand-over socket.
inline std::filesystem::path instance_lock_path(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "instance.lock";
}
inline std::filesystem::path instance_socket_dir(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "instance";
}
// The installer leftovers already reported, so that each is logged once.
inline std::filesystem::path leftovers_noticed_path(const std::filesystem::path& data_root) {
  return caches_dir(data_root) / "install-leftovers-noticed";
}

// `<data root>/logs`: the log files.
inline std::filesystem::path logs_dir(const std::filesystem::path& data_root) {
  return data_root / "logs";
}

// `<data root>/crash`: the crash records, one per program.
inline std::filesystem::path crash_dir(const std::filesystem::path& data_root) {
  return data_root / "crash";
}

}  // namespace veldra::platform
