/*
 * Queues extension packages, from a market download or from bytes the page sends, and answers the
 * page's calls about publisher keys. Both paths write a temporary file in the package cache, have
 * it inspected, move it to its final name and only then call `queue_install`, so a refused package
 * is not queued. A refusal the user may lift comes back as a successful result with `confirm` set;
 * a repeated call can carry the user's answer through `trust_options`.
 */
#include "commands/market_install.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "commands/command_table.h"
#include "install/installer.h"
#include "install/markers.h"
#include "install/verify.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/manifest.h"
#include "sources/active_downloads.h"
#include "http/http_client.h"
#include "shell_api/shell.h"
#include "sources/text.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

// The temporary files are created in this same folder, so moving one to its final name stays on
// one file system. A folder that already exists is no error.
Result<fs::path> make_package_cache(const fs::path& data_root) {
  fs::path cache = package_cache_dir(data_root);
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) {
    return std::unexpected(fmt::format("mkdir {}: {}", platform::display(cache),
                                       platform::system_error_text(ec.value())));
  }
  return cache;
}

// The package checked as the installer will check it (archive, meta.json, signature,
// trust rules), from the temporary file before it is kept: refusals reach the user now.
Result<PackageCheck> read_package_meta(const fs::path& data_root,
                                                           const fs::path& file,
                                                           const TrustOptions& options,
                                                           Confirmation* needed) {
  // `needed` is an output: the install functions read it after a refusal to tell a question for
  // the user from a plain error. The warning is logged here because both install paths pass
  // through, and it does not stop the package.
  auto check = inspect_package(data_root, file, options, needed);
  if (check && !check->trust.warning.empty()) log::warn("install: " + check->trust.warning);
  return check;
}

// A market may only deliver what was asked for: a package carrying another eid would
// install over that other extension at the next start.
Result<PackageCheck> check_delivered(const fs::path& data_root,
                                                         const fs::path& file,
                                                         std::string_view eid,
                                                         std::string_view version,
                                                         const TrustOptions& options,
                                                         Confirmation* needed) {
  // The trust check runs first, so on a refusal the eid comparison below is not reached;
  // `install_extension` therefore compares the eid in `needed` itself.
  auto meta = read_package_meta(data_root, file, options, needed);
  if (!meta) return std::unexpected(meta.error());
  if (meta->eid != eid) {
    return std::unexpected(
        fmt::format("package mismatch: requested `{}`, got `{}`", eid, meta->eid));
  }
  // A request for 1.2.0 that delivers 1.2.1 passes with this warning; the cached file name and the
  // result still carry the requested 1.2.0.
  if (meta->version != version) {
    log::warn(
        fmt::format("install: `{}` requested {}, package says {}", eid, version, meta->version));
  }
  return meta;
}

Result<> persist(platform::TempFile& temp, const fs::path& target) {
  if (auto p = temp.persist(target); !p)
    return std::unexpected(fmt::format("persist {}: {}", platform::display(target), p.error()));
  return {};
}

// The answer for a package that waits for the user's confirmation: nothing queued.
InstallResult confirmation_needed(std::string_view eid, std::string_view version,
                                  const Confirmation& needed, std::string message) {
  // The two false values are `restart_required` and `deferred`, which default to true; they must
  // be cleared because nothing waits for the next start.
  InstallResult r{std::string(eid), std::string(version), false, false, needed.fingerprint, ""};
  r.confirm = needed;
  r.message = std::move(message);
  log::info(fmt::format("install: `{}` waits for the user to confirm ({})", eid,
                        kind_name(needed.kind)));
  return r;
}

// The checks name the file they read; for a file the user picked that is a temporary copy
// whose name means nothing to them, so it reads "the package" (the page and the CLI put
// the user's own file name in front).
std::string about_the_package(std::string error, const fs::path& temp) {
  constexpr std::string_view kName = "the package";
  // Both spellings of the path are replaced, since an error may hold either one. With the
  // temporary path `c/x.opk`, `read zip c/x.opk: bad` becomes `read zip the package: bad`.
  for (const std::string& shown : {platform::display(temp), temp.string()}) {
    // An empty search text matches at every position and each match would insert more text, so the
    // inner loop would never end.
    if (shown.empty()) continue;
    for (size_t at = error.find(shown); at != std::string::npos;
         at = error.find(shown, at + kName.size()))
      error.replace(at, shown.size(), kName);
  }
  return error;
}

}  // namespace

