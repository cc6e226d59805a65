/*
 * Takes a process from its command line to a running log and the set of extensions it may load.
 * start_logging comes first, since the others take the Roots it returns or write to the log it
 * opens. apply_markers can change what is installed, so its place is before build_registry, which
 * reads the result.
 */
#include "app/startup.h"

#include <fmt/format.h>

#include "commands/host_info.h"
#include "config/config.h"
#include "install/markers.h"
#include "install/trust.h"
#include "registry/registry.h"
#include "log/log.h"
#include "platform/layout.h"
#include "platform/crash_record.h"
#include "platform/paths.h"

namespace veldra::app {

Roots start_logging(LogSink sink) {
  Roots roots{platform::program_root(), platform::data_root()};
  // The order is fixed: the data root locates the configuration, and the configuration gives the
  // level the log opens with.
  auto cfg = config::load_shell_config(roots.data_root);
  // The log is not open yet: a configuration that fails to load is silently the empty one.
  config::ShellConfig config = cfg ? *cfg : config::ShellConfig::empty();
  const auto level = log::parse_level(config.log_level);
  if (sink == LogSink::file)
    log::open(level, platform::logs_dir(roots.data_root));
  else
    log::open_stderr_only(level);
  log::info(fmt::format(
      "{} v{} starting (program_root={}, data_root={}, user_data=program, log_level={})",
      commands::kDisplayName, VELDRA_VERSION, platform::display(roots.program_root),
      platform::display(roots.data_root), config.log_level));
  return roots;
}

}  // namespace veldra::app

namespace veldra::app {

std::unique_ptr<Registry> build_registry(const Roots& roots) {
  Registry found = registry::load_registry();
  // A development link carries no signature: with "only signed packages" on it is not
  // loaded at all.
  if (!install::only_signed_packages(roots.data_root)) return std::make_unique<Registry>(std::move(found));
  // The lambda's `auto` return type copies the list, so the filter below works on its own records
  // and `found` keeps all of them.
  auto records = found.read([](const auto& all) { return all; });
  // With three records of which one is a development link, two go into the new registry, under the
  // same root.
  std::erase_if(records, [](const registry::ExtensionRecord& r) {
    if (!r.development) return false;
    log::warn(fmt::format("extension `{}` is a development link and \"only signed packages\" is "
                          "on: not loaded",
                          r.eid));
    return true;
  });
  return std::make_unique<Registry>(found.root(), std::move(records));
}

}  // namespace veldra::app

namespace veldra::app {

size_t apply_markers(const Roots& roots) {
  const size_t n = install::apply_pending(roots.data_root);
  if (n != 0) log::info(fmt::format("startup: applied {} pending install/uninstall marker(s)", n));
  return n;
}

}  // namespace veldra::app

namespace veldra::app {

bool wants_safe_mode(const std::vector<std::string>& argv) {
  // Starts at 1 because argv[0] is the program. Only the exact word counts: `--safe-mode=1` does
  // not.
  for (size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--safe-mode") return true;
  return false;
}

void start_hang_watch() {
  // The message repeats this limit as text, so the two change together.
  platform::crash::start_hang_watch(std::chrono::seconds(10), [](std::string_view eid,
                                                                  std::string_view step) {
    log::warn(fmt::format("still waiting for {} {} after 10 s", eid, step));
  });
}

}  // namespace veldra::app
