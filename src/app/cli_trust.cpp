// The command-line verbs for package signing and publisher keys: keygen, signed pack,
// install with the user's confirmations, trust (pins and the "only signed packages"
// setting) and verify.
#include "app/cli_trust.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>

#include "app/pack.h"
#include "commands/market_install.h"
#include "install/signing.h"
#include "install/trust.h"
#include "install/verify.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/signature.h"
#include "registry/manifest.h"
#include "zip/zip.h"

namespace veldra::app {
namespace {
namespace fs = std::filesystem;

// Prints to stderr and always gives 1, so a verb can end with `return fail(...)`. The newline is
// added here, so callers pass text without one.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// Exit code 2 means the command line was wrong, so a script can tell it from 1, which the verbs
// return when the work itself failed.
int usage_error(const char* usage) {
  std::fprintf(stderr, "usage: %s\n", usage);
  return 2;
}

// Outside text (eids, paths from packages) printed with control characters escaped.
std::string shown(std::string_view text) {
  std::string q = registry::quoted(text);
  // Strips the one character that quoted() puts at each end, so callers can add their own quoting.
  // This relies on quoted() returning at least two characters.
  return q.substr(1, q.size() - 2);
}

// Verbs that change files run only while the program is not running on the data root.
std::optional<platform::InstanceLock> claim(const std::string& what, int& rc) {
  // The result has two levels: an outer error when the claim could not be tried, and an empty
  // inner value when another instance holds the data root. `rc` is written only in these two
  // cases. Callers must keep the returned lock in a variable until their change is done.
  auto claimed = platform::try_claim_instance(platform::data_root(), false);
  if (!claimed) {
    rc = fail("veldra-cli: " + claimed.error());
    return std::nullopt;
  }
  if (!*claimed) {
    rc = fail(fmt::format(
        "veldra-cli: Veldra is running on this data root; `{}` changes files and must wait "
        "until it quits",
        what));
    return std::nullopt;
  }
  return std::move(*claimed);
}

int keygen(const std::string& file) {
  // The key is generated before the file is created, so a failed generation leaves no file behind.
  auto key = platform::generate_signing_key();
  if (!key) return fail("keygen: " + key.error());
  // Never over an existing file (it may be the only copy of a key), readable by the owner
  // only.
  const fs::path path = platform::path_from_utf8(file);
  auto out = platform::File::open(path, platform::OpenFlags::write |
                                            platform::OpenFlags::create_new |
                                            platform::OpenFlags::owner_only);
  if (!out) return fail(fmt::format("keygen: create {}: {}", file, out.error()));
  // Both results are taken before either is tested, so the file is closed even after a failed
  // write. An error that shows up only at close also counts as a failed write.
  const bool ok = out->write_all(key->private_pem).has_value();
  const bool closed = out->close().has_value();
  if (!ok || !closed) {
    std::error_code ec;
    // Removing the partial file cannot destroy an older key, because create_new means this call
    // made the file. An error from the removal goes into `ec` and is ignored, so the user still
    // sees the write failure.
    fs::remove(path, ec);
    return fail(fmt::format("keygen: write {} failed", file));
  }
  std::cout << fmt::format("private key written to {}; publisher key {}\n", file,
                           install::fingerprint(key->public_der));
  std::cout << "keep it secret and keep a copy: packages signed with another key do not "
               "update extensions pinned to this one\n";
  return 0;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so the end pointer has to be
  // compared too: "12x" parses as 12 but leaves "x" and is refused. "-1" and "+1" are refused as
  // well, and a number above 64 bits sets `ec`.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int signed_pack(const std::vector<std::string>& a) {
  static const char* kUsage =
      "veldra-cli pack [--no-load] [--sign <key file> [--seq <n>]] <dir> <out.opk>";
  PackOptions options;
  std::vector<std::string> rest;
  bool seq_given = false;
  // Starts at 1 because a[0] is the verb. Options may stand before, between or after the two
  // paths, and when one is repeated the last value wins.
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--sign" && i + 1 < a.size()) {
      options.key_file = a[++i];
    } else if (a[i] == "--no-load") {
      options.load_libraries = false;
    } else if (a[i] == "--seq" && i + 1 < a.size()) {
      auto seq = parse_u64(a[++i]);
      if (!seq) return usage_error(kUsage);
      options.seq = *seq;
      seq_given = true;
    } else {
      rest.push_back(a[i]);
    }
  }
  // A sequence number means something only in a signed package, so --seq without a key is a usage
  // error, not silently dropped.
  if (rest.size() != 2 || (seq_given && !options.key_file)) return usage_error(kUsage);
  auto packed = pack_extension(rest[0], rest[1], options);
  if (!packed) {
    // One line per error found.
    for (size_t from = 0; from < packed.error().size();) {
      // Splits before calling shown(), which would otherwise escape the line breaks into one long
      // line. For "a\nb" the pieces are 0 to 1 and 2 to 3; `from` then becomes 4, past the size of
      // 3, and the loop ends.
      size_t end = packed.error().find('\n', from);
      if (end == std::string::npos) end = packed.error().size();
      fail("veldra-cli: " + shown(packed.error().substr(from, end - from)));
      from = end + 1;
    }
    return 1;
  }
  for (const auto& w : packed->warnings) std::fprintf(stderr, "pack: warning: %s\n", w.c_str());
  std::cout << fmt::format("packed `{}` {}: {} file(s), {} bytes -> {} ({} bytes)\n", packed->eid,
                           packed->version, packed->files, packed->bytes,
                           platform::display(rest[1]), packed->archive_bytes);
  std::cout << fmt::format("signed by {} (seq {})\n", packed->fingerprint, options.seq);
  return 0;
}

