// `start_report` and `page_hook`: what the window learns about the last run and safe mode,
// and how the page tells the crash record which module hook it runs.
#include <fmt/format.h>

#include "caphost/crashes.h"
#include "commands/command_table.h"
#include "commands/module_commands.h"
#include "registry/registry.h"

namespace veldra::crashes {
namespace {

using commands::Json;
using platform::crash::Step;

Result<commands::Json> start_report(const commands::Args&, commands::Context&) {
  Json out = Json::object();
  out["safeMode"] = safe_mode();
  out["notice"] = nullptr;
  if (const auto& f = start_finding()) {
    Json n = Json::object();
    n["eid"] = f->crash.eid;
    n["version"] = f->crash.version;
    n["step"] = f->crash.step;
    n["phrase"] = f->step_phrase;
    n["text"] = f->notice;
    n["streak"] = f->streak;
    n["disabled"] = f->disabled;
    n["offerSafeMode"] = f->offer_safe_mode;
    out["notice"] = std::move(n);
  }
  return out;
}

Result<commands::Json> page_hook(const commands::Args& args, commands::Context& ctx) {
  const std::string& eid = args.str("eid");
  const std::string& key = args.str("step");
  if (key.empty()) {
    platform::crash::set_page_mark(0, Step::none);
    return Json(nullptr);
  }
  const Step step = platform::crash::step_from_key(key);
  if (step != Step::page_configure && step != Step::page_boot && step != Step::page_run)
    return std::unexpected(fmt::format("unknown page hook step `{}`", key));
  // Only installed extensions get a number in the record: page text cannot fill it.
  std::string version;
  bool known = false;
  if (ctx.registry != nullptr) {
    ctx.registry->read([&](const std::vector<registry::ExtensionRecord>& records) {
      for (const auto& r : records) {
        if (r.eid == eid) {
          version = r.version;
          known = true;
        }
      }
    });
  }
  if (!known) return std::unexpected(fmt::format("no extension `{}` is installed", eid));
  platform::crash::set_page_mark(platform::crash::register_extension(eid, version), step);
  return Json(nullptr);
}

}  // namespace

void install_crash_commands(commands::CommandTable& table) {
  table.set_handler("start_report", start_report);
  table.set_handler("page_hook", page_hook);
}

}  // namespace veldra::crashes