json::Json to_json(const InstallResult& result) {
  json::Json j = json::Json::object();
  j["eid"] = result.eid;
  j["version"] = result.version;
  j["restart_required"] = result.restart_required;
  j["deferred"] = result.deferred;
  j["publisher"] = result.publisher;
  j["warning"] = result.warning;
  if (result.confirm) {
    json::Json c = json::Json::object();
    c["kind"] = kind_name(result.confirm->kind);
    c["publisher"] = result.confirm->fingerprint;
    c["seq"] = result.confirm->seq;
    c["installed_seq"] = result.confirm->installed_seq;
    c["message"] = result.message;
    j["confirm"] = std::move(c);
  } else {
    j["confirm"] = nullptr;
  }
  return j;
}

std::string pull_url(std::string_view base, std::string_view eid, std::string_view version,
                     std::string_view target) {
  // The result also identifies the running download: `install_extension` registers it and the
  // progress events carry it, so both must build it here from the same arguments.
  return fmt::format("{}/pull?channel=stable&eid={}&version={}&target={}",
                     sources::strip_trailing_slashes(base), sources::percent_encode(eid),
                     sources::percent_encode(version), sources::percent_encode(target));
}

Result<InstallResult> install_extension(const fs::path& data_root,
                                                            std::string_view eid,
                                                            std::string_view version,
                                                            std::string_view target,
                                                            std::string_view url,
                                                            const sources::ProgressFn& progress,
                                                            const TrustOptions& options) {
  // All three values become parts of a file name in the cache, so they are checked before the disk
  // or the network is touched. For eid `demo`, version `1.0` and target `any` the name is
  // `demo_1.0.any`.
  for (auto [kind, value] :
       {std::pair{"eid", eid}, std::pair{"version", version}, std::pair{"target", target}}) {
    if (auto ok = registry::check_path_segment(kind, value); !ok)
      return std::unexpected(ok.error());
  }
  const std::string pull = pull_url(url, eid, version, target);
  auto cache = make_package_cache(data_root);
  if (!cache) return std::unexpected(cache.error());
  const fs::path cached = *cache / fmt::format("{}_{}.{}", eid, version, target);

  // The package goes straight to the temporary file as it arrives, never whole in memory.
  auto temp = platform::TempFile::create(*cache, ".opk-dl-");
  if (!temp) return std::unexpected(fmt::format("tempfile: {}", temp.error()));
  sources::ActiveDownload active(pull);
  // The body callback writes through a reference to `temp`, so `temp` must outlive the request.
  sources::DownloadRequest request = sources::package_request(
      [&](std::string_view bytes) -> Result<> {
        if (auto w = temp->write(bytes); !w) return std::unexpected(fmt::format("write temp: {}", w.error()));
        return {};
      });
  request.cancel = active.token();
  request.progress = progress;
  const fs::path cache_dir = *cache;
  // Compares the declared size with the free space where the cache lies: 900 bytes declared with
  // 500 free is refused, 500 with 500 passes. When the space cannot be queried the download goes
  // on, and a full disk is left to the write callback.
  request.check_length = [cache_dir](uint64_t declared) -> Result<> {
    std::error_code ec;
    const fs::space_info space = fs::space(cache_dir, ec);
    if (!ec && declared > space.available) {
      return std::unexpected(fmt::format("the package ({} bytes) is larger than the free space "
                                         "of {} ({} bytes)",
                                         declared, platform::display(cache_dir), space.available));
    }
    return {};
  };

  log::debug(fmt::format("download: GET {}", pull));
  auto answer = sources::download(pull, request);
  // A cancelled download also arrives as an error, so the cancel is tested first: callers get the
  // fixed `kCancelled` text instead of whatever the broken transfer reported.
  if (!answer) {
    if (active.cancelled()) return std::unexpected(std::string(kCancelled));
    return std::unexpected(answer.error());
  }
  if (answer->received == 0) return std::unexpected(fmt::format("downloaded 0 bytes from {}", pull));
  log::debug(fmt::format("download: {} bytes received \u2192 {}", answer->received,
                         platform::display(cached)));
  // `emplace` gives the check an empty confirmation to fill. After a refusal it stays set only if
  // the check supplied a fingerprint and the eid is the requested one; after a success its content
  // is not used.
  std::optional<Confirmation> needed;
  auto checked = check_delivered(data_root, temp->path(), eid, version, options, &needed.emplace());
  // A refusal the user may lift is answered as a question, for the eid that was asked for
  // only (another eid is the mismatch below).
  if (!checked && (needed->fingerprint.empty() || needed->eid != eid)) needed.reset();
  if (!checked && needed && answer->status < 400)
    return confirmation_needed(eid, version, *needed, checked.error());
  if (!checked) {
    // An error page rather than a package: say what the market answered.
    if (answer->status >= 400) {
      // At most 512 bytes of the page are quoted. A body of 120 bytes ends the read early with
      // `gcount()` at 120, and the text is cut to that; a file that cannot be opened gives an
      // empty text.
      std::string head(512, '\0');
      std::ifstream in(temp->path(), std::ios::binary);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      head.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      return std::unexpected(sources::market_answered(answer->status, head));
    }
    return std::unexpected(checked.error());
  }
  // The last moment a cancel still leaves the cache and the markers as they were.
  if (active.cancelled()) return std::unexpected(std::string(kCancelled));
  if (auto p = persist(*temp, cached); !p) return std::unexpected(p.error());

  // The package must have its final name before the queue entry refers to it. The options used in
  // the check are passed again, so the user's confirmation goes along to this step.
  if (auto q = queue_install(data_root, eid, cached.filename().string(), options); !q)
    return std::unexpected(q.error());
  log::info(fmt::format("install: `{}` {} queued (applies on restart)", eid, version));
  return InstallResult{std::string(eid), std::string(version), true, true,
                       checked->trust.fingerprint, checked->trust.warning};
}

