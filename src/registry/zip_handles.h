#pragma once
// Owning handles for libzip archives and their entries, and libzip's text for an error code.
#include <zip.h>

#include <memory>
#include <string>

namespace veldra::registry {

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// An open archive. Destroying it discards pending changes: a writer calls zip_close itself
// and releases the handle once that succeeded.
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// The message libzip gives for an error code of zip_open or zip_fdopen.
std::string zip_code_text(int code);

}  // namespace veldra::registry
