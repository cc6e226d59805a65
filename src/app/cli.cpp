// veldra-cli: the program's commands without a window, against the data root beside this
// executable, plus `pack` for extension authors and verbs for people that call the same
// commands and print their answers as text (or JSON with --json).
//
// Conventions: quiet by default (the program's log only with -v); an error is one line on
// standard error; exit codes 0 success, 1 failure, 2 usage error.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/cli_trust.h"
#include "app/kit.h"
#include "app/pack.h"
#include "app/pack_check.h"
#include "app/startup.h"
#include "caphost/crashes.h"
#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "commands/market_install.h"
#include "install/trust.h"
#include "log/log.h"
#include "platform/console.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/crash_record.h"
#include "platform/instance_lock.h"
#include "platform/layout.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "registry/manifest.h"
#include "registry/registry.h"
#include "shell_api/shell.h"
#include "sources/release_pick.h"

namespace {

using veldra::commands::Json;
namespace fs = std::filesystem;

// The exit codes of the process: the int that a verb function returns goes back through run_verb
// and main unchanged. fail() yields kFailed and usage_error() yields kUsage, so a script can tell
// a refused or failed command from a mistyped one.
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// -v: the program's log on standard error, at the level the configuration asks.
bool g_verbose = false;

// One row of the verb table. `synopsis` is used twice: as a line of the general overview and after
// "usage:" when a usage error names this verb. `help` appears below it for a single verb.
struct Verb {
  const char* name;
  const char* synopsis;
  const char* help;
};

// The single list of verbs the program admits: find_verb, the overview and the typo suggestions
// read it. A row alone gives a verb its help text but no action; the action needs a branch in
// run_verb or must be taken by run_trust_verb before that.
const Verb kVerbs[] = {
    {"list", "list [--json]",
     "Lists the installed extensions: id, version, state (enabled or disabled, home,\n"
     "development link), kinds and name. Queued work is marked: \"install queued\" for a\n"
     "package waiting for the next start, \"removal queued\" for a pending uninstall."},
    {"install", "install [--allow-downgrade] [--trust-new-key] <eid>[@<version>] | <file.opk>",
     "Queues an extension for the next start of the program.\n"
     "With an id, the configured market sources are searched: the candidates are the\n"
     "releases of that id whose target is empty, \"any\" or this platform's. With @version\n"
     "the exact version is taken; otherwise the highest version (dot-separated segments,\n"
     "numbers compared as numbers and before text), ties to the earlier source.\n"
     "With a file (a name ending in .opk, or any existing file) that package is queued."},
    {"uninstall", "uninstall <eid>",
     "Queues the removal of an installed extension (or cancels a queued install), takes\n"
     "it out of the enabled list and clears the home when it was the home."},
    {"enable", "enable <eid>",
     "Adds an installed (or queued) extension to the enabled list; an extension disabled\n"
     "automatically after repeated crashes is forgiven (its crash streak starts again)."},
    {"crashes", "crashes [--json]",
     "Lists the recorded crashes: when, which extension and version, in which step and\n"
     "with which signal (\"-\": outside any extension's code, or ended without a signal)."},
    {"disable", "disable <eid>",
     "Takes an extension out of the enabled list; when it was the home, no home is left."},
    {"home", "home <eid> | --none",
     "Chooses the extension shown first (enabling it), or none with --none."},
    {"dev", "dev <folder>",
     "Development link: makes extensions/<eid> a symbolic link to the folder (the eid is\n"
     "read from its meta.json) and enables it. Uninstalling removes only the link."},
    {"new", "new <eid> [--page] [--native] [<folder>]",
     "Writes a working extension project into <folder> (default: ./<eid>): meta.json, a\n"
     "page module project (Vite build, Vitest tests against a stub of the host, type\n"
     "declarations of the page API checked by tsc) and a native library in C with a\n"
     "Makefile, and a README with the commands. --page or --native writes only that half."},
    {"sources", "sources [--json] | sources add <url> | refresh <rid> | remove <rid>",
     "Lists the market sources, or adds (by its URL), refreshes or removes one."},
    {"search", "search [<text>] [--lang <tag>] [--json]",
     "Searches every market source; one row per offered release."},
    {"pack", "pack [--no-load] [--sign <key file> [--seq <n>]] <dir> <out.opk>",
     "Checks an extension folder and writes its package. Problems are printed with a rule\n"
     "id and a hint; warnings do not stop the package, errors do. Each native library is\n"
     "loaded in a short-lived child process to read the ABI it reports (constructors run;\n"
     "nothing else does); --no-load skips that with a warning. With --sign the package carries a\n"
     "signature by that publisher key (seq: a rising number, seconds since 1970 unless given)."},
    {"keygen", "keygen <key file>", "Writes a new publisher key for signing packages."},
    {"trust", "trust [remove <eid> | only-signed on|off]",
     "Lists the pinned publisher keys, forgets the pin of one extension, or turns the\n"
     "\"only signed packages\" setting on or off."},
    {"verify", "verify [<eid>]",
     "Checks installed extensions against their signed statement and reports every\n"
     "changed, missing or extra file."},
    {"apply-pending", "apply-pending",
     "Applies queued installs and removals now (the program must not be running)."},
    {"invoke", "invoke <command> ['<json args>']",
     "Runs one of the program's commands and prints its JSON answer."},
    {"commands", "commands", "Lists the program's command names."},
    {"help", "help [<verb>]", "Shows the verbs, or the help of one verb."},
};

// The result points into the static table, so it stays valid for the whole run. Null means the
// word is not a verb, which run_verb has to test before it can print help or usage.
const Verb* find_verb(std::string_view name) {
  for (const auto& v : kVerbs)
    if (name == v.name) return &v;
  return nullptr;
}


// The closest of `names` to `word` when it is close enough to be a typo.
std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // The limit grows with the length of the word, and the + 1 turns the strict `<` below into "up
  // to the limit". A word of 6 letters starts at 3 and accepts distances up to 2; one of 12
  // letters starts at 5 and accepts up to 4.
  size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
  for (const auto& n : names) {
    size_t d = veldra::app::edit_distance(word, n);
    // Lowering the limit with every hit leaves the nearest name at the end. On a tie the earlier
    // name stays, because an equal distance is not smaller.
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  return best;
}

// The stream is the caller's choice: standard output when help was asked for, standard error when
// the program was started without a verb.
void print_overview(std::FILE* to) {
  std::string text = "usage: veldra-cli [-v] <verb> [arguments]\n\nverbs:\n";
  for (const auto& v : kVerbs) text += fmt::format("  {}\n", v.synopsis);
  text +=
      "\noptions:\n"
      "  -v, --verbose   show the program's log on standard error\n"
      "  --version       print the version\n"
      "  <verb> --help   help on one verb (also: help <verb>)\n"
      "\nexit codes: 0 success, 1 failure, 2 usage error\n";
  std::fputs(text.c_str(), to);
}

int print_verb_help(const Verb& v) {
  std::cout << "usage: veldra-cli " << v.synopsis << "\n\n" << v.help << "\n";
  return kOk;
}

// A usage error: one line naming the problem and where to look.
int usage_error(const std::string& problem, std::string_view verb = {}) {
  // A verb passed here must be a row of kVerbs, because the result of find_verb is dereferenced
  // without a test. Leave it empty when the word typed is not a known verb; the message then
  // points to the general help instead of one synopsis.
  if (verb.empty())
    std::fprintf(stderr, "veldra-cli: %s; see `veldra-cli help`\n", problem.c_str());
  else
    std::fprintf(stderr, "veldra-cli: %s; usage: veldra-cli %s\n", problem.c_str(),
                 find_verb(verb)->synopsis);
  return kUsage;
}

// Text from outside (packages, markets, the command line) as it may reach a terminal:
// control characters escaped, so no row can move the cursor or send a terminal escape.
std::string shown(std::string_view text) { return veldra::platform::printable(text); }

// Returns the exit code so that callers can write `return fail(...)`. The whole message is escaped
// here, so callers put names and paths into it as they are; escaping them beforehand would escape
// them twice.
int fail(const std::string& message) {
  std::fprintf(stderr, "veldra-cli: %s\n", shown(message).c_str());
  return kFailed;
}

// Commands that change files, and apply-pending, run only while the program is not
// running on the same data root: the lock is held until this process ends.
std::optional<veldra::platform::InstanceLock> claim_or_refuse(const std::string& what) {
  // The answer has two layers: an error when the claim itself could not be made, and an empty
  // value when the claim was not granted. Both end the process here with exit code 1, so a caller
  // that gets a value back holds the lock.
  auto claimed = veldra::platform::try_claim_instance(veldra::platform::data_root(), false);
  if (!claimed) std::exit(fail(claimed.error()));
  if (!*claimed)
    std::exit(fail(fmt::format(
        "Veldra is running on this data root; `{}` changes files and must wait until it quits",
        what)));
  // The caller owns the lock and has to keep the returned object for as long as it changes files.
  // Dropping the result would end the claim at once.
  return std::move(*claimed);
}

// The log for this run: as configured with -v, otherwise none at all.
veldra::app::Roots open_log() {
  // Both branches give the same pair of roots, so callers need not care whether logging is on.
  // Call it before reading the registry or applying markers, so that what they log goes where -v
  // asked.
  if (g_verbose) return veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  veldra::log::open_silent();
  return {veldra::platform::program_root(), veldra::platform::data_root()};
}

// Draws download progress on standard error, which must be a terminal: the only page
// event a command-line run shows. "[#####     ]  42%  1.2 MiB of 2.9 MiB", one line
// redrawn in place and ended with a newline when the run ends.
class TerminalProgress final : public veldra::Shell {
 public:
  // Ends the redrawn line, so that the next message or the shell prompt starts on a line of its
  // own. Without a drawn line nothing is written, and commands that download nothing leave no
  // blank line.
  ~TerminalProgress() override {
    if (drawn_) std::fputs("\n", stderr);
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Other page events are dropped, since there is no page to receive them. The object test comes
    // first because value() throws on a JSON value that is not an object.
    if (event != veldra::install::kDownloadProgressEvent || !payload.is_object()) return;
    const auto received = payload.value("received", uint64_t{0});
    // `received` falls back to 0, but `total` is read through the const operator[], which requires
    // the key to exist. Its value may still be null or 0; the line then shows the received amount
    // without a bar.
    const auto& total = payload["total"];
    const auto mib = [](uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::string line;
    if (total.is_number_unsigned() && total.get<uint64_t>() > 0) {
      const uint64_t all = total.get<uint64_t>();
      // Capped at the total: a count larger than announced would make `filled` exceed the width,
      // and the number of blanks in the bar would turn negative.
      const uint64_t part = std::min(received, all);
      // Multiplying before dividing keeps the integer result useful. With 1572864 of 3145728
      // bytes, 1572864 * 30 / 3145728 gives 15 marks, the percentage is 50 and the text reads "1.5
      // MiB of 3.0 MiB". Division rounds down, so a full bar appears only when the last byte is
      // in.
      const int width = 30, filled = static_cast<int>(part * width / all);
      line = fmt::format("\r[{}{}] {:3}%  {:.1f} MiB of {:.1f} MiB", std::string(filled, '#'),
                         std::string(width - filled, ' '), part * 100 / all, mib(part), mib(all));
    } else {
      line = fmt::format("\r{:.1f} MiB received", mib(received));
    }
    // The line starts with a carriage return and has no newline, so the next one overwrites it.
    // The flush makes it visible without waiting for a newline.
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
  }
  void exit(int) override {}

 private:
  bool drawn_ = false;
};

// One command through the table, with the registry and, when the command reaches them,
// the native capabilities. Prints nothing of its own.
veldra::Result<Json> run_command(const std::string& name, const Json& args) {
  // The table is built anew for each run, and with it the registry and the native state. Verbs
  // that run several commands in a row therefore share nothing in memory between them: the later
  // command sees what the earlier one left on disk.
  veldra::commands::CommandTable table;
  veldra::commands::install_all_handlers(table);
  const auto* spec = table.find(name);
  // An unknown name is refused before the lock, the log and the registry are touched, so a
  // mistyped `invoke` works the same while the program is running.
  if (!spec) return std::unexpected(fmt::format("Command {} not found", name));
  // Declared before the registry and the native state, because locals are destroyed in reverse
  // order: the lock goes last, after everything that worked on the data root. It ends with this
  // function, which lets a verb run one mutating command after another.
  std::optional<veldra::platform::InstanceLock> lock;
  if (spec->mutates) lock = claim_or_refuse(name);

  // Follows the claim, so that for a mutating command the registry read below describes files that
  // no other holder of the lock is changing.
  const veldra::app::Roots roots = open_log();
  // A data root without extensions has nothing to discover (discovery would call that an
  // error); the registry is then empty.
  std::unique_ptr<veldra::Registry> registry;
  std::error_code ec;
  const fs::path extensions = veldra::platform::extensions_root(roots.data_root);
  // A failed check also counts as "not there", since exists() then returns false.
  if (!fs::exists(extensions, ec))
    registry = std::make_unique<veldra::Registry>(extensions,
                                                  std::vector<veldra::registry::ExtensionRecord>{});
  else
    registry = veldra::app::build_registry(roots);
  veldra::commands::Context ctx;
  // The context holds bare pointers to the registry, the progress display and the capability host.
  // The locals they point to have to outlive table.call below.
  ctx.registry = registry.get();
  // Progress only for people watching: nothing when standard error is a file or a pipe.
  std::optional<TerminalProgress> progress;
  // emplace() builds the display inside the optional, which then owns it, and hands its address to
  // the context. Its destructor runs when this function returns, so the progress line is finished
  // before the caller prints the answer or the error.
  if (veldra::platform::standard_error_is_terminal()) ctx.shell = &progress.emplace();
  // Native capabilities are loaded and booted only for the commands that reach them.
  std::optional<veldra::native::NativeState> native;
  // The order in this block matters: the previous run is judged first, because that may disable an
  // extension; the watch starts next, before extension code can run; the enabled list is read
  // last, so an extension disabled a moment ago is already missing from it when the libraries are
  // set up.
  if (spec->needs_native) {
    // The last run that loaded extension code may have died in it: told here, counted, and
    // the extension disabled after repeated crashes, before its library loads again.
    if (auto finding = veldra::crashes::attribute_previous_run(roots.data_root, "veldra-cli")) {
      std::fprintf(stderr, "veldra-cli: %s\n", shown(finding->notice).c_str());
      if (finding->disabled)
        std::fprintf(stderr, "veldra-cli: enable it again with `veldra-cli enable %s`\n",
                     shown(finding->crash.eid).c_str());
    }
    veldra::app::start_hang_watch();
    native = veldra::native::setup_native(*registry, nullptr,
                                          veldra::native::enabled_extensions(roots.data_root));
    ctx.caphost = native->caphost.get();
  }
  // The answer is kept in a local, so that the native side can be shut down before returning while
  // the caller still gets the value or the error.
  auto result = table.call(name, args, ctx);
  // Halted, then a clean end: the record is cleared.
  native.reset();
  // Has to come after the reset: while the capabilities are being halted extension code may still
  // run, and a crash there must still find the record open. It also runs for commands that loaded
  // no native code.
  veldra::platform::crash::close_clean();
  return result;
}

// JSON text for a terminal. JSON escapes only C0 controls; DEL (U+007F) and the C1
// controls (U+0080..U+009F, which some terminals obey like ESC sequences) are written as
// \u escapes too. Outside strings JSON text is plain ASCII, so every such byte sequence is
// inside a string and its escape reads back as the same character.
std::string terminal_json(std::string text) {
  std::string out;
  // Sized for the usual case in which nothing is replaced. An escape is six characters for one or
  // two bytes, so the text can grow past this and the string then reallocates.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Read as unsigned, because plain char may be signed and a byte such as 0xc2 would then be
    // negative and match none of the tests.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7f) {
      out += "\\u007f";
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

// Invalid UTF-8 in a value becomes U+FFFD.
std::string compact(const Json& j) {
  // An indent of -1 puts the answer on one line, which suits `invoke` when its output is read by
  // another program. With the default error handler, dump() would throw on invalid UTF-8 instead
  // of replacing it.
  return terminal_json(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}
// The --json form of the listing verbs: indented by two spaces, with the same replacement and the
// same escapes as compact().
std::string pretty(const Json& j) {
  return terminal_json(j.dump(2, ' ', false, Json::error_handler_t::replace));
}

// The answer, or the error printed (one line) and nothing.
std::optional<Json> call_or_report(const std::string& name, const Json& args) {
  // Since the error is printed here, a caller that gets nothing back should return kFailed without
  // a message of its own, or the user sees two lines for one failure.
  auto result = run_command(name, args);
  if (!result) {
    fail(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

// Runs one table command with the user's own JSON. Arguments that do not parse are a usage error
// (2), while a command that is unknown or refuses is a failure (1). No arguments, or an empty
// string, means an empty object.
int invoke(const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    // The `false` turns exceptions off, so bad text comes back as a discarded value that the next
    // line tests.
    args = Json::parse(args_text, nullptr, false);
    if (args.is_discarded()) return usage_error("the arguments are not valid JSON", "invoke");
  }
  auto result = run_command(name, args);
  if (!result) return fail(result.error());
  std::cout << compact(*result) << "\n";
  return kOk;
}

// Queued work in the extensions root: eid -> "install" or "uninstall".
std::map<std::string, std::string> queued_work() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const fs::path root = veldra::platform::extensions_root(veldra::platform::data_root());
  // Passing the error code keeps the iterator from throwing. A missing extensions folder sets it
  // at once, and the result is an empty map: nothing queued.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A folder or other entry whose name happens to end in one of the suffixes is not a marker.
    if (!it->is_regular_file(ec)) continue;
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : {".install", ".uninstall"}) {
      // The strict size test skips a file named just ".install", which would give an empty eid.
      // The dot keeps the two suffixes apart: "clock.uninstall" does not end in ".install". The
      // file "clock.install" gives the entry clock -> install, the value being the suffix without
      // its dot.
      if (name.size() > suffix.size() && name.ends_with(suffix))
        out[name.substr(0, name.size() - suffix.size())] = std::string(suffix.substr(1));
    }
  }
  return out;
}

bool is_dev_link(const std::string& eid) {
  std::error_code ec;
  // Looks at the entry itself and not at what it points to, so a link whose folder has been moved
  // away still counts as a development link. An error reads as false.
  return fs::is_symlink(veldra::platform::extensions_root(veldra::platform::data_root()) / eid, ec);
}

// The extensions on disk together with the work waiting for them. Both are taken at one moment by
// read_installed and not refreshed, so read them again after a command that changes either.
struct Installed {
  Json extensions;  // list_extensions' answer
  std::map<std::string, std::string> queued;
  // The eids a verb may act on. An extension waiting for removal is still in the list through
  // `extensions`, and one with a newer package waiting appears twice, which does no harm to a
  // membership test or a suggestion.
  std::vector<std::string> known() const {
    std::vector<std::string> eids;
    for (const auto& e : extensions) eids.push_back(e["eid"].get<std::string>());
    for (const auto& [eid, what] : queued)
      if (what == "install") eids.push_back(eid);
    return eids;
  }
};

// list_extensions knows what is installed but gives no marker files in the form needed here, so
// those are read directly from the folder. When the command fails its error has been printed
// already and the caller just returns.
std::optional<Installed> read_installed() {
  auto extensions = call_or_report("list_extensions", Json::object());
  if (!extensions) return std::nullopt;
  return Installed{std::move(*extensions), queued_work()};
}

// Refuses an eid that is neither installed nor queued for install, with a suggestion.
bool check_known(const Installed& installed, const std::string& eid) {
  // Called before anything is changed, so a mistyped eid leaves both the queue and the
  // configuration alone. The message is printed here; the caller returns kFailed.
  const auto eids = installed.known();
  if (std::find(eids.begin(), eids.end(), eid) != eids.end()) return true;
  std::string message = fmt::format("no extension `{}` is installed or queued", eid);
  if (auto near = closest(eid, eids)) message += fmt::format(" (did you mean `{}`?)", *near);
  fail(message);
  return false;
}

// The text of a language map for people: "default", else "en", else any entry.
std::string pick_text(const Json& map) {
  // The value comes from a package or a market and may have another type; that gives an empty text
  // instead of an exception.
  if (!map.is_object() || map.empty()) return "";
  for (const char* key : {"default", "en"}) {
    auto it = map.find(key);
    // A preferred key whose value is not a string is passed over. {"en": "Clock", "de": "Uhr"}
    // gives "Clock", and {"de": "Uhr"} falls through to its first entry, "Uhr".
    if (it != map.end() && it->is_string()) return it->get<std::string>();
  }
  return map.begin()->is_string() ? map.begin()->get<std::string>() : "";
}

bool contains(const Json& list, const std::string& eid) {
  // Compares JSON values, so an entry that is not a string simply does not match. A missing or
  // damaged list, which is not an array, contains nothing.
  return list.is_array() && std::find(list.begin(), list.end(), Json(eid)) != list.end();
}

int list(bool as_json) {
  auto config = call_or_report("read_shell_config", Json::object());
  if (!config) return kFailed;
  auto installed = read_installed();
  if (!installed) return kFailed;
  const Json& enabled = (*config)["extensions"];
  const Json& home = (*config)["home"];
  // A working copy: the loop below takes out the entries that belong to installed extensions, and
  // what remains are markers for eids that have no row yet.
  auto queued = installed->queued;
  // The rows are built once as JSON, and the table further down is printed from them. A new column
  // therefore belongs in both row literals, and both output forms can show it.
  Json rows = Json::array();
  for (const auto& e : installed->extensions) {
    const std::string eid = e["eid"].get<std::string>();
    Json row = {{"eid", eid},
                {"version", e["version"]},
                {"name", pick_text(e["name"])},
                {"enabled", contains(enabled, eid)},
                {"home", home.is_string() && home.get<std::string>() == eid},
                {"development", is_dev_link(eid)},
                {"page", e["has_ui"]},
                {"native", e["has_native"]},
                {"queued", nullptr}};
    if (auto q = queued.find(eid); q != queued.end()) {
      row["queued"] = q->second;
      // Erased so that a package waiting to replace an installed extension marks the existing row
      // and does not add a second one.
      queued.erase(q);
    }
    rows.push_back(std::move(row));
  }
  // Installs of extensions not installed yet.
  for (const auto& [eid, what] : queued) {
    // A removal marker without an installed extension has nothing to show, so it gets no row.
    if (what != "install") continue;
    rows.push_back({{"eid", eid},
                    {"version", nullptr},
                    {"name", ""},
                    {"enabled", contains(enabled, eid)},
                    {"home", home.is_string() && home.get<std::string>() == eid},
                    {"development", false},
                    {"page", false},
                    {"native", false},
                    {"queued", "install"}});
  }
  if (as_json) {
    // Without extensions this prints an empty array and not the sentence below, so a reader of the
    // JSON gets JSON in that case too.
    std::cout << pretty(rows) << "\n";
    return kOk;
  }
  if (rows.empty()) std::cout << "no extension installed\n";
  for (const auto& r : rows) {
    // The home and the development link are added to the state with commas, as in "enabled,home".
    // The kinds are joined with a plus sign: a page with a native library reads "page+native", and
    // neither of them reads "-".
    std::string state = r["enabled"].get<bool>() ? "enabled" : "disabled";
    if (r["home"].get<bool>()) state += ",home";
    if (r["development"].get<bool>()) state += ",development";
    std::string kinds;
    if (r["page"].get<bool>()) kinds = "page";
    if (r["native"].get<bool>()) kinds += kinds.empty() ? "native" : "+native";
    std::string mark;
    // A null in `queued` equals neither string, so a row without pending work gets no mark.
    if (r["queued"] == "install") mark = "  [install queued]";
    if (r["queued"] == "uninstall") mark = "  [removal queued]";
    std::cout << fmt::format(
        "{:<24} {:<10} {:<16} {:<12} {}{}\n", shown(r["eid"].get<std::string>()),
        r["version"].is_string() ? shown(r["version"].get<std::string>()) : std::string("-"),
        state, kinds.empty() ? "-" : kinds, shown(r["name"].get<std::string>()), mark);
  }
  return kOk;
}

// Runs an install command. An answer that waits for the user (a new publisher key, a
// downgrade) is confirmed by the options or at the terminal and the command asked again
// with the confirmation; a package that then needs another confirmation (the market now
// serves one signed by yet another key) is asked about anew.
// `subject` (the user's file name, when there is one) goes in front of a refusal: the
// program only sees the bytes, the user knows the file by its name.
std::optional<Json> call_install(const std::string& name, Json args,
                                 const veldra::app::Approvals& approved,
                                 const std::string& subject = {}) {
  // Each round is a complete run of the command with its own claim of the lock, so no lock is held
  // while the user is being asked. The fixed bound stops a package whose answer keeps changing
  // from asking forever.
  for (int round = 0; round < 3; ++round) {
    auto result = run_command(name, args);
    if (!result) {
      fail(subject.empty() ? result.error() : fmt::format("{}: {}", subject, result.error()));
      return std::nullopt;
    }
    std::optional<Json> answer = std::move(*result);
    // A missing "confirm" reads as null here, so an answer without one counts as final and goes
    // back to the caller.
    if (!(*answer)["confirm"].is_object()) return answer;
    auto confirmation = veldra::app::confirm_install(*answer, approved);
    // Nothing is printed here when the confirmation is not given; the caller sees an empty result
    // and ends with kFailed.
    if (!confirmation) return std::nullopt;
    // Merged into the arguments and not put in their place: a new key accepted in the first round
    // is still there when the second round asks about a downgrade.
    args.update(*confirmation);
  }
  fail(fmt::format("{}: the package still waits for a confirmation; nothing was queued", name));
  return std::nullopt;
}

int install_file(const std::string& file, const veldra::app::Approvals& approved) {
  // The file is read in this process and its content passed on, so a relative path means the
  // user's working folder and the command itself needs no path.
  auto bytes = veldra::platform::read_file(file);
  if (!bytes) return fail(fmt::format("read {}: {}", file, bytes.error()));
  Json array = Json::array();
  // The command takes the package as a JSON array of numbers. Reading through unsigned char keeps
  // them within 0 to 255: the byte 0xff becomes 255, where a signed char would give -1.
  for (unsigned char c : *bytes) array.push_back(c);
  auto answer =
      call_install("install_local_opk", Json{{"bytes", std::move(array)}}, approved, file);
  if (!answer) return kFailed;
  veldra::app::print_queued(*answer);
  return kOk;
}

int install_from_sources(const std::string& spec, const veldra::app::Approvals& approved) {
  std::string eid = spec;
  std::optional<std::string> version;
  if (auto at = spec.find('@'); at != std::string::npos) {
    eid = spec.substr(0, at);
    version = spec.substr(at + 1);
    if (eid.empty() || version->empty())
      return usage_error(fmt::format("`{}` is neither <eid>@<version> nor a file", spec),
                         "install");
  }
  auto sources = call_or_report("list_sources", Json::object());
  if (!sources) return kFailed;
  // Tested before searching: with no source the search could find nothing, and a message about a
  // missing release would hide the real cause.
  if (sources->empty())
    return fail(fmt::format(
        "no market source is configured to install `{}` from (add one: veldra-cli sources add "
        "<url>)",
        eid));
  // The search may match more than the exact eid. The other rows are kept too, because they serve
  // as suggestions when nothing can be picked.
  auto found = call_or_report("search_market", Json{{"query", eid}, {"lang", ""}});
  if (!found) return kFailed;
  std::vector<veldra::sources::SearchRow> rows;
  // The fields are filled by position, so their order here has to stay that of SearchRow.
  for (const auto& r : *found)
    rows.push_back({r["eid"], r["name"], r["description"], r["version"], r["target"], r["url"]});
  auto pick = veldra::sources::pick_release(
      rows, eid, version ? std::optional<std::string_view>(*version) : std::nullopt);
  if (!pick) {
    std::string offered;
    // Rows with the right eid mean that the extension exists but not in the requested version or
    // for this platform. They are listed with version, target and source, and an empty target is
    // shown as "any".
    for (const auto& r : rows) {
      if (r.eid != eid) continue;
      offered += fmt::format("{}{} {} ({})", offered.empty() ? "" : ", ", r.version,
                             r.target.empty() ? "any" : r.target, r.url);
    }
    std::string what = version ? fmt::format("`{}` {}", eid, *version) : fmt::format("`{}`", eid);
    std::string message =
        fmt::format("no release of {} for {} in the configured sources", what,
                    veldra::platform::kNativeDir);
    // No row has this eid, so it is probably misspelled, and a misspelled query may match nothing
    // at all. The second search, with an empty query, widens the names to choose from. If it
    // fails, its own error is printed and the suggestion uses the rows of the first search.
    if (offered.empty()) {
      std::vector<std::string> eids;
      for (const auto& r : rows) eids.push_back(r.eid);
      auto all = call_or_report("search_market", Json{{"query", ""}, {"lang", ""}});
      if (all)
        for (const auto& r : *all) eids.push_back(r["eid"].get<std::string>());
      if (auto near = closest(eid, eids)) message += fmt::format(" (did you mean `{}`?)", *near);
    } else {
      message += "; they offer " + offered;
    }
    return fail(message);
  }
  // All four values come from the picked row and not from what the user typed, so the command is
  // asked for exactly the release that was chosen, at the source that offered it.
  auto answer = call_install("install_extension",
                             Json{{"eid", pick->eid},
                                  {"version", pick->version},
                                  {"target", pick->target},
                                  {"url", pick->url}},
                             approved);
  if (!answer) return kFailed;
  std::cout << fmt::format(
      "queued `{}` {} from {}: installed at the next start of the program (or now: veldra-cli "
      "apply-pending)\n",
      shown(pick->eid), shown(pick->version), shown(pick->url));
  const std::string publisher = answer->value("publisher", "");
  std::cout << (publisher.empty() ? std::string("Unsigned\n") : fmt::format("Signed {}\n", publisher));
  const std::string warning = answer->value("warning", "");
  // On standard error, so standard output holds just the result. The package is queued by now; a
  // warning does not change the exit code.
  if (!warning.empty()) std::fprintf(stderr, "warning: %s\n", shown(warning).c_str());
  return kOk;
}

int install(const std::string& arg, const veldra::app::Approvals& approved) {
  std::error_code ec;
  // A name with a slash or the .opk ending is taken as a file even when none exists: a wrong path
  // then gives a read error and not a search of the markets. A bare name such as "clock" is a file
  // only if a regular file of that name lies in the working folder; a folder of that name does not
  // count.
  if (arg.ends_with(".opk") || arg.find('/') != std::string::npos || fs::is_regular_file(arg, ec))
    return install_file(arg, approved);
  return install_from_sources(arg, approved);
}

// Reads the configuration, lets `change` edit it, writes it back when it changed.
template <class Change>
int edit_config(Change change) {
  // Reading and writing are two separate commands, and `change` runs between them on a copy. It
  // should only edit the JSON it is given; messages belong after the call, once the write is known
  // to have worked.
  auto config = call_or_report("read_shell_config", Json::object());
  if (!config) return kFailed;
  Json next = *config;
  // Gives `change` a list to work on when the configuration has none, so the callers can push and
  // erase without checking.
  if (!next["extensions"].is_array()) next["extensions"] = Json::array();
  change(next);
  // The comparison is with the configuration as it was read, so a change that alters nothing runs
  // no write command at all. Enabling an extension that is already enabled leaves the file alone.
  if (next != *config && !call_or_report("write_shell_config", Json{{"config", next}}))
    return kFailed;
  return kOk;
}

// Takes an eid out of the enabled list, and out of the home.
void remove_from_config(Json& config, const std::string& eid) {
  auto& list = config["extensions"];
  // remove() shifts the remaining entries forward and erase() cuts off the rest, so an eid listed
  // twice disappears completely.
  list.erase(std::remove(list.begin(), list.end(), Json(eid)), list.end());
  // The home must not point to an extension that is no longer enabled. Another extension's home is
  // left as it is.
  if (config["home"] == Json(eid)) config["home"] = nullptr;
}

int uninstall(const std::string& eid) {
  auto installed = read_installed();
  if (!installed) return kFailed;
  if (!check_known(*installed, eid)) return kFailed;
  // The removal is queued before the configuration is touched: if the command refuses, the
  // extension stays enabled and keeps its place as home.
  if (!call_or_report("uninstall_extension", Json{{"eid", eid}})) return kFailed;
  if (edit_config([&](Json& c) { remove_from_config(c, eid); }) != kOk) return kFailed;
  std::cout << fmt::format(
      "uninstall `{}` queued: removed at the next start of the program (or now: veldra-cli "
      "apply-pending)\n",
      shown(eid));
  return kOk;
}

// Serves both `enable` and `disable`; `on` is the wanted state. Either way the eid has to be
// installed or waiting for installation.
int enable(const std::string& eid, bool on) {
  auto installed = read_installed();
  if (!installed) return kFailed;
  if (!check_known(*installed, eid)) return kFailed;
  bool was = false;
  int rc = edit_config([&](Json& c) {
    // Noted before the list is edited, because the message at the end depends on the earlier
    // state. The variable lives outside the lambda for that reason.
    was = contains(c["extensions"], eid);
    if (on && !was) c["extensions"].push_back(eid);
    if (!on) remove_from_config(c, eid);
  });
  if (rc != kOk) return rc;
  if (on) {
    // Done even when the extension was in the list already, since the crash record is kept apart
    // from the configuration. It follows the successful write, so a failed enable does not reset
    // the crash count.
    auto cleared = veldra::crashes::clear_automatic_disable(veldra::platform::data_root(), eid);
    if (!cleared) return fail(cleared.error());
    if (*cleared)
      std::cout << fmt::format("`{}` is no longer disabled for its crashes\n", shown(eid));
  }
  // Equal values mean there was nothing to do: on and already listed, or off and not listed. In
  // the second case the home is still cleared if it named this eid.
  if (on == was)
    std::cout << fmt::format("`{}` was already {}\n", shown(eid), on ? "enabled" : "disabled");
  else
    std::cout << fmt::format("`{}` {} (takes effect at the next start)\n", shown(eid),
                             on ? "enabled" : "disabled");
  return kOk;
}

int list_crashes(bool as_json) {
  // Read straight from the data root and not through the command table, so listing crashes needs
  // no registry, loads no extension and works while the program is running.
  auto crashes = veldra::crashes::read_crashes(veldra::platform::data_root());
  if (!crashes) return fail(crashes.error());
  if (as_json) {
    Json out = Json::array();
    for (const auto& c : *crashes)
      out.push_back(Json{{"eid", c.eid}, {"step", c.step}, {"time", c.time},
                         {"version", c.version}, {"signal", c.signal}});
    std::cout << pretty(out) << "\n";
    return kOk;
  }
  if (crashes->empty()) {
    std::cout << "no crashes recorded\n";
    return kOk;
  }
  for (const auto& c : *crashes) {
    // A time past the year 9999 (a damaged record) is shown as "?".
    std::string when = "?";
    // The upper bound is 9999-12-31 23:59:59 UTC, the last second with a four-digit year; a later
    // one would also break the column width. A negative time is shown as "?" too.
    if (c.time >= 0 && c.time <= 253402300799) {
      const auto u = veldra::platform::utc_fields(static_cast<int64_t>(c.time));
      when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z", u.year, u.month, u.day, u.hour,
                         u.minute, u.second);
    }
    // An empty eid stands for a crash outside extension code; the version is then left out as
    // well, so the column holds a single dash.
    const std::string who = c.eid.empty() ? std::string("-") : c.eid + " " + c.version;
    std::cout << fmt::format("{}  {:<30}  {:<16}  {}\n", when, who, c.step,
                             c.signal != 0 ? fmt::format("signal {}", c.signal) : std::string("-"));
  }
  return kOk;
}

int set_home(const std::string& eid) {
  // "--none" is no eid, so it skips the check. It passes the option test in run_verb through an
  // exception made for it there.
  if (eid != "--none") {
    auto installed = read_installed();
    if (!installed) return kFailed;
    if (!check_known(*installed, eid)) return kFailed;
  }
  int rc = edit_config([&](Json& c) {
    if (eid == "--none") {
      c["home"] = nullptr;
      return;
    }
    // The home has to be enabled as well. Both changes go into the same write, so the file does
    // not hold a home that is missing from the list.
    if (!contains(c["extensions"], eid)) c["extensions"].push_back(eid);
    c["home"] = eid;
  });
  if (rc != kOk) return rc;
  std::cout << (eid == "--none" ? std::string("no home extension\n")
                                : fmt::format("home extension: `{}`\n", shown(eid)));
  return kOk;
}

int dev(const std::string& folder) {
  std::error_code ec;
  // The target of a symbolic link is resolved from the folder that holds the link, not from the
  // working folder. A relative "clock" typed in /work therefore has to be stored as /work/clock.
  const fs::path dir = fs::absolute(folder, ec);
  if (ec || !fs::is_directory(dir, ec)) return fail(fmt::format("{} is not a folder", folder));
  auto text = veldra::platform::read_file(dir / "meta.json");
  if (!text) return fail(fmt::format("read {}: {}", (dir / "meta.json").string(), text.error()));
  // The link is named after the eid in the manifest and not after the folder, so a project may
  // live in a folder of another name.
  auto manifest = veldra::registry::parse_manifest(*text);
  if (!manifest) return fail(fmt::format("{}: {}", (dir / "meta.json").string(), manifest.error()));
  const std::string eid = manifest->eid;
  // The eid becomes a file name below the extensions root, so it has to be a single path segment
  // before it is joined to a path. This has to stay ahead of the first use of `link`.
  if (auto ok = veldra::registry::check_path_segment("eid", eid); !ok) return fail(ok.error());
  if (veldra::install::only_signed_packages(veldra::platform::data_root()))
    return fail(
        "\"only signed packages\" is on and a development link is not signed; turn it off "
        "first (veldra-cli trust only-signed off)");
  // Taken after the checks, which only read, and before the first change. It has to cover both the
  // look at the existing entry and the creation of the link, so that the entry cannot change
  // between the two under another holder of the lock.
  auto lock = claim_or_refuse("dev");
  const fs::path root = veldra::platform::extensions_root(veldra::platform::data_root());
  const fs::path link = root / eid;
  // The result is not tested here; if the folder could not be made, creating the link below fails
  // and reports it.
  fs::create_directories(root, ec);
  // The link test has to come first, because exists() follows links: a linked folder would look
  // like an installed package, and a link to a vanished folder like nothing at all. Removing a
  // link leaves the folder it points to untouched.
  if (fs::is_symlink(link, ec)) {
    fs::remove(link, ec);
  } else if (fs::exists(link, ec)) {
    return fail(fmt::format(
        "`{}` is installed from a package; uninstall it first (veldra-cli uninstall {})", eid,
        eid));
  }
  fs::create_directory_symlink(dir, link, ec);
  if (ec) return fail(fmt::format("link {}: {}", link.string(), ec.message()));
  // Released before the configuration is edited, because a command that changes files claims the
  // lock itself in run_command and would meet the claim still held here.
  lock.reset();
  int rc = edit_config([&](Json& c) {
    // Linking the same extension again finds it in the list, and the configuration is then not
    // written.
    if (!contains(c["extensions"], eid)) c["extensions"].push_back(eid);
  });
  if (rc != kOk) return rc;
  std::cout << fmt::format("`{}` linked for development: {} -> {}\n", shown(eid),
                           shown(link.string()), shown(dir.string()));
  return kOk;
}

int apply_pending() {
  // Kept in a local until the function returns, so the markers, the changes and the report all
  // fall under one claim.
  auto lock = claim_or_refuse("apply-pending");
  // Taken before the markers are applied, because the report below goes through this list. Read
  // afterwards, it would hold just what is still waiting.
  const auto before = queued_work();
  auto roots = open_log();
  veldra::app::apply_markers(roots);
  // What the markers did, read back from the registry now on disk.
  auto registry = veldra::app::build_registry(roots);
  int failures = 0;
  for (const auto& [eid, what] : before) {
    // The outcome is read from the registry: an install is reported as done when the eid is found,
    // a removal when it is not. Other combinations count as failures, and the loop goes on so that
    // the remaining entries are reported too.
    auto record = registry->find_extension(eid);
    if (what == "install" && record) {
      std::cout << fmt::format("installed `{}` {}\n", shown(eid), shown(record->version));
    } else if (what == "uninstall" && !record) {
      std::cout << fmt::format("removed `{}`\n", shown(eid));
    } else {
      ++failures;
      std::fprintf(stderr, "veldra-cli: %s of `%s` failed%s\n", what.c_str(), shown(eid).c_str(),
                   g_verbose ? "" : " (run with -v to see why)");
    }
  }
  if (before.empty()) std::cout << "nothing queued\n";
  return failures ? kFailed : kOk;
}

// The checks and the writing are done by pack_extension; this function turns its answer into
// lines. Warnings go to standard error and leave the exit code at 0, errors end in 1.
int pack(const std::string& dir, const std::string& out, bool load) {
  veldra::app::PackOptions options;
  options.load_libraries = load;
  auto packed = veldra::app::pack_extension(dir, out, options);
  if (!packed) {
    // One line per error found.
    const std::string& errors = packed.error();
    // The errors arrive as one text separated by newlines. They are split before printing because
    // fail() puts the program's name in front and escapes control characters, so a newline inside
    // would not start a new line. "a\nb" gives two messages, and a newline at the very end adds no
    // empty one.
    for (size_t from = 0; from < errors.size();) {
      size_t end = errors.find('\n', from);
      if (end == std::string::npos) end = errors.size();
      fail(errors.substr(from, end - from));
      from = end + 1;
    }
    return kFailed;
  }
  for (const auto& w : packed->warnings)
    std::fprintf(stderr, "pack: warning: %s\n", shown(w).c_str());
  std::cout << fmt::format("packed `{}` {}: {} file(s), {} bytes -> {} ({} bytes)\n",
                           shown(packed->eid), shown(packed->version), packed->files,
                           packed->bytes, shown(veldra::platform::display(out)),
                           packed->archive_bytes);
  return kOk;
}

int new_extension(const std::string& eid, const std::string& folder,
                  const veldra::app::NewOptions& options) {
  // On success the answer is the list of files written, which is printed for the user. The folder
  // is used as given, so a relative one is created from the working folder.
  auto written = veldra::app::write_new_extension(folder, eid, options);
  if (!written) return fail("new: " + written.error());
  std::cout << fmt::format("wrote `{}` into {}:\n", shown(eid), shown(folder));
  for (const auto& f : *written) std::cout << "  " << shown(f) << "\n";
  std::cout << "next: see " << shown((fs::path(folder) / "README.md").string()) << "\n";
  return kOk;
}

// Takes an array, also for a single source, so `add` and `refresh` show their result in the same
// layout as the list.
void print_sources(const Json& sources) {
  if (sources.empty()) std::cout << "no market source\n";
  for (const auto& s : sources)
    std::cout << fmt::format("{:<20} {:<40} {}\n", shown(s["rid"].get<std::string>()),
                             shown(s["url"].get<std::string>()), shown(pick_text(s["name"])));
}

int sources(const std::vector<std::string>& a, bool as_json) {
  // The arguments still include the verb itself at index 0, and --json has been taken out, so a
  // size of 1 means plain `sources`. The actions need exactly three: verb, action and value.
  if (a.size() == 1) {
    auto listed = call_or_report("list_sources", Json::object());
    if (!listed) return kFailed;
    if (as_json)
      std::cout << pretty(*listed) << "\n";
    else
      print_sources(*listed);
    return kOk;
  }
  if (a.size() != 3) return usage_error("wrong number of arguments", "sources");
  if (a[1] == "remove") {
    if (!call_or_report("remove_source", Json{{"rid", a[2]}})) return kFailed;
    std::cout << fmt::format("source `{}` removed\n", shown(a[2]));
    return kOk;
  }
  std::optional<Json> source;
  if (a[1] == "add")
    source = call_or_report("add_source", Json{{"url", a[2]}});
  else if (a[1] == "refresh")
    source = call_or_report("refresh_source", Json{{"rid", a[2]}});
  else
    return usage_error(fmt::format("unknown sources action `{}`", a[1]), "sources");
  if (!source) return kFailed;
  if (as_json)
    std::cout << pretty(*source) << "\n";
  else
    print_sources(Json::array({*source}));
  // Reached after a successful add or refresh; `remove` has returned earlier because it has no
  // source to show.
  return kOk;
}

int search(const std::vector<std::string>& a, bool as_json) {
  std::string text, lang;
  // Kept apart from `text` because an empty string is a valid search text: after `search ""` a
  // second text is still refused.
  bool have_text = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--lang") {
      if (i + 1 >= a.size()) return usage_error("--lang needs a language tag", "search");
      // The ++i consumes the tag, so it is not taken as the search text. The order does not
      // matter: `--lang de clock` and `clock --lang de` both give the text "clock" and the
      // language "de".
      lang = a[++i];
    } else if (!have_text) {
      text = a[i];
      have_text = true;
    } else {
      return usage_error("more than one search text", "search");
    }
  }
  auto rows = call_or_report("search_market", Json{{"query", text}, {"lang", lang}});
  if (!rows) return kFailed;
  if (as_json) {
    std::cout << pretty(*rows) << "\n";
    return kOk;
  }
  // The message goes to standard output with exit code 0: an empty result is an answer, not a
  // failure.
  if (rows->empty()) std::cout << "nothing found\n";
  for (const auto& r : *rows)
    std::cout << fmt::format("{:<24} {:<10} {:<14} {:<24} {}\n", shown(r["eid"].get<std::string>()),
                             shown(r["version"].get<std::string>()),
                             shown(r["target"].get<std::string>()),
                             shown(r["name"].get<std::string>()), shown(r["url"].get<std::string>()));
  return kOk;
}

