#pragma once
// The two commands that bring a package in: from a market source (`install_extension`) or
// from a file the user picked (`install_local_opk`). Both only queue the install: the
// package is stored in the package cache and an install marker is written; the next start
// unpacks and swaps it in. Both therefore always answer that a restart is required.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "install/trust.h"
#include "json/json.h"
#include "http/http_client.h"

namespace veldra::commands {
class CommandTable;
}

namespace veldra::install {

// The page event a package download sends while it runs: {url, received, total|null},
// at most ten times a second.
inline constexpr std::string_view kDownloadProgressEvent = "quarn-download-progress";
// The error of an install whose download was cancelled (cancel_download, or the quit).
inline constexpr std::string_view kCancelled = "install_extension: cancelled";

struct InstallResult {
  std::string eid;
  std::string version;
  bool restart_required = true;
  bool deferred = true;
  std::string publisher;  // fingerprint of the signing key, "" when unsigned
  std::string warning;    // "" or a line for the user (an unsigned package)
};

// {"eid", "version", "restart_required", "deferred", "publisher", "warning"} in that order.
json::Json to_json(const InstallResult& result);

// "<base>/pull?channel=stable&eid=<e>&version=<v>&target=<t>", the base without trailing
// "/" and the values percent-encoded.
std::string pull_url(std::string_view base, std::string_view eid, std::string_view version,
                     std::string_view target);

// Downloads the release and queues it as "<eid>_<version>.<target>" in the package cache.
// The package must carry the requested eid ("package mismatch: requested `<eid>`, got
// `<eid>`"); a different version is only logged. The body streams to the temporary file;
// a declared length above the cache's free space is refused before any byte is kept.
// The download is registered under its pull URL (cancel_downloads): a cancel before the
// package is moved into place answers kCancelled and leaves cache and markers as they were.
// `progress` sees the bytes received so far, at most ten times a second.
[[nodiscard]] std::expected<InstallResult, std::string> install_extension(
    const std::filesystem::path& data_root, std::string_view eid, std::string_view version,
    std::string_view target, std::string_view url, const sources::ProgressFn& progress = {},
    const TrustOptions& options = {});

// Stores the bytes and queues them as "<eid>_<version>.local.opk", eid and version read
// from the package's own meta.json.
[[nodiscard]] std::expected<InstallResult, std::string> install_local_opk(
    const std::filesystem::path& data_root, std::span<const uint8_t> bytes,
    const TrustOptions& options = {});

// install_extension and install_local_opk, with their command-level log lines.
void install_market_install_commands(commands::CommandTable& table);

}  // namespace veldra::install
