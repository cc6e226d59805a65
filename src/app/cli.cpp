// veldra-cli: the program's commands without a window, against the data root beside this
// executable.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/startup.h"
#include "commands/command_table.h"

namespace {

using veldra::commands::Json;

int usage() {
  std::fputs(
      "usage: veldra-cli invoke <command> ['<json args>']\n"
      "       veldra-cli commands\n",
      stderr);
  return 2;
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
  auto roots = veldra::app::start_logging(veldra::app::LogSink::stderr_only);
  (void)roots;
  veldra::commands::CommandTable table;
  veldra::commands::install_all_handlers(table);
  veldra::commands::Context ctx;
  auto result = table.call(name, args, ctx);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::cout << result->dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  if (a[0] == "invoke" && (a.size() == 2 || a.size() == 3))
    return invoke(a[1], a.size() == 3 ? a[2] : "");
  if (a[0] == "commands") {
    veldra::commands::CommandTable table;
    for (const auto& s : table.specs()) std::cout << s.name << "\n";
    return 0;
  }
  return usage();
}
