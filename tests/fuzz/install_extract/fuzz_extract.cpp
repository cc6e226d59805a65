// Package extraction on arbitrary bytes: it may fail, but it never writes outside the
// destination and never creates anything but regular files and directories.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "install/installer.h"
#include "log/log.h"

namespace {
namespace fs = std::filesystem;

fs::path g_work;  // holds the package file and box/, the only place extraction may write

void require(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string templ = (fs::temp_directory_path() / "veldra-fuzz-extract-XXXXXX").string();
  require(::mkdtemp(templ.data()) != nullptr);
  g_work = templ;
  // Debug lines below the minimum are not even formatted.
  veldra::log::open_stderr_only(veldra::log::Level::error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path package = g_work / "p.opk";
  const fs::path box = g_work / "box";
  const fs::path dest = box / "dest";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(box);
  (void)veldra::install::extract_opk(package, dest);

  // Nothing but dest in the box, nothing but the package and the box in the work folder.
  for (const auto& e : fs::directory_iterator(box)) require(e.path() == dest);
  for (const auto& e : fs::directory_iterator(g_work))
    require(e.path() == package || e.path() == box);
  std::error_code ec;
  if (fs::exists(dest)) {
    for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
      const auto st = it->symlink_status();
      require(fs::is_regular_file(st) || fs::is_directory(st));
    }
  }
  fs::remove_all(box, ec);
  return 0;
}