int trust(const std::vector<std::string>& a) {
  static const char* kUsage =
      "veldra-cli trust [remove <eid> | only-signed on|off]";
  const fs::path root = platform::data_root();
  // With no further words the verb only reads and prints, so it takes no instance lock. The two
  // changing forms both have exactly three words.
  if (a.size() == 1) {
    auto pins = install::load_pins(root);
    if (!pins) return fail(pins.error());
    if (pins->empty()) std::cout << "no publisher key pinned\n";
    for (const auto& p : *pins)
      std::cout << fmt::format("{:<24} {}  seq {}\n", shown(p.eid), install::fingerprint(p.key_der),
                               p.seq);
    std::cout << fmt::format("only signed packages: {}\n",
                             install::only_signed_packages(root) ? "on" : "off");
    return 0;
  }
  if (a.size() != 3) return usage_error(kUsage);
  int rc = 0;
  if (a[1] == "remove") {
    // The eid is checked before the claim, so a malformed one is reported even while the program
    // is running.
    if (auto ok = registry::check_path_segment("eid", a[2]); !ok) return fail(ok.error());
    auto lock = claim("trust remove", rc);
    if (!lock) return rc;
    auto removed = install::remove_pin(root, a[2]);
    if (!removed) return fail(removed.error());
    // Success with a false value means there was nothing to remove. That is reported as a failure,
    // so a mistyped eid does not look like a forgotten key.
    if (!*removed) return fail(fmt::format("`{}` has no pinned publisher key", shown(a[2])));
    std::cout << fmt::format(
        "forgot the publisher key of `{}`: the next signed package pins its key\n", shown(a[2]));
    return 0;
  }
  // Only the exact lower-case words are accepted; "ON" or "true" falls through to the usage error
  // and changes nothing.
  if (a[1] == "only-signed" && (a[2] == "on" || a[2] == "off")) {
    auto lock = claim("trust only-signed", rc);
    if (!lock) return rc;
    if (auto ok = install::set_only_signed_packages(root, a[2] == "on"); !ok) return fail(ok.error());
    std::cout << fmt::format("only signed packages: {}\n", a[2]);
    return 0;
  }
  return usage_error(kUsage);
}

int verify(const std::vector<std::string>& a) {
  if (a.size() > 2) return usage_error("veldra-cli verify [<eid>]");
  const fs::path root = platform::data_root();
  std::vector<std::string> eids;
  if (a.size() == 2)
    eids.push_back(a[1]);
  else
    eids = install::installed_eids(root);
  if (eids.empty()) std::cout << "no extension installed\n";
  // Turns false at the first failure and is never set back, while the loop goes on, so one run
  // reports on every extension and the exit code covers them all.
  bool all_ok = true;
  for (const auto& eid : eids) {
    auto report = install::verify_installed(root, eid);
    if (!report) {
      all_ok = false;
      std::fprintf(stderr, "%s\n", shown(report.error()).c_str());
      continue;
    }
    // Unsigned extensions leave `all_ok` alone: if nothing installed is signed, the exit code is
    // still 0.
    if (!report->is_signed) {
      std::cout << fmt::format("`{}`: Unsigned (nothing to verify)\n", shown(eid));
      continue;
    }
    if (report->ok()) {
      std::cout << fmt::format("`{}`: Signed {}: every file matches\n", shown(eid),
                               report->fingerprint);
      continue;
    }
    all_ok = false;
    std::cout << fmt::format("`{}`: Signed {}: FAILED\n", shown(eid), report->fingerprint);
    if (!report->problem.empty()) std::cout << fmt::format("  {}\n", shown(report->problem));
    for (const auto& p : report->changed) std::cout << fmt::format("  changed {}\n", shown(p));
    for (const auto& p : report->missing) std::cout << fmt::format("  missing {}\n", shown(p));
    for (const auto& p : report->extra) std::cout << fmt::format("  extra {}\n", shown(p));
  }
  return all_ok ? 0 : 1;
}

