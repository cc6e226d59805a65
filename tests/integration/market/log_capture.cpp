// LogCapture (market_support.h) on its own, so that suites built for Windows, which have
// no child-process helpers, can read their log lines too.
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "market_support.h"

namespace veldra::test_support {

LogCapture::LogCapture(const std::filesystem::path& dir) {
  log::open(log::Level::trace, dir);
}

LogCapture::~LogCapture() {
  log::reset_for_tests();
}

std::string LogCapture::text() const {
  auto p = log::current_path();
  if (!p) return {};
  std::ifstream in(*p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> LogCapture::lines_with(const std::string& needle) const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace veldra::test_support
