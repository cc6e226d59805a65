#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/remove_tree.h"
#include "platform/win32.h"

// Links on Windows are reparse points (symbolic links and junctions, to files or to
// directories). Whether an entry is one is read from the attributes the directory listing
// gives and never from an open handle of the entry: opening a link may reach its target
// (Wine does so even when asked not to). A link is removed as itself, DeleteFileW for a
// file link and RemoveDirectoryW for a directory link, both of which act on the link and
// never on what it points to. Read-only entries (which DeleteFileW and RemoveDirectoryW
// refuse) have that attribute cleared first, as unlink(2) on Linux ignores a file's mode.
namespace veldra::platform {
namespace fs = std::filesystem;
namespace {

struct Entry {
  std::wstring name;
  DWORD attributes = 0;
};

bool is_link(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool is_directory(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

RemoveTreeFailure last_failure(const char* call, const fs::path& path) {
  return {errno_from_win32(::GetLastError()), call, path};
}

bool gone(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Clears FILE_ATTRIBUTE_READONLY when `attributes` carry it. SetFileAttributesW sets a
// link's own attributes, not its target's.
RemoveTreeFailure make_writable(const fs::path& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_READONLY)) return {};
  DWORD cleared = attributes & ~FILE_ATTRIBUTE_READONLY;
  if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
  if (::SetFileAttributesW(path.c_str(), cleared) || gone(::GetLastError())) return {};
  return last_failure("SetFileAttributesW", path);
}

// Removes a file or a link (of either kind) without following it.
RemoveTreeFailure remove_leaf(const fs::path& path, DWORD attributes) {
  if (RemoveTreeFailure f = make_writable(path, attributes)) return f;
  const bool directory_link = is_link(attributes) && is_directory(attributes);
  const BOOL ok = directory_link ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str());
  if (ok || gone(::GetLastError())) return {};
  return last_failure(directory_link ? "RemoveDirectoryW" : "DeleteFileW", path);
}

// An open directory, kept open without delete sharing while the tree below it is removed:
// meanwhile nobody can rename it or put a link in its place.
class DirectoryHandle {
 public:
  explicit DirectoryHandle(const fs::path& path)
      : handle_(::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {}
  ~DirectoryHandle() { close(); }
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  void close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

// The attributes of what `dir` has open: between reading an entry's attributes and
// opening it, a directory may have been swapped for a link.
RemoveTreeFailure opened_attributes(const DirectoryHandle& dir, const fs::path& path, DWORD& out) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(dir.get(), FileAttributeTagInfo, &info, sizeof info))
    return last_failure("GetFileInformationByHandleEx", path);
  out = info.FileAttributes;
  return {};
}

// Lists an open directory through its handle, without "." and "..".
RemoveTreeFailure list_directory(const DirectoryHandle& dir, const fs::path& path,
                                 std::vector<Entry>& entries) {
  // The entries are 8-byte aligned records; LONGLONG elements give the buffer that alignment.
  std::vector<LONGLONG> buffer(8 * 1024);
  for (;;) {
    if (!::GetFileInformationByHandleEx(dir.get(), FileIdBothDirectoryInfo, buffer.data(),
                                        static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return {};
      return last_failure("GetFileInformationByHandleEx", path);
    }
    size_t offset = 0;
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
          reinterpret_cast<const unsigned char*>(buffer.data()) + offset);
      std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") entries.push_back({std::move(name), info->FileAttributes});
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}

RemoveTreeFailure remove_directory(const fs::path& path, DWORD attributes, bool top,
                                   const RemoveTreeOptions& options);

// Removes what the open directory `dir` at `path` holds; with `top`, the names of
// options.last_names go last, in their order.
RemoveTreeFailure remove_children(const DirectoryHandle& dir, const fs::path& path, bool top,
                                  const RemoveTreeOptions& options) {
  std::vector<Entry> entries;
  RemoveTreeFailure first = list_directory(dir, path, entries);
  if (top && !options.last_names.empty()) {
    std::vector<std::wstring> last;
    for (const auto& n : options.last_names) last.push_back(widen(n));
    auto rank = [&](const Entry& e) {
      auto it = std::find(last.begin(), last.end(), e.name);
      return it == last.end() ? 0 : 1 + (it - last.begin());
    };
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const Entry& a, const Entry& b) { return rank(a) < rank(b); });
  }
  for (const Entry& e : entries) {
    const fs::path child = path / e.name;
    RemoveTreeFailure f;
    if (int err = options.fault ? options.fault(child) : 0)
      f = {err, is_directory(e.attributes) && !is_link(e.attributes) ? "RemoveDirectoryW" : "DeleteFileW",
           child};
    else if (is_directory(e.attributes) && !is_link(e.attributes))
      f = remove_directory(child, e.attributes, false, options);
    else
      f = remove_leaf(child, e.attributes);
    if (f && !first) first = std::move(f);
  }
  return first;
}

// Removes the directory at `path` (listed with `attributes`) and everything in it.
RemoveTreeFailure remove_directory(const fs::path& path, DWORD attributes, bool top,
                                   const RemoveTreeOptions& options) {
  const char* own_call = top ? "rmdir" : "RemoveDirectoryW";
  DirectoryHandle dir(path);
  if (!dir.valid()) {
    if (gone(::GetLastError())) return {};
    return last_failure("CreateFileW", path);
  }
  DWORD opened = 0;
  if (RemoveTreeFailure f = opened_attributes(dir, path, opened)) return f;
  if (is_link(opened) || !is_directory(opened)) {
    // Swapped since it was listed: what is there now is removed as itself.
    dir.close();
    return remove_leaf(path, opened);
  }
  RemoveTreeFailure first = remove_children(dir, path, top, options);
  dir.close();
  if (RemoveTreeFailure f = make_writable(path, attributes); f && !first) first = std::move(f);
  if (!::RemoveDirectoryW(path.c_str()) && !gone(::GetLastError()) && !first)
    first = {errno_from_win32(::GetLastError()), own_call, path};
  return first;
}

}  // namespace

RemoveTreeFailure remove_tree(const fs::path& path, const RemoveTreeOptions& options) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (gone(::GetLastError())) return {};
    return last_failure("GetFileAttributesW", path);
  }
  if (is_link(attributes)) return remove_leaf(path, attributes);
  if (!is_directory(attributes)) return {ENOTDIR, "rmdir", path};
  return remove_directory(path, attributes, true, options);
}

int remove_file(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errno_from_win32(::GetLastError());
  if (is_directory(attributes) && !is_link(attributes)) return EISDIR;
  return remove_leaf(path, attributes).err;
}

int remove_empty_directory(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errno_from_win32(::GetLastError());
  if (!is_directory(attributes) || is_link(attributes)) return ENOTDIR;
  if (RemoveTreeFailure f = make_writable(path, attributes)) return f.err;
  return ::RemoveDirectoryW(path.c_str()) ? 0 : errno_from_win32(::GetLastError());
}

}  // namespace veldra::platform