Result<InstallResult> install_local_opk(const fs::path& data_root,
                                                            std::span<const uint8_t> bytes,
                                                            const TrustOptions& options) {
  if (bytes.empty()) return std::unexpected("empty .opk file");
  auto cache = make_package_cache(data_root);
  if (!cache) return std::unexpected(cache.error());

  auto temp = platform::TempFile::create(*cache, ".opk-local-", ".opk");
  if (!temp) return std::unexpected(fmt::format("tempfile: {}", temp.error()));
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = temp->write(view); !w)
    return std::unexpected(fmt::format("write temp opk: {}", w.error()));

  // Eid and version are unknown until the package is read, so the final name can only be built
  // after this check. No eid is compared, as none was requested. An empty fingerprint means the
  // check raised no question.
  Confirmation needed;
  auto meta = read_package_meta(data_root, temp->path(), options, &needed);
  if (!meta && !needed.fingerprint.empty())
    return confirmation_needed(needed.eid, needed.version, needed,
                               about_the_package(meta.error(), temp->path()));
  if (!meta) return std::unexpected(about_the_package(meta.error(), temp->path()));
  const fs::path cached = *cache / fmt::format("{}_{}.local.opk", meta->eid, meta->version);
  if (auto p = persist(*temp, cached); !p) return std::unexpected(p.error());

  if (auto q = queue_install(data_root, meta->eid, cached.filename().string(), options); !q)
    return std::unexpected(q.error());
  log::info(
      fmt::format("install: local `{}` {} queued (applies on restart)", meta->eid, meta->version));
  return InstallResult{meta->eid, meta->version, true, true, meta->trust.fingerprint,
                       meta->trust.warning};
}

