#pragma once
// The two commands that bring a package in: from a market source (`install_extension`) or
// from a file the user picked (`install_local_opk`). Both only queue the install: the
// package is stored in the package cache and an install marker is written; the next start
// unpacks and swaps it in. Both therefore always answer that a restart is required.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "install/trust.h"
#include "json/json.h"
#include "http/http_client.h"
#include "platform/result.h"

namespace veldra::commands {
class Args;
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
  // Set when nothing was queued because the user must first confirm (a new publisher key
  // or a downgrade); `message` says why in a sentence.
  std::optional<Confirmation> confirm;
  std::string message;
};

// {"eid", "version", "restart_required", "deferred", "publisher", "warning", "confirm"} in
// that order; "confirm" is null for a queued install, else
// {"kind": "new_key"|"downgrade", "publisher", "seq", "installed_seq", "message"} and
// restart_required and deferred are false (nothing was queued).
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
[[nodiscard]] Result<InstallResult> install_extension(
    const std::filesystem::path& data_root, std::string_view eid, std::string_view version,
    std::string_view target, std::string_view url, const sources::ProgressFn& progress = {},
    const TrustOptions& options = {});

// Stores the bytes and queues them as "<eid>_<version>.local.opk", eid and version read
// from the package's own meta.json. Errors about its contents call it "the package"
// (e.g. "read zip the package: …", "the package: missing top-level meta.json"), never by
// the name of the temporary copy; callers that know the user's file name put it in front.
[[nodiscard]] Result<InstallResult> install_local_opk(
    const std::filesystem::path& data_root, std::span<const uint8_t> bytes,
    const TrustOptions& options = {});

// The TrustOptions of a page call: `allow_downgrade` (boolean) and `trust_new_key` (the
// fingerprint the user was shown), both optional.
TrustOptions trust_options(const commands::Args& args);

// install_extension and install_local_opk, with their command-level log lines, and the
// publisher-key commands of the panels: read_trust ({"only_signed_packages", "pins":
// {eid: fingerprint}, "installed": {eid: fingerprint or ""}}), forget_publisher_key {eid}
// and set_only_signed_packages {on}.
void install_market_install_commands(commands::CommandTable& table);

}  // namespace veldra::install
