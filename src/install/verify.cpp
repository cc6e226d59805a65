/*
 * Compares an installed extension's tree with the signed statement stored inside it.
 * verify_installed reads the statement, checks its eid and key against the pin, then walks the
 * tree and strikes each file it meets off a map built from the statement. Whatever stays in the
 * map is missing from disk. Findings go into the report; the error return is kept for an eid that
 * is malformed or not installed. The other two functions list the installed eids and give the key
 * fingerprint of one tree.
 */
#include "install/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "install/installer.h"
#include "install/signing.h"
#include "install/trust.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/signature.h"
#include "platform/unicode.h"
#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::install {
namespace fs = std::filesystem;
namespace {

// SHA-256 of a file's bytes, read in pieces; nullopt when it cannot be read.
std::optional<std::string> hash_file(const fs::path& path) {
  // A link put in place of an installed file is not followed out of the folder.
  auto file = platform::File::open(path, platform::OpenFlags::read | platform::OpenFlags::no_follow);
  if (!file) return std::nullopt;
  platform::Sha256 hash;
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    auto n = file->read(buffer.data(), buffer.size());
    // A failure part way gives no digest at all, not the hash of a prefix; verify_installed then
    // counts the file as changed.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hash.update(std::string_view(buffer.data(), *n));
  }
  return hash.hex();
}

// verify_installed compares the error with the exact text "unsigned" to tell an absent signature
// from an unusable one, so the two places must change together.
Result<Signature> read_installed_signature(const fs::path& dir) {
  const fs::path file = dir / kSignaturePath;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::unexpected("unsigned");
  // Checked before reading, so an oversized file is never loaded into memory.
  if (size > kMaxSignatureBytes) return std::unexpected("signature file too large");
  auto text = platform::read_file(file);
  if (!text) return std::unexpected(text.error());
  return read_signature(*text);
}

}  // namespace

std::vector<std::string> installed_eids(const fs::path& data_root) {
  std::vector<std::string> out;
  std::error_code ec;
  // When the folder cannot be opened, ec ends the loop at once and the list is empty.
  for (fs::directory_iterator it(extensions_root(data_root), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".") || registry::is_install_leftover(it->path())) continue;
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    if (!fs::exists(it->path() / "meta.json", ec)) continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string installed_publisher(const fs::path& extension_dir) {
  auto signature = read_installed_signature(extension_dir);
  return signature ? fingerprint(signature->key_der) : std::string();
}

Result<VerifyReport> verify_installed(const fs::path& data_root,
                                                          std::string_view eid) {
  // The eid becomes a path component below, so it is checked before it touches the file system.
  if (auto ok = registry::check_path_segment("eid", eid); !ok) return std::unexpected(ok.error());
  const fs::path dir = extensions_root(data_root) / eid;
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || fs::is_symlink(dir, ec))
    return std::unexpected(fmt::format("`{}` is not installed", eid));
  VerifyReport report;
  report.eid = eid;
  auto signature = read_installed_signature(dir);
  // An unsigned tree leaves with empty lists and no problem, so ok() is true for it; callers have
  // to look at is_signed too.
  if (!signature && signature.error() == "unsigned") return report;
  report.is_signed = true;
  if (!signature) {
    report.problem = signature.error();
    return report;
  }
  report.fingerprint = fingerprint(signature->key_der);
  if (signature->parsed.eid != eid)
    report.problem = fmt::format("the statement is for `{}`", signature->parsed.eid);
  if (auto pin = find_pin(data_root, eid); pin && *pin && (*pin)->key_der != signature->key_der)
    report.problem = fmt::format("signed by {}, but `{}` is pinned to key {}", report.fingerprint,
                                 eid, fingerprint((*pin)->key_der));

  std::map<std::string, std::string> expected;
  for (const auto& f : signature->parsed.files) expected[f.path] = f.sha256;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // The link itself is examined, not its target: a link to a folder is handled like a file entry
    // and, having no digest, can only end up in extra or changed.
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    std::string rel = it->path().lexically_relative(dir).generic_string();
    // The statement's own file would otherwise turn up as extra.
    if (rel == kSignaturePath) continue;
    rel = platform::to_nfc(rel).value_or(rel);
    auto found = expected.find(rel);
    if (found == expected.end()) {
      report.extra.push_back(rel);
      continue;
    }
    auto digest = fs::is_regular_file(status) ? hash_file(it->path()) : std::nullopt;
    if (!digest || *digest != found->second) report.changed.push_back(rel);
    // Struck off even when changed, so a path is not also reported missing. With a and b in the
    // statement and a and c on disk, b is missing and c is extra.
    expected.erase(found);
  }
  if (ec) report.problem = fmt::format("read {}: {}", platform::display(dir), ec.message());
  // The map is ordered by path, so this list needs no sort.
  for (const auto& [path, digest] : expected) report.missing.push_back(path);
  std::sort(report.changed.begin(), report.changed.end());
  std::sort(report.extra.begin(), report.extra.end());
  return report;
}

}  // namespace veldra::install