// Takes `flag` out of the arguments; whether it was there.
bool take_flag(std::vector<std::string>& a, std::string_view flag) {
  // The search starts after the verb, so the vector must hold at least that. Just the first
  // occurrence is taken out; a flag given twice is left once and run_verb then refuses it as
  // unknown.
  auto it = std::find(a.begin() + 1, a.end(), flag);
  if (it == a.end()) return false;
  a.erase(it);
  return true;
}

// Works on its own copy of the arguments, because the steps remove what they have understood:
// first help, then the flags of this verb, then a check that no other option is left, and last the
// count. The counts below therefore do not include flags, and a flag may stand anywhere after the
// verb.
int run_verb(std::vector<std::string> a) {
  const std::string verb = a[0];
  const Verb* v = find_verb(verb);
  if (!v) {
    std::vector<std::string> names;
    for (const auto& k : kVerbs) names.push_back(k.name);
    std::string problem = fmt::format("unknown verb `{}`", verb);
    if (auto near = closest(verb, names)) problem += fmt::format(" (did you mean `{}`?)", *near);
    return usage_error(problem);
  }
  // `invoke` is left out because its arguments belong to the command it runs. It shows its help
  // just when --help or -h is the sole argument.
  if (verb != "invoke" && (take_flag(a, "--help") || take_flag(a, "-h")))
    return print_verb_help(*v);
  if (verb == "invoke" && a.size() == 2 && (a[1] == "--help" || a[1] == "-h"))
    return print_verb_help(*v);
  const bool takes_json =
      verb == "list" || verb == "search" || verb == "sources" || verb == "crashes";
  // The verb is tested first, so for other verbs the flag stays in the arguments and is refused
  // below. The same pattern limits the flags that follow to their own verb.
  const bool as_json = takes_json && take_flag(a, "--json");
  const bool no_load = verb == "pack" && take_flag(a, "--no-load");
  const bool only_page = verb == "new" && take_flag(a, "--page");
  const bool only_native = verb == "new" && take_flag(a, "--native");
  veldra::app::Approvals approved;
  if (verb == "install") {
    approved.new_key = take_flag(a, "--trust-new-key");
    approved.downgrade = take_flag(a, "--allow-downgrade");
  }
  // Any other option is a mistake (search's --lang is handled there).
  for (size_t i = 1; i < a.size(); ++i) {
    // A lone "-" is too short to be an option. The arguments of `invoke` are exempt, because JSON
    // such as -1 also starts with a dash.
    const bool option = a[i].size() > 1 && a[i][0] == '-' && a[i] != "--none" && a[i] != "--lang";
    if (option && verb != "invoke")
      return usage_error(fmt::format("unknown option `{}`", a[i]), verb);
  }
  auto wrong_count = [&] { return usage_error("wrong number of arguments", verb); };

  if (verb == "help") {
    if (a.size() == 1) {
      print_overview(stdout);
      return kOk;
    }
    if (a.size() != 2) return wrong_count();
    if (const Verb* h = find_verb(a[1])) return print_verb_help(*h);
    return usage_error(fmt::format("unknown verb `{}`", a[1]));
  }
  if (verb == "invoke") {
    if (a.size() != 2 && a.size() != 3) return wrong_count();
    return invoke(a[1], a.size() == 3 ? a[2] : "");
  }
  if (verb == "commands") {
    if (a.size() != 1) return wrong_count();
    // The names come from the specs of the table, which needs no handlers, no registry and no log
    // to list them.
    veldra::commands::CommandTable table;
    for (const auto& s : table.specs()) std::cout << s.name << "\n";
    return kOk;
  }
  if (verb == "sources") return sources(a, as_json);
  if (verb == "crashes") {
    if (a.size() != 1) return wrong_count();
    return list_crashes(as_json);
  }
  if (verb == "search") return search(a, as_json);
  if (verb == "list" || verb == "apply-pending") {
    if (a.size() != 1) return wrong_count();
    return verb == "list" ? list(as_json) : apply_pending();
  }
  if (verb == "pack") {
    if (a.size() != 3) return wrong_count();
    return pack(a[1], a[2], !no_load);
  }
  if (verb == "new") {
    if (a.size() != 2 && a.size() != 3) return wrong_count();
    veldra::app::NewOptions options;
    // With neither flag the defaults of NewOptions stand. With one flag, --page for example, page
    // becomes true and native false. With both flags both become true.
    if (only_page || only_native) {
      options.page = only_page;
      options.native = only_native;
    }
    // Without a folder the eid itself is the folder name, relative to the working folder.
    return new_extension(a[1], a.size() == 3 ? a[2] : a[1], options);
  }
  // The verbs from here on take exactly one argument, so the count is tested once for them. A new
  // verb with another count needs its branch above this line.
  if (a.size() != 2) return wrong_count();
  if (verb == "install") return install(a[1], approved);
  if (verb == "uninstall") return uninstall(a[1]);
  if (verb == "enable") return enable(a[1], true);
  if (verb == "disable") return enable(a[1], false);
  if (verb == "home") return set_home(a[1]);
  if (verb == "dev") return dev(a[1]);
  // Reached by a verb that has a row in kVerbs but no branch above, if it was not taken by
  // run_trust_verb before.
  return wrong_count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Leading options apply to the whole run.
  while (!a.empty() && (a[0] == "-v" || a[0] == "--verbose")) {
    // -v is recognised just in front of the verb; behind it, it is an argument of that verb. The
    // flag has to be set before a command runs, because open_log reads it then.
    g_verbose = true;
    a.erase(a.begin());
  }
  // Starting without a verb is a usage error: the same text as for help, but on standard error and
  // with exit code 2.
  if (a.empty()) {
    print_overview(stderr);
    return kUsage;
  }
  // The child side of pack's ABI check: load one library, print what it reports.
  if (a.size() == 2 && a[0] == veldra::app::kProbeVerb) return veldra::app::abi_probe_main(a[1].c_str());
  if (a[0] == "--version") {
    std::cout << "veldra-cli " << VELDRA_VERSION << "\n";
    return kOk;
  }
  if (a[0] == "--help" || a[0] == "-h") {
    print_overview(stdout);
    return kOk;
  }
  // run_trust_verb sees the arguments first. A value is the exit code of a verb it handled; an
  // empty result passes them on to run_verb. A verb taken here does not go through the flag and
  // count checks there.
  if (auto rc = veldra::app::run_trust_verb(a)) return *rc;
  return run_verb(std::move(a));
}
