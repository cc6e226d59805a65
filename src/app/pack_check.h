#pragma once
// The checks `veldra-cli pack` runs on an extension folder beyond reading it: spelling of
// the manifest's keys, the sandbox kind, the page entry's shape as a script module, and
// each native library's exports, needed libraries and reported ABI. Every finding carries
// a rule id (stable, for documentation and for searching) and one line of advice.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/manifest.h"
#include "platform/result.h"

namespace veldra::app {

struct Finding {
  bool error = false;   // errors stop the package, warnings do not
  std::string rule;     // e.g. "lib-exports"
  std::string message;  // what is wrong, naming the file or key
  std::string advice;   // one line: what to do about it
};

// "<message> [<rule>] hint: <advice>"
std::string render_finding(const Finding& f);

// Keys of meta.json this program does not read (it skips them silently), as warnings
// with the closest known key when one is near. Records written as arrays have no keys.
void check_manifest_keys(std::string_view meta_bytes, std::vector<Finding>& out);

// The sandbox kind: only "shared" exists; the page refuses any other.
void check_sandbox(const registry::Manifest& m, std::vector<Finding>& out);

// A light check of a page module's text: comments, strings, template literals and regular
// expressions are closed, brackets balance, no CommonJS export, and exactly one
// `export default` at the top level. Not a full grammar: a module that passes can still
// hold a syntax error inside a statement.
void check_module_text(std::string_view source, const std::string& shown_path,
                       std::vector<Finding>& out);

// What the dynamic section of a 64-bit little-endian ELF shared object says.
struct ElfDynamic {
  std::vector<std::string> exports;  // defined global or weak symbols of .dynsym
  std::vector<std::string> needed;   // DT_NEEDED
  std::vector<std::string> runpath;  // DT_RUNPATH and DT_RPATH entries
};
// Reads the section headers, .dynsym and .dynamic with every offset and size checked
// against the file: a truncated or crafted file is an error, never a read out of bounds.
[[nodiscard]] Result<ElfDynamic> read_elf_dynamic(std::string_view bytes);

// The header check of a Windows library, the counterpart of the ELF one: a PE32+ image
// for x86-64 marked as a DLL. Nothing when it is one, else what it is not (e.g. "is not a
// PE image"); the reading stays inside `bytes` whatever the offsets in the file say.
std::optional<std::string> pe_library_problem(std::string_view bytes);

// Libraries every Linux system has; any other needed library must be shipped beside the
// one that needs it.
bool is_system_library(std::string_view soname);
// Levenshtein distance between two names, for "did you mean" hints.
size_t edit_distance(std::string_view a, std::string_view b);
// A sanitizer runtime (libasan and the like): not required in a package, since only a host
// built with the same sanitizer loads such a library, and that host brings the runtime.
bool is_sanitizer_runtime(std::string_view soname);

struct NativeCheckOptions {
  bool load = true;  // run the ABI probe (false: --no-load, a warning instead)
  std::chrono::milliseconds limit{2000};
  std::filesystem::path probe_program = "/proc/self/exe";  // runs `probe-abi <lib>`
};

// Exports, needed libraries (recursively through shipped ones) and the ABI the library
// reports against the declared `abi`.
void check_native_library(const std::filesystem::path& lib, const registry::CapabilityProvides& cap,
                          const NativeCheckOptions& options, std::vector<Finding>& out);

// The child side of the ABI probe: dlopen the library, call quarn_cap_abi_version, print
// "abi <n>" or "error <text>" on standard output. Returns the exit code.
int abi_probe_main(const char* lib);
// The hidden verb that runs abi_probe_main.
inline constexpr std::string_view kProbeVerb = "--probe-abi";

}  // namespace veldra::app
