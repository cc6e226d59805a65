/*
 * Builds the canonical statement text for a package and reads, verifies and compares such
 * statements. On the way in, read_signature goes from JSON record to base64 to signature check,
 * and hands the bytes to parse_statement once they have verified. compare_statement is a separate
 * step: a valid signature says nothing about a given package until its statement is set against
 * one built from the files held. parse_statement renders its result again and compares the text,
 * so changing render_statement also changes which existing signatures are accepted.
 */
#include "install/signing.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "json/json.h"
#include "platform/signature.h"
#include "registry/manifest.h"
#include "zip/zip.h"
#include "platform/result.h"

namespace veldra::install {
namespace {

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected(fmt::format("invalid package signature: {}", why));
}

// Uppercase digits are refused because digests are compared as plain strings, where a second
// spelling of one hash would look like a changed file.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "<prefix> <value>": the value after one blank.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  // The length test guards the index of the blank. "target " gives an empty value, which is how a
  // package without a target is written, while "target" with no blank gives nullopt. The returned
  // view points into `line`.
  if (line.size() < name.size() + 1 || !line.starts_with(name) || line[name.size()] != ' ')
    return std::nullopt;
  return line.substr(name.size() + 1);
}

// The signature file before decoding: key, statement and sig still hold base64 here, and no field
// may be absent.
struct SignatureRecord {
  static constexpr std::string_view kRecordName = "Signature";
  std::string format;
  std::string alg;
  std::string key;
  std::string statement;
  std::string sig;
  void read_fields(json::RecordReader& r) {
    r.required("format", format);
    r.required("alg", alg);
    r.required("key", key);
    r.required("statement", statement);
    r.required("sig", sig);
  }
};

}  // namespace

std::string render_statement(Statement s) {
  // Sorts the by-value copy, so the caller's list keeps its order.
  std::sort(s.files.begin(), s.files.end(),
            [](const FileDigest& a, const FileDigest& b) { return a.path < b.path; });
  std::string out;
  out += kSignatureFormat;
  out += '\n';
  out += fmt::format("eid {}\nversion {}\ntarget {}\nseq {}\n", s.eid, s.version, s.target, s.seq);
  for (const auto& f : s.files) out += fmt::format("{} {}\n", f.sha256, f.path);
  return out;
}

Result<Statement> parse_statement(std::string_view text) {
  // The final line feed is also what keeps the split below in range: from any start inside the
  // text, find meets a line feed, so `end` is never npos.
  if (text.empty() || text.back() != '\n') return invalid("the statement does not end in a line feed");
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Five lines are the format and the four header fields; a statement that lists no files passes.
  if (lines.size() < 5 || lines[0] != kSignatureFormat) return invalid("unknown statement format");
  Statement s;
  auto eid = field(lines[1], "eid");
  auto version = field(lines[2], "version");
  auto target = field(lines[3], "target");
  auto seq = field(lines[4], "seq");
  if (!eid || !version || !target || !seq) return invalid("malformed statement header");
  s.eid = *eid;
  s.version = *version;
  s.target = *target;
  const char* first = seq->data();
  const char* last = first + seq->size();
  auto [ptr, ec] = std::from_chars(first, last, s.seq);
  // from_chars stops at the first character it cannot use, so "12x" is caught by the pointer test
  // and a number above 64 bits by the error code. "07" is refused and "0" accepted, leaving one
  // spelling per number.
  if (seq->empty() || ec != std::errc() || ptr != last || (seq->size() > 1 && (*seq)[0] == '0'))
    return invalid("malformed statement seq");
  for (size_t i = 5; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    // 66 is 64 digits, the blank and at least one character of path.
    if (line.size() < 66 || line[64] != ' ' || !is_hex_digest(line.substr(0, 64)))
      return invalid("malformed statement file line");
    FileDigest f{std::string(line.substr(65)), std::string(line.substr(0, 64))};
    // Strictly ascending order rules out repeats as well as disorder. Rendering again could
    // reproduce a repeated path unchanged, so the comparison below cannot be relied on to catch
    // it.
    if (!s.files.empty() && !(s.files.back().path < f.path))
      return invalid("statement files are not sorted or repeat");
    s.files.push_back(std::move(f));
  }
  // Only text this program would write is accepted.
  if (render_statement(s) != text) return invalid("statement is not in canonical form");
  return s;
}

// `parsed` is not written out; read_signature rebuilds it from the statement bytes.
std::string signature_json(const Signature& signature) {
  json::Json j = json::Json::object();
  j["format"] = kSignatureFormat;
  j["alg"] = kSignatureAlg;
  j["key"] = platform::base64_encode(signature.key_der);
  j["statement"] = platform::base64_encode(signature.statement);
  j["sig"] = platform::base64_encode(signature.sig);
  return json::pretty(j);
}

