// veldra-cli: the program's commands without a window, against the data root beside this
// executable, plus `pack` for extension authors and a few verbs for people that call the
// same commands and print their answers as text.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/pack.h"
#include "app/startup.h"
#include "caphost/native_setup.h"
#include "install/market_install.h"
#include "shell_api/shell.h"
#include "commands/command_table.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "registry/registry.h"

namespace {

using veldra::commands::Json;
namespace fs = std::filesystem;

int usage() {
  std::fputs(
      "usage: veldra-cli invoke <command> ['<json args>']   run one command, print its answer\n"
      "       veldra-cli apply-pending                      apply queued installs/uninstalls now\n"
      "       veldra-cli commands                           list the commands\n"
      "       veldra-cli pack <dir> <out.opk>               check an extension folder, package it\n"
      "       veldra-cli list                               installed extensions\n"
      "       veldra-cli install <file.opk>                 queue a package for the next start\n"
      "       veldra-cli uninstall <eid>                    queue an uninstall for the next start\n"
      "       veldra-cli home <eid>|--none                  choose the home extension\n"
      "       veldra-cli sources [add <url> | refresh <rid> | remove <rid>]\n"
      "       veldra-cli search [<text>] [--lang <tag>]     search every market source\n",
      stderr);
  return 2;
}

// Commands that change files, and apply-pending, run only while the program is not
// running on the same data root: the lock is held until this process ends.
std::optional<veldra::platform::InstanceLock> claim_or_refuse(const std::string& what) {
  auto claimed = veldra::platform::try_claim_instance(veldra::platform::data_root(), false);
  if (!claimed) {
    std::fprintf(stderr, "veldra-cli: %s\n", claimed.error().c_str());
    std::exit(1);
  }
  if (!*claimed) {
    std::fprintf(stderr,
                 "veldra-cli: Veldra is running on this data root; `%s` changes files and must "
                 "wait until it quits\n",
                 what.c_str());
    std::exit(1);
  }
  return std::move(*claimed);
}

// How much of the log a run shows on standard error: `invoke` shows the program's own
// lines as the configuration asks; the verbs for people only warnings and errors.
enum class Chatter { as_configured, quiet };

// Draws download progress on standard error, which must be a terminal: the only page
// event a command-line run shows. "[#####     ]  42%  1.2 MiB of 2.9 MiB", one line
// redrawn in place and ended with a newline when the run ends.
class TerminalProgress final : public veldra::Shell {
 public:
  ~TerminalProgress() override {
    if (drawn_) std::fputs("\n", stderr);
  }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event != veldra::install::kDownloadProgressEvent || !payload.is_object()) return;
    const auto received = payload.value("received", uint64_t{0});
    const auto& total = payload["total"];
    const auto mib = [](uint64_t b) { return static_cast<double>(b) / (1 << 20); };
    std::string line;
    if (total.is_number_unsigned() && total.get<uint64_t>() > 0) {
      const uint64_t all = total.get<uint64_t>();
      const uint64_t part = std::min(received, all);
      const int width = 30, filled = static_cast<int>(part * width / all);
      line = fmt::format("\r[{}{}] {:3}%  {:.1f} MiB of {:.1f} MiB", std::string(filled, '#'),
                         std::string(width - filled, ' '), part * 100 / all, mib(part), mib(all));
    } else {
      line = fmt::format("\r{:.1f} MiB received", mib(received));
    }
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
veldra::commands::Result run_command(const std::string& name, const Json& args, Chatter chatter) {
  veldra::commands::CommandTable table;
  veldra::commands::install_all_handlers(table);
  const auto* spec = table.find(name);
  if (!spec) return std::unexpected(fmt::format("Command {} not found", name));
  std::optional<veldra::platform::InstanceLock> lock;
  if (spec->mutates) lock = claim_or_refuse(name);

  veldra::app::Roots roots;
  if (chatter == Chatter::as_configured) {
    roots = veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  } else {
    roots = {veldra::platform::program_root(), veldra::platform::data_root()};
    veldra::log::open_stderr_only(veldra::log::Level::warn);
  }
  // A data root without extensions has nothing to discover; discovery would say so at
  // error level, which is noise for the verbs (`invoke` keeps the program's own lines).
  std::unique_ptr<veldra::Registry> registry;
  std::error_code ec;
  const fs::path extensions = roots.data_root / "extensions";
  if (chatter == Chatter::quiet && !fs::exists(extensions, ec))
    registry = std::make_unique<veldra::Registry>(extensions,
                                                  std::vector<veldra::registry::ExtensionRecord>{});
  else
    registry = veldra::app::build_registry(roots);
  veldra::commands::Context ctx;
  ctx.registry = registry.get();
  // Progress only for people watching: nothing when standard error is a file or a pipe.
  std::optional<TerminalProgress> progress;
  if (::isatty(STDERR_FILENO)) ctx.shell = &progress.emplace();
  // Native capabilities are loaded and booted only for the commands that reach them.
  std::optional<veldra::native::NativeState> native;
  if (spec->needs_native) {
    native = veldra::native::setup_native(*registry, nullptr,
                                          veldra::native::enabled_extensions(roots.data_root));
    ctx.caphost = native->caphost.get();
  }
  return table.call(name, args, ctx);
}

std::string compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text from outside (packages, markets, the command line) as it may reach a terminal:
// control characters escaped, so no row can move the cursor or send a terminal escape.
std::string shown(std::string_view text) {
  return veldra::platform::printable(text);
}

void print_error(const std::string& text) {
  std::fprintf(stderr, "%s\n", shown(text).c_str());
}

int invoke(const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    args = Json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
      std::fputs("veldra-cli: the arguments are not valid JSON\n", stderr);
      return 2;
    }
  }
  auto result = run_command(name, args, Chatter::as_configured);
  if (!result) {
    print_error(result.error());
    return 1;
  }
  std::cout << compact(*result) << "\n";
  return 0;
}

