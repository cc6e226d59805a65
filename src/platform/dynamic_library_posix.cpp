/*
 * Loads libraries and looks up addresses through the dl* calls; library_symbol needs the handle
 * from load_library, image_base only an address.
 */
#include <dlfcn.h>

#include "platform/dynamic_library.h"
#include "platform/result.h"

namespace veldra::platform {

Result<LibraryHandle> load_library(const std::filesystem::path& path) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // Reading dlerror() clears it, so it is called once and kept.
    const char* why = ::dlerror();
    return std::unexpected(std::string(why ? why : "unknown error"));
  }
  return LibraryHandle{module};
}

void* library_symbol(LibraryHandle library, const char* name) {
  // On Linux a null handle equals RTLD_DEFAULT, and dlsym would search the program's global
  // symbols instead of failing.
  if (library.native == nullptr) return nullptr;
  return ::dlsym(library.native, name);
}

const void* image_base(const void* address) noexcept {
  Dl_info info{};
  // dladdr() answers 0 on failure, not on success.
  if (address == nullptr || ::dladdr(address, &info) == 0) return nullptr;
  return info.dli_fbase;
}

}  // namespace veldra::platform
