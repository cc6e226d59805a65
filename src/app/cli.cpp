// veldra-cli: the program's commands without a window, against the data root beside this
// executable.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "caphost/native_setup.h"
#include "commands/command_table.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "registry/registry.h"

namespace {

using veldra::commands::Json;

int usage() {
  std::fputs(
      "usage: veldra-cli invoke <command> ['<json args>']   run one command, print its answer\n"
      "       veldra-cli apply-pending                      apply queued installs/uninstalls now\n"
      "       veldra-cli commands                           list the commands\n",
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

int invoke(const std::string& name, const std::string& args_text) {
  Json args = Json::object();
  if (!args_text.empty()) {
    args = Json::parse(args_text, nullptr, false);
    if (args.is_discarded()) {
      std::fputs("veldra-cli: the arguments are not valid JSON\n", stderr);
      return 2;
    }
  }
  veldra::commands::CommandTable table;
  veldra::commands::install_all_handlers(table);
  const auto* spec = table.find(name);
  if (!spec) {
    std::fprintf(stderr, "Command %s not found\n", name.c_str());
    return 1;
  }
  std::optional<veldra::platform::InstanceLock> lock;
  if (spec->mutates) lock = claim_or_refuse(name);

  auto roots = veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  auto registry = veldra::app::build_registry(roots);
  veldra::commands::Context ctx;
  ctx.registry = registry.get();
  // Native capabilities are loaded and booted only for the commands that reach them.
  std::optional<veldra::native::NativeState> native;
  if (spec->needs_native) {
    native = veldra::native::setup_native(*registry, nullptr);
    ctx.caphost = native->caphost.get();
  }
  auto result = table.call(name, args, ctx);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::cout << result->dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

int apply_pending() {
  auto lock = claim_or_refuse("apply-pending");
  auto roots = veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  const size_t n = veldra::app::apply_markers(roots);
  std::cout << n << " marker(s) applied\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "invoke" && (a.size() == 2 || a.size() == 3))
    return invoke(a[1], a.size() == 3 ? a[2] : "");
  if (a[0] == "apply-pending" && a.size() == 1) return apply_pending();
  if (a[0] == "commands") {
    veldra::commands::CommandTable table;
    for (const auto& s : table.specs()) std::cout << s.name << "\n";
    return 0;
  }
  return usage();
}