// For the verbs: the answer, or the error printed and exit code 1.
std::optional<Json> call_or_report(const std::string& name, const Json& args) {
  auto result = run_command(name, args, Chatter::quiet);
  if (!result) {
    print_error(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

int apply_pending() {
  auto lock = claim_or_refuse("apply-pending");
  auto roots = veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  const size_t n = veldra::app::apply_markers(roots);
  std::cout << n << " marker(s) applied\n";
  return 0;
}

int pack(const std::string& dir, const std::string& out) {
  auto packed = veldra::app::pack_extension(dir, out);
  if (!packed) {
    print_error(packed.error());
    return 1;
  }
  for (const auto& w : packed->warnings) print_error("pack: warning: " + w);
  std::cout << fmt::format("packed `{}` {}: {} file(s), {} bytes -> {} ({} bytes)\n",
                           shown(packed->eid), shown(packed->version), packed->files, packed->bytes,
                           shown(veldra::platform::display(out)), packed->archive_bytes);
  return 0;
}

// The text of a language map for people: "default", else "en", else any entry.
std::string pick_text(const Json& map) {
  if (!map.is_object() || map.empty()) return "";
  for (const char* key : {"default", "en"}) {
    auto it = map.find(key);
    if (it != map.end() && it->is_string()) return it->get<std::string>();
  }
  return map.begin()->is_string() ? map.begin()->get<std::string>() : "";
}

int list() {
  auto config = call_or_report("read_shell_config", Json::object());
  if (!config) return 1;
  auto extensions = call_or_report("list_extensions", Json::object());
  if (!extensions) return 1;
  const Json& enabled = (*config)["extensions"];
  const Json& home = (*config)["home"];
  if (extensions->empty()) std::cout << "no extension installed\n";
  for (const auto& e : *extensions) {
    const std::string eid = e["eid"].get<std::string>();
    std::string state = std::find(enabled.begin(), enabled.end(), Json(eid)) != enabled.end()
                            ? "enabled"
                            : "disabled";
    if (home.is_string() && home.get<std::string>() == eid) state += ",home";
    std::string kinds;
    if (e["has_ui"].get<bool>()) kinds = "page";
    if (e["has_native"].get<bool>()) kinds += kinds.empty() ? "native" : "+native";
    std::cout << fmt::format("{:<24} {:<10} {:<16} {:<12} {}\n", shown(eid),
                             shown(e["version"].get<std::string>()), state,
                             kinds.empty() ? "-" : kinds, shown(pick_text(e["name"])));
  }
  return 0;
}

int install(const std::string& file) {
  auto bytes = veldra::platform::read_file(file);
  if (!bytes) {
    print_error(fmt::format("read {}: {}", file, bytes.error()));
    return 1;
  }
  Json array = Json::array();
  for (unsigned char c : *bytes) array.push_back(c);
  auto answer = call_or_report("install_local_opk", Json{{"bytes", std::move(array)}});
  if (!answer) return 1;
  std::cout << fmt::format(
      "queued `{}` {}: installed at the next start of the program (or now: veldra-cli "
      "apply-pending)\n",
      shown((*answer)["eid"].get<std::string>()), shown((*answer)["version"].get<std::string>()));
  return 0;
}

int uninstall(const std::string& eid) {
  if (!call_or_report("uninstall_extension", Json{{"eid", eid}})) return 1;
  std::cout << fmt::format(
      "uninstall `{}` queued: removed at the next start of the program (or now: veldra-cli "
      "apply-pending)\n",
      shown(eid));
  return 0;
}

int set_home(const std::string& eid) {
  auto config = call_or_report("read_shell_config", Json::object());
  if (!config) return 1;
  (*config)["home"] = eid == "--none" ? Json(nullptr) : Json(eid);
  if (!call_or_report("write_shell_config", Json{{"config", *config}})) return 1;
  std::cout << (eid == "--none" ? std::string("no home extension\n")
                                : fmt::format("home extension: `{}`\n", shown(eid)));
  return 0;
}

void print_sources(const Json& sources) {
  if (sources.empty()) std::cout << "no market source\n";
  for (const auto& s : sources)
    std::cout << fmt::format("{:<20} {:<40} {}\n", shown(s["rid"].get<std::string>()),
                             shown(s["url"].get<std::string>()), shown(pick_text(s["name"])));
}

int sources(const std::vector<std::string>& a) {
  if (a.size() == 1) {
    auto listed = call_or_report("list_sources", Json::object());
    if (!listed) return 1;
    print_sources(*listed);
    return 0;
  }
  if (a.size() != 3) return usage();
  if (a[1] == "remove") {
    if (!call_or_report("remove_source", Json{{"rid", a[2]}})) return 1;
    std::cout << fmt::format("source `{}` removed\n", shown(a[2]));
    return 0;
  }
  std::optional<Json> source;
  if (a[1] == "add")
    source = call_or_report("add_source", Json{{"url", a[2]}});
  else if (a[1] == "refresh")
    source = call_or_report("refresh_source", Json{{"rid", a[2]}});
  else
    return usage();
  if (!source) return 1;
  print_sources(Json::array({*source}));
  return 0;
}

int search(const std::vector<std::string>& a) {
  std::string text, lang;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--lang" && i + 1 < a.size())
      lang = a[++i];
    else if (text.empty())
      text = a[i];
    else
      return usage();
  }
  auto rows = call_or_report("search_market", Json{{"query", text}, {"lang", lang}});
  if (!rows) return 1;
  if (rows->empty()) std::cout << "nothing found\n";
  for (const auto& r : *rows)
    std::cout << fmt::format("{:<24} {:<10} {:<14} {:<24} {}\n", shown(r["eid"].get<std::string>()),
                             shown(r["version"].get<std::string>()),
                             shown(r["target"].get<std::string>()),
                             shown(r["name"].get<std::string>()), shown(r["url"].get<std::string>()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  const std::string& verb = a[0];
  if (verb == "invoke" && (a.size() == 2 || a.size() == 3))
    return invoke(a[1], a.size() == 3 ? a[2] : "");
  if (verb == "apply-pending" && a.size() == 1) return apply_pending();
  if (verb == "commands" && a.size() == 1) {
    veldra::commands::CommandTable table;
    for (const auto& s : table.specs()) std::cout << s.name << "\n";
    return 0;
  }
  if (verb == "pack" && a.size() == 3) return pack(a[1], a[2]);
  if (verb == "list" && a.size() == 1) return list();
  if (verb == "install" && a.size() == 2) return install(a[1]);
  if (verb == "uninstall" && a.size() == 2) return uninstall(a[1]);
  if (verb == "home" && a.size() == 2) return set_home(a[1]);
  if (verb == "sources") return sources(a);
  if (verb == "search") return search(a);
  return usage();
}
