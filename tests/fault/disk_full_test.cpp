// A real full disk: the data root lives on a small tmpfs the test mounts and then fills, so
// every write below meets the kernel's own ENOSPC (no injected fault). Files written whole
// keep their previous content, a package that does not fit leaves no partial file and no
// marker, and once space is back the same writes succeed. Skipped where mounting is not
// permitted.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "install/markers.h"
#include "commands/market_install.h"
#include "market_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "registry/registry.h"

namespace veldra {
namespace {

namespace fs = std::filesystem;

// A tmpfs of `bytes` on a fresh directory, unmounted and removed on destruction.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes) {
    std::string templ = (fs::temp_directory_path() / "veldra-full-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return;
    dir_ = templ;
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) fs::remove(dir_, ec);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_ = "no temporary directory";
};

// Writes zeros to `path` until the file system refuses: afterwards not one more page fits.
void fill(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, '\0');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes no compressor shrinks, so the package is as large on disk as `size`.
std::string noise(size_t size) {
  std::mt19937 gen(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(DiskFull, WritesFailCleanlyAndSucceedOnceSpaceIsBack) {
  SmallTmpfs disk(512 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const fs::path root = disk.path();
  platform::DataRootOverride data_root(root);

  // The state before the disk fills.
  config::ShellConfig before;
  before.log_level = "warn";
  ASSERT_TRUE(config::save_shell_config(root, before));
  const std::string config_before = test_support::read_bytes(config::config_path(root));
  ASSERT_TRUE(registry::write_extension_storage("e", "settings.json", R"({"theme":"dark"})"));
  const std::string package = test_support::make_opk(
      {{"meta.json", test_support::manifest_json("big", "1.0")}, {"blob.bin", noise(96 * 1024)}});
  std::vector<uint8_t> bytes(package.begin(), package.end());

  fill(root / "filler");

  // Files written whole: an error, the previous content, no temporary file.
  config::ShellConfig after = before;
  after.log_level = "debug";
  after.extensions.assign(200, "some.extension.id");
  auto saved = config::save_shell_config(root, after);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find(platform::system_error_text(ENOSPC)), std::string::npos)
      << saved.error();
  EXPECT_EQ(test_support::read_bytes(config::config_path(root)), config_before);

  auto stored = registry::write_extension_storage("e", "settings.json", std::string(8192, 'x'));
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().find(platform::system_error_text(ENOSPC)), std::string::npos)
      << stored.error();
  EXPECT_EQ(registry::read_extension_storage("e", "settings.json").value(), R"({"theme":"dark"})");
  EXPECT_EQ(names_in(root / "storages"), (std::vector<std::string>{"config.json", "e"}));
  EXPECT_EQ(names_in(root / "storages" / "e"), std::vector<std::string>{"settings.json"});

  // A package that does not fit: nothing in the cache, no marker.
  auto queued = install::install_local_opk(root, bytes);
  ASSERT_FALSE(queued);
  EXPECT_EQ(names_in(install::package_cache_dir(root)), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "extensions" / "big.install"));

  // An uninstall marker is an empty file: it needs no data block and still goes through.
  auto removed = install::uninstall_extension(root, "gone");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(test_support::read_bytes(root / "extensions" / "gone.uninstall"), "");

  // Space is back: the same writes go through, so nothing stale blocks them.
  fs::remove(root / "filler");
  ASSERT_TRUE(config::save_shell_config(root, after));
  EXPECT_EQ(config::load_shell_config(root)->log_level, "debug");
  ASSERT_TRUE(registry::write_extension_storage("e", "settings.json", "{}"));
  auto retried = install::install_local_opk(root, bytes);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(test_support::read_bytes(install::package_cache_dir(root) / "big_1.0.local.opk"), package);
  EXPECT_EQ(test_support::read_bytes(root / "extensions" / "big.install"), "big_1.0.local.opk");
}

}  // namespace
}  // namespace veldra