Result<Signature> read_signature(std::string_view json_text) {
  auto record = json::read_record<SignatureRecord>(json_text);
  if (!record) return invalid(record.error());
  if (record->format != kSignatureFormat)
    return invalid("unknown format " + registry::quoted(record->format));
  if (record->alg != kSignatureAlg) return invalid("unknown alg " + registry::quoted(record->alg));
  auto key = platform::base64_decode(record->key);
  auto statement = platform::base64_decode(record->statement);
  auto sig = platform::base64_decode(record->sig);
  if (!key || !statement || !sig) return invalid("malformed base64");
  // Two layers of result: an outer error means the check could not be carried out, an inner false
  // means it ran and the signature did not match.
  auto ok = platform::verify_es256(*key, *statement, *sig);
  if (!ok) return invalid(ok.error());
  if (!*ok) return invalid("the signature does not match the statement");
  auto parsed = parse_statement(*statement);
  // Passed on as it is, since parse_statement's errors already carry the "invalid package
  // signature" prefix.
  if (!parsed) return std::unexpected(parsed.error());
  return Signature{std::move(*key), std::move(*statement), std::move(*sig), std::move(*parsed)};
}

// 32 hex digits become eight groups of four. check_trust compares this exact text with the key the
// user confirmed, so its layout is more than display.
std::string fingerprint(std::string_view key_der) {
  const std::string hex = platform::sha256_hex(key_der).substr(0, 32);
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ':';
    out += hex.substr(i, 4);
  }
  return out;
}

std::string statement_target(const std::vector<FileDigest>& files) {
  std::string found;
  for (const auto& f : files) {
    if (!f.path.starts_with("native/")) continue;
    // 7 is the length of "native/". A file directly in that folder has no further slash and is
    // skipped. "native/a/x" alone gives "a"; adding "native/b/y" gives "".
    const std::string_view rest = std::string_view(f.path).substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    const std::string_view dir = rest.substr(0, slash);
    if (found.empty())
      found = dir;
    else if (found != dir)
      return "";
  }
  return found;
}

Result<> check_reserved_entries(const zip::Reader& archive) {
  for (const auto& e : archive.entries()) {
    if (e.path == "_quarn" || !e.path.starts_with("_quarn/")) continue;
    // A folder entry bearing the signature file's name is still refused.
    if (e.path == kSignaturePath && !e.is_dir) continue;
    return std::unexpected(fmt::format("package entry {} lies in the reserved folder _quarn/",
                                       registry::quoted(e.raw_name)));
  }
  return {};
}

Result<> compare_statement(const Statement& signed_statement,
                                                   const Statement& written) {
  if (signed_statement.eid != written.eid)
    return invalid(fmt::format("signed for eid {}, package has {}",
                               registry::quoted(signed_statement.eid), registry::quoted(written.eid)));
  if (signed_statement.version != written.version)
    return invalid(fmt::format("signed for version {}, package has {}",
                               registry::quoted(signed_statement.version),
                               registry::quoted(written.version)));
  if (signed_statement.target != written.target)
    return invalid(fmt::format("signed for target {}, package has {}",
                               registry::quoted(signed_statement.target),
                               registry::quoted(written.target)));
  // Files still expected. Entries are taken out as they are met, so what remains after the loop is
  // missing from the package.
  std::map<std::string, std::string> expected_files;
  for (const auto& f : signed_statement.files) expected_files[f.path] = f.sha256;
  std::vector<std::string> problems;
  for (const auto& f : written.files) {
    auto it = expected_files.find(f.path);
    if (it == expected_files.end())
      problems.push_back("extra " + registry::quoted(f.path));
    else if (it->second != f.sha256)
      problems.push_back("changed " + registry::quoted(f.path));
    // Erased for a changed file too, or it would be reported a second time as missing.
    if (it != expected_files.end()) expected_files.erase(it);
  }
  for (const auto& [path, digest] : expected_files) problems.push_back("missing " + registry::quoted(path));
  if (problems.empty()) return {};
  std::string list;
  // Seven problems give five names and "and 2 more".
  for (size_t i = 0; i < problems.size() && i < 5; ++i) list += (i ? ", " : "") + problems[i];
  if (problems.size() > 5) list += fmt::format(" and {} more", problems.size() - 5);
  return invalid("files differ from the signed statement: " + list);
}

}  // namespace veldra::install