// Compares whole words at any position, so "--sign=key" does not match "--sign".
bool has_flag(const std::vector<std::string>& a, std::initializer_list<std::string_view> flags) {
  for (const auto& arg : a)
    for (auto f : flags)
      if (arg == f) return true;
  return false;
}

}  // namespace

void print_queued(const nlohmann::ordered_json& answer) {
  // value() gives the default when a key is missing but throws when the key holds another type. An
  // empty publisher stands for an unsigned package below.
  const std::string eid = answer.value("eid", "");
  std::cout << fmt::format(
      "queued `{}` {}: installed at the next start of the program (or now: veldra-cli "
      "apply-pending)\n",
      shown(eid), shown(answer.value("version", "")));
  const std::string publisher = answer.value("publisher", "");
  std::cout << (publisher.empty() ? std::string("Unsigned\n") : fmt::format("Signed {}\n", publisher));
  const std::string warning = answer.value("warning", "");
  if (!warning.empty()) std::fprintf(stderr, "warning: %s\n", shown(warning).c_str());
}

// Returns the JSON that answers the question in `answer`, or nullopt after printing why not.
// `answer` must contain "confirm": operator[] on a const object does not create a missing key, and
// reading one is undefined.
std::optional<nlohmann::ordered_json> confirm_install(const nlohmann::ordered_json& answer,
                                                      const Approvals& approved) {
  const nlohmann::ordered_json& c = answer["confirm"];
  const std::string kind = c.value("kind", "");
  const std::string fp = c.value("publisher", "");
  const std::string eid = shown(answer.value("eid", ""));
  const std::string version = shown(answer.value("version", ""));
  const std::string message = shown(c.value("message", ""));
  std::string question, flag;
  nlohmann::ordered_json confirmation;
  bool given = false;
  if (kind == "new_key") {
    question = fmt::format(
        "`{}` is installed without a publisher key. The package {} is signed by\n  {}\n"
        "Trust this key for `{}` from now on? [y/N] ",
        eid, version, fp, eid);
    flag = "--trust-new-key";
    given = approved.new_key;
    // The confirmation names the key the user was shown: a package signed by any other
    // key is asked about again.
    confirmation = {{"trust_new_key", fp}};
  } else if (kind == "downgrade") {
    // The type of the default picks the type that is read. With a plain 0 the sequence numbers
    // would be read as int, and large ones would be cut.
    question = fmt::format(
        "The package for `{}` ({}) is older than the installed one: seq {} below {}.\n"
        "Install the older package? [y/N] ",
        eid, version, c.value("seq", uint64_t{0}), c.value("installed_seq", uint64_t{0}));
    flag = "--allow-downgrade";
    given = approved.downgrade;
    // Unlike the new_key answer, this one is not tied to a particular package: it carries no seq
    // or version.
    confirmation = {{"allow_downgrade", true}};
  } else {
    // An unknown kind is refused before the approvals are looked at, so no command-line flag can
    // approve a question this code does not understand.
    fail(fmt::format("veldra-cli: the install asks for an unknown confirmation `{}`", shown(kind)));
    return std::nullopt;
  }
  if (given) {
    // The question is skipped on this path, so the accepted key is printed here for the user to
    // see.
    if (kind == "new_key") std::cout << fmt::format("trusting publisher key {} for `{}`\n", fp, eid);
    return confirmation;
  }
  // Without a terminal nobody can answer, and reading would eat piped input, so the install is
  // refused and the message names the flag to pass.
  if (!platform::standard_input_is_terminal()) {
    fail(fmt::format("veldra-cli: {}; nothing was queued (confirm with {})", message, flag));
    return std::nullopt;
  }
  // Goes to stderr so the question stays visible when stdout is redirected. It ends without a
  // newline, hence the flush.
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  // End of input counts as an empty answer, which means no.
  if (!std::getline(std::cin, line)) line.clear();
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(line.begin());
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // non-ASCII bytes can be. After trimming and lowering, " YES " becomes "yes"; anything but "y"
  // or "yes" declines.
  for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (line == "y" || line == "yes") return confirmation;
  fail("veldra-cli: not confirmed; nothing was queued");
  return std::nullopt;
}

// nullopt means the verb is not handled here; a number is the exit code of a verb that ran.
std::optional<int> run_trust_verb(const std::vector<std::string>& a) {
  if (a.empty()) return std::nullopt;
  const std::string& verb = a[0];
  if (verb == "keygen") {
    if (a.size() != 2) return usage_error("veldra-cli keygen <key file>");
    return keygen(a[1]);
  }
  // A pack without --sign or --seq is left to the caller by returning nullopt, even when --no-load
  // is given.
  if (verb == "pack" && has_flag(a, {"--sign", "--seq"})) return signed_pack(a);
  if (verb == "trust") return trust(a);
  if (verb == "verify") return verify(a);
  return std::nullopt;
}

}  // namespace veldra::app
