#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "platform/paths.h"

namespace veldra::platform {
namespace fs = std::filesystem;

// The system's own refusal to write `real` (an existing file the process may not write),
// given before anything is made; success when it may be written or does not exist yet.
Result<> refuse_unwritable(const fs::path& real);

namespace {

std::mutex g_fault_mutex;
std::optional<WriteFault> g_fault;

// Follows symbolic links so that a link keeps pointing at the replaced file.
fs::path resolve_target(const fs::path& target) {
  std::error_code ec;
  fs::path p = target;
  for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string random_name_part() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[rd() % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

std::string system_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

WriteFaultInjection::WriteFaultInjection(WriteFault fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
}

WriteFaultInjection::~WriteFaultInjection() {
  std::lock_guard lock(g_fault_mutex);
  g_fault.reset();
}

int injected_write_fault(const fs::path& path) {
  std::lock_guard lock(g_fault_mutex);
  return g_fault ? (*g_fault)(path) : 0;
}

Result<std::string> read_file(const fs::path& path) {
  auto file = File::open(path, OpenFlags::read);
  if (!file) return std::unexpected(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<> write_file_atomic(const fs::path& target, std::string_view content) {
  const fs::path real = resolve_target(target);
  if (auto writable = refuse_unwritable(real); !writable) return writable;
  fs::path dir = real.parent_path();
  if (dir.empty()) dir = ".";
  auto tmp = TempFile::create(dir, "." + path_to_utf8(real.filename()) + ".tmp-");
  if (!tmp) return std::unexpected(tmp.error());
  tmp->fault_target_ = real;
  if (auto w = tmp->write(content); !w) return w;
  // Keep the permission bits of the file being replaced (Windows: its read-only bit, which
  // is clear, since a read-only file was refused above).
  std::error_code ec;
  const fs::file_status st = fs::status(real, ec);
  if (!ec && fs::exists(st)) fs::permissions(tmp->path(), st.permissions(), ec);
  return tmp->persist(real);
}

void remove_unless_in_use(const fs::path& path) {
  std::error_code ec;
  auto file = File::open(path, OpenFlags::read | OpenFlags::no_follow);
  if (!file) {
    // Unreadable or a symbolic link: nobody can be holding it through File; plain delete.
    fs::remove(path, ec);
    return;
  }
  // Deleted while the exclusive lock is held, so no holder can take it in between.
  auto locked = file->try_lock_exclusive();
  if (locked && *locked) fs::remove(path, ec);
}

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix,
                                  std::string_view suffix) {
  const std::string exists = system_error_text(EEXIST);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate =
        dir / path_from_utf8(std::string(prefix) + random_name_part() + std::string(suffix));
    auto file = File::open(candidate, OpenFlags::write | OpenFlags::create_new);
    if (file) return TempFile(std::move(*file), std::move(candidate));
    if (file.error() != exists) return std::unexpected(file.error());
  }
  return std::unexpected(exists);
}

TempFile::TempFile(TempFile&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::exchange(other.path_, {})),
      fault_target_(std::exchange(other.fault_target_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, {});
    fault_target_ = std::exchange(other.fault_target_, {});
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  (void)file_.close();
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
  path_.clear();
}

Result<> TempFile::write(std::string_view bytes) {
  if (!file_.is_open()) return std::unexpected(system_error_text(EBADF));
  if (int err = injected_write_fault(fault_target_.empty() ? path_ : fault_target_))
    return std::unexpected(system_error_text(err));
  return file_.write_all(bytes);
}

Result<> TempFile::persist(const fs::path& target) {
  if (!file_.is_open()) return std::unexpected(system_error_text(EBADF));
  if (int err = injected_write_fault(target)) return std::unexpected(system_error_text(err));
  if (auto synced = file_.sync(); !synced) return synced;
  if (auto closed = file_.close(); !closed) return closed;
  if (auto moved = replace_file(path_, target); !moved) return moved;
  path_.clear();
  return {};
}

}  // namespace veldra::platform