void install_market_install_commands(commands::CommandTable& table) {
  using commands::Args;
  using commands::Context;
  using commands::Json;
  table.set_handler("install_extension", [](const Args& args, Context& ctx) -> Result<Json> {
    const std::string& eid = args.str("eid");
    const std::string pull = pull_url(args.str("url"), eid, args.str("version"), args.str("target"));
    sources::ProgressFn progress;
    // Without a shell there is nowhere to send events, and the empty function is passed on. The
    // lambda holds its own copies of the shell pointer and the URL; an unknown total is sent as
    // null.
    if (ctx.shell) {
      progress = [shell = ctx.shell, pull](uint64_t received, std::optional<uint64_t> total) {
        json::Json payload = json::Json::object();
        payload["url"] = pull;
        payload["received"] = received;
        payload["total"] = total ? json::Json(*total) : json::Json(nullptr);
        shell->emit(kDownloadProgressEvent, payload);
      };
    }
    auto result = install_extension(platform::data_root(), eid, args.str("version"),
                                    args.str("target"), args.str("url"), progress,
                                    trust_options(args));
    if (!result) {
      log::error(fmt::format("install `{}` failed: {}", eid, result.error()));
      return std::unexpected(result.error());
    }
    // A pending confirmation is a success for the command: the page gets the question in
    // `confirm`, and the log line is left out since nothing was queued.
    if (!result->confirm)
      log::info(
          fmt::format("install `{}` {} queued (applies on restart)", result->eid, result->version));
    return to_json(*result);
  });
  table.set_handler("install_local_opk", [](const Args& args, Context&) -> Result<Json> {
    auto result = install_local_opk(platform::data_root(), args.bytes("bytes"), trust_options(args));
    if (!result) {
      log::error(fmt::format("local .opk install failed: {}", result.error()));
      return std::unexpected(result.error());
    }
    if (!result->confirm)
      log::info(fmt::format("install local `{}` {} queued (applies on restart)", result->eid,
                            result->version));
    return to_json(*result);
  });
  table.set_handler("read_trust", [](const Args&, Context&) -> Result<Json> {
    const fs::path root = platform::data_root();
    // Pins that cannot be loaded fail the whole command, so the page is not shown an empty list as
    // if no key were pinned.
    auto pins = load_pins(root);
    if (!pins) return std::unexpected(pins.error());
    json::Json out = json::Json::object();
    out["only_signed_packages"] = only_signed_packages(root);
    json::Json pinned = json::Json::object();
    for (const auto& p : *pins) pinned[p.eid] = fingerprint(p.key_der);
    out["pins"] = std::move(pinned);
    json::Json installed = json::Json::object();
    for (const auto& eid : installed_eids(root))
      installed[eid] = installed_publisher(extensions_root(root) / eid);
    out["installed"] = std::move(installed);
    return out;
  });
  table.set_handler("forget_publisher_key", [](const Args& args, Context&) -> Result<Json> {
    const std::string& eid = args.str("eid");
    if (auto ok = registry::check_path_segment("eid", eid); !ok) return std::unexpected(ok.error());
    auto removed = remove_pin(platform::data_root(), eid);
    if (!removed) return std::unexpected(removed.error());
    // `remove_pin` has three outcomes: its own error, false when there was no pin, which is
    // reported as an error too, and true, which answers null.
    if (!*removed)
      return std::unexpected(fmt::format("`{}` has no pinned publisher key", eid));
    log::info(fmt::format("trust: forgot the publisher key of `{}`", eid));
    return json::Json(nullptr);
  });
  table.set_handler("set_only_signed_packages", [](const Args& args, Context&) -> Result<Json> {
    const bool on = args.flag("on");
    if (auto ok = set_only_signed_packages(platform::data_root(), on); !ok)
      return std::unexpected(ok.error());
    log::info(fmt::format("trust: only signed packages {}", on ? "on" : "off"));
    return json::Json(nullptr);
  });
}

TrustOptions trust_options(const commands::Args& args) {
  TrustOptions options;
  options.allow_downgrade = args.flag("allow_downgrade");
  // Carries the fingerprint itself rather than a yes, so the consent names one key.
  options.trusted_new_key = args.str_or_empty("trust_new_key");
  return options;
}

}  // namespace veldra::install
