/*
 * Checks the manifest, page module text and native libraries of an extension and appends what it
 * finds to a caller's vector, where true marks an error and false a warning. The manifest is
 * walked for unknown keys, the module goes through a one-pass scanner that tracks brackets and
 * default exports, and libraries are judged from their raw header bytes. For an ELF library,
 * read_elf_dynamic yields exports, needed names and run paths; check_native_library tests these,
 * and check_needed follows the needed names through libraries in the same directory. The ABI
 * number comes last, from a child process: probe_abi starts it and reads one line of standard
 * output, which abi_probe_main writes.
 */
#include "app/pack_check.h"

#include <elf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#define QUARN_HOST
#include "quarn/quarn_ext.h"
#include "platform/dynamic_library.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/printable.h"
#include "platform/process.h"
#include "platform/result.h"

namespace veldra::app {

// Levenshtein distance, for "did you mean" on key and verb names.
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is kept and overwritten in place. Before any letter of `a` is
  // used, row[j] is j: reaching the first j letters of `b` from nothing takes j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diag` holds the previous row's value at j - 1, which the write to row[j] would otherwise
    // destroy; `up` saves the next one.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      // The three choices are delete, insert, and replace or keep. Two swapped letters cost 2, so
      // "entyr" is at distance 2 from "entry".
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

namespace {

namespace fs = std::filesystem;
using platform::display;


// The known key nearest to `word` when it is close enough to be a misspelling; a key that
// differs only in case always counts.
std::string nearest(std::string_view word, const std::vector<std::string_view>& known) {
  std::string best;
  // The limit is two edits, or a third of the word's length when that is more; the + 1 makes the
  // strict `<` below accept the limit itself. A word of 7 letters allows 2 edits, one of 12 allows
  // 4. On a tie the earlier known key stays.
  size_t best_d = std::max<size_t>(2, word.size() / 3) + 1;
  for (auto k : known) {
    std::string lower_w(word), lower_k(k);
    std::transform(lower_w.begin(), lower_w.end(), lower_w.begin(), ::tolower);
    std::transform(lower_k.begin(), lower_k.end(), lower_k.begin(), ::tolower);
    // Case is handled apart because the distance counts it: "EID" is 3 edits from "eid", past the
    // limit of 2, yet it is plainly the same key.
    const size_t d = lower_w == lower_k ? 0 : edit_distance(word, k);
    if (d < best_d) {
      best_d = d;
      best = k;
    }
  }
  return best;
}

// Reports the keys of one object and does not descend; the caller calls it again for each nested
// level. `where` is the dotted path of that object, so `entyr` under "ui" is shown as `ui.entyr`,
// and the suggestion gets the same prefix. A value that is not an object gives no finding.
void check_keys(const nlohmann::json& object, const std::string& where,
                const std::vector<std::string_view>& known, std::vector<Finding>& out) {
  if (!object.is_object()) return;
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const std::string path = where.empty() ? key : where + "." + key;
    const std::string near = nearest(key, known);
    if (!near.empty()) {
      const std::string near_path = where.empty() ? near : where + "." + near;
      out.push_back({false, "manifest-unknown-key",
                     fmt::format("meta.json: unknown key `{}` (did you mean `{}`?)",
                                 platform::printable(path), near_path),
                     "this program skips keys it does not know: correct the spelling"});
    } else {
      out.push_back({false, "manifest-unknown-key",
                     fmt::format("meta.json: unknown key `{}`", platform::printable(path)),
                     "this program skips it; remove it unless your own code reads it"});
    }
  }
}

}  // namespace

std::string render_finding(const Finding& f) {
  return fmt::format("{} [{}] hint: {}", f.message, f.rule, f.advice);
}

// Walks the manifest level by level and goes deeper only where the value has the expected type. A
// missing or wrongly typed part is passed over without a finding, since this check is about key
// names alone.
void check_manifest_keys(std::string_view meta_bytes, std::vector<Finding>& out) {
  // With exceptions off, a parse failure returns a discarded value, which is not an object and so
  // ends at the next line.
  const auto doc = nlohmann::json::parse(meta_bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;  // arrays carry no keys; parse errors are reported elsewhere
  check_keys(doc, "", {"eid", "version", "name", "description", "platforms", "ui", "capabilities"},
             out);
  if (auto ui = doc.find("ui"); ui != doc.end()) check_keys(*ui, "ui", {"entry", "sandbox"}, out);
  auto caps = doc.find("capabilities");
  if (caps == doc.end() || !caps->is_object()) return;
  check_keys(*caps, "capabilities", {"provides"}, out);
  auto provides = caps->find("provides");
  if (provides == caps->end() || !provides->is_array()) return;
  for (size_t i = 0; i < provides->size(); ++i)
    check_keys((*provides)[i], fmt::format("capabilities.provides[{}]", i),
               {"id", "lib", "abi", "platform"}, out);
}

// A manifest without a `ui` part has no sandbox to judge, so the optional is tested before it is
// read.
void check_sandbox(const registry::Manifest& m, std::vector<Finding>& out) {
  if (!m.ui || m.ui->sandbox == "shared") return;
  out.push_back({true, "sandbox-kind",
                 fmt::format("ui.sandbox {} is not a sandbox kind this program has",
                             registry::quoted(m.ui->sandbox)),
                 "remove `sandbox` or set it to \"shared\", the only kind: the page refuses any "
                 "other"});
}

// ---------------------------------------------------------------------------------------
// Page module text
// ---------------------------------------------------------------------------------------
namespace {

// Every byte of a multi-byte UTF-8 character is 0x80 or above, so a non-ASCII name stays one word.
// The parameter is unsigned because std::isalpha is undefined for negative values other than EOF.
bool ident_start(unsigned char c) {
  return std::isalpha(c) || c == '_' || c == '$' || c >= 0x80;
}
bool ident_part(unsigned char c) { return ident_start(c) || std::isdigit(c); }

// After these words a "/" starts a regular expression, not a division.
bool regex_after_word(std::string_view w) {
  static const std::set<std::string_view> words = {
      "return", "typeof", "case",   "do",    "else",  "in",   "of",   "new",
      "delete", "void",   "throw",  "yield", "await", "instanceof"};
  return words.contains(w);
}

// A tokenizer rather than a parser: it separates strings, templates, regular expressions, comments
// and words just well enough to match brackets and spot `export default`. It holds references to
// the path and the findings, which must outlive it, and its counters are not reset, so one object
// serves one run.
class ModuleScan {
 public:
  ModuleScan(std::string_view src, const std::string& path, std::vector<Finding>& out)
      : s_(src), path_(path), out_(out) {}

  // Adds at most one finding. The order matters: scan has already reported its own error when it
  // returns false, and the export count means something only once the text was read to its end
  // with all brackets closed.
  void run() {
    if (!platform::is_valid_utf8(s_)) return syntax(1, "is not UTF-8 text");
    if (!scan()) return;
    // Brackets still open at the end are reported by the innermost one, the last pushed.
    if (!open_.empty())
      return syntax(open_.back().line,
                    fmt::format("`{}` is never closed", open_.back().kind == 'T' ? "${" : std::string(1, open_.back().kind)));
    if (defaults_ == 1) return;
    if (defaults_ > 1) {
      out_.push_back({true, "entry-default-export",
                      fmt::format("{} has {} `export default` statements", path_, defaults_),
                      "a module has one default export: the Extension object"});
      return;
    }
    out_.push_back(
        {true, "entry-default-export",
         fmt::format("{} has no `export default`{}", path_,
                     commonjs_ ? " (it assigns module.exports, which a module cannot)" : ""),
         "the page imports the entry as a module: end it with `export default { run(ctx) { ... "
         "} }` (or build it as an ES module)"});
  }

 private:
  // The line is kept for the messages. A template's `${` has its own kind because its closing
  // brace must lead back into template text, not into code.
  struct Open {
    char kind;  // ( [ { or T for a template's ${
    size_t line;
  };

  void syntax(size_t line, const std::string& what) {
    out_.push_back({true, "entry-syntax", fmt::format("{}: line {}: {}", path_, line, what),
                    "the page imports this file as a script module; fix the text (build it "
                    "with the kit's `npm run build`)"});
  }

  // Advances past a quoted string; false when it is not closed on its line.
  bool string(char quote) {
    // Escaped newlines can move line_ on while the string is read, so the error names the line
    // where it began.
    const size_t start = line_;
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '\\') {
        // A backslash before a newline continues the string on the next line. The escape skips
        // that newline, so it has to be counted here.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ++line_;
        ++i_;
        continue;
      }
      if (c == '\n') break;
      if (c == quote) {
        ++i_;
        return true;
      }
    }
    syntax(start, "a string is not closed");
    return false;
  }

  // Advances through template text up to its end (true, past "`") or up to "${" (true,
  // past it, with a T pushed); false when the text ends first.
  bool template_text() {
    // Entered with i_ on the first character of text, either just past the opening backtick or
    // just past the `}` that closed a `${`. A string or bracket character in here is plain text
    // and never reaches the bracket stack.
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '\\') {
        ++i_;
        if (i_ < s_.size() && s_[i_] == '\n') ++line_;
        continue;
      }
      if (c == '\n') ++line_;
      if (c == '`') {
        ++i_;
        return true;
      }
      if (c == '$' && i_ + 1 < s_.size() && s_[i_ + 1] == '{') {
        open_.push_back({'T', line_});
        i_ += 2;
        return true;
      }
    }
    syntax(template_line_, "a template literal is not closed");
    return false;
  }

  // Starts with i_ on the opening slash, once scan has decided that it is not a division.
  bool regex() {
    const size_t start = line_;
    bool in_class = false;
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '\n') break;
      if (c == '\\') {
        ++i_;
        continue;
      }
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      // A slash inside a character class does not end the expression. In `/[/]x/g` the second
      // slash is passed over, the third ends it and `g` is consumed as a flag.
      if (c == '/' && !in_class) {
        ++i_;
        while (i_ < s_.size() && ident_part(s_[i_])) ++i_;  // flags
        return true;
      }
    }
    syntax(start, "a regular expression is not closed");
    return false;
  }

  void word(std::string_view w) {
    const bool top = open_.empty();
    if (w == "default" && prev_word_ == "export" && top) ++defaults_;
    // Covers the list form, `export { run as default }`, where the word stands inside braces and
    // the top-level test above fails.
    if (w == "default" && prev_word_ == "as" && in_export_braces_) ++defaults_;
    if (w == "exports" && prev_punct_ == '.' && prev_word_ == "module") commonjs_ = true;
    prev_word_ = std::string(w);
    prev_punct_ = 0;
    // After `return` a slash starts a regular expression; after an ordinary name such as `total`
    // it divides.
    regex_ok_ = regex_after_word(w);
  }

  // Each branch must move i_ forward or return, or the loop would not end. Comments are tested
  // before the regular expression branch, since both begin with a slash. False means that a
  // finding was already added.
  bool scan() {
    while (i_ < s_.size()) {
      const unsigned char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        continue;
      }
      if (std::isspace(c)) {
        ++i_;
        continue;
      }
      // The loop below stops on the newline, not past it, so that the newline branch counts the
      // line.
      if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        const size_t start = line_;
        const size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) {
          syntax(start, "a comment is not closed");
          return false;
        }
        // The comment is skipped in one jump, so its newlines are counted before i_ moves.
        line_ += std::count(s_.begin() + i_, s_.begin() + end, '\n');
        i_ = end + 2;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (!string(c)) return false;
        after_value();
        continue;
      }
      if (c == '`') {
        template_line_ = line_;
        ++i_;
        if (!template_text()) return false;
        after_value();
        continue;
      }
      if (c == '/') {
        if (regex_ok_) {
          if (!regex()) return false;
          after_value();
        } else {
          punct('/');
        }
        continue;
      }
      if (ident_start(c)) {
        const size_t start = i_;
        while (i_ < s_.size() && ident_part(s_[i_])) ++i_;
        word(s_.substr(start, i_ - start));
        continue;
      }
      // Letters, underscores and dots are taken along, so `0x1F`, `1_000` and `1.5` are each read
      // as one value.
      if (std::isdigit(c)) {
        while (i_ < s_.size() && (ident_part(s_[i_]) || s_[i_] == '.')) ++i_;
        after_value();
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        // Must come before the push and before punct: it needs the stack as it was outside the
        // brace, and punct clears prev_word_.
        if (c == '{' && open_.empty() && prev_word_ == "export") in_export_braces_ = true;
        open_.push_back({static_cast<char>(c), line_});
        punct(c);
        continue;
      }
      if (c == ')' || c == ']' || c == '}') {
        const char want = c == ')' ? '(' : c == ']' ? '[' : '{';
        if (open_.empty()) {
          syntax(line_, fmt::format("`{}` closes nothing", static_cast<char>(c)));
          return false;
        }
        // A copy, because the entry is popped while its kind and line may still be wanted.
        const Open top = open_.back();
        // This brace ends the code part of a template, so the scan goes back to reading template
        // text, which may end at a backtick or open another `${`.
        if (c == '}' && top.kind == 'T') {
          open_.pop_back();
          ++i_;
          if (!template_text()) return false;
          after_value();
          continue;
        }
        if (top.kind != want) {
          syntax(line_, fmt::format("`{}` does not close `{}` opened on line {}",
                                    static_cast<char>(c), top.kind == 'T' ? "${" : std::string(1, top.kind),
                                    top.line));
          return false;
        }
        open_.pop_back();
        // Being back at top level means an export list, if there was one, has ended; a later `as
        // default` elsewhere must not count.
        if (open_.empty()) in_export_braces_ = false;
        // punct allows a regular expression after any character, so it runs first and the
        // assignment below then corrects that for the closing brackets.
        punct(c);
        // After ) and ] a "/" divides; after } it more often starts a statement.
        regex_ok_ = c == '}';
        continue;
      }
      punct(c);
    }
    return true;
  }

  // A finished literal is a value, so a slash after it divides, and words on its two sides must
  // not be joined into a pattern.
  void after_value() {
    regex_ok_ = false;
    prev_word_.clear();
    prev_punct_ = 0;
  }

  // Moves past the character itself, so callers must not advance i_ as well.
  void punct(char c) {
    ++i_;
    regex_ok_ = true;
    prev_punct_ = c;
    // The word before a dot stays visible, for `module.exports`.
    if (c != '.') prev_word_.clear();
  }

  // A view of the caller's text, which must stay alive during the scan.
  std::string_view s_;
  const std::string& path_;
  std::vector<Finding>& out_;
  size_t i_ = 0;
  size_t line_ = 1;
  size_t template_line_ = 1;
  std::vector<Open> open_;
  // True at the start, since a slash as the first token can only open a regular expression once
  // comments are ruled out.
  bool regex_ok_ = true;
  std::string prev_word_;
  char prev_punct_ = 0;
  // Set from the `{` after a top-level `export` until the bracket stack is empty again.
  bool in_export_braces_ = false;
  bool commonjs_ = false;
  int defaults_ = 0;
};

}  // namespace

// The findings name `shown_path`, so the text need not come from a file of that name. The scan is
// lexical: `let = = 3; export default {}` gives no finding, because grammar is not checked.
void check_module_text(std::string_view source, const std::string& shown_path,
                       std::vector<Finding>& out) {
  ModuleScan(source, shown_path, out).run();
}

// ---------------------------------------------------------------------------------------
// PE header (Windows libraries)

std::optional<std::string> pe_library_problem(std::string_view bytes) {
  // Reads a little-endian 16-bit value with no bounds check, so each use needs a size test first.
  // The casts stop a byte of 0x80 or more from being sign-extended: the bytes 64 86 give 0x8664.
  auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  // The DOS header's "MZ", and at 0x3C the offset of "PE\0\0" and the COFF header.
  if (bytes.size() < 0x40 || bytes.substr(0, 2) != "MZ") return "is not a PE image";
  const uint32_t pe = u16(0x3C) | static_cast<uint32_t>(u16(0x3E)) << 16;
  constexpr size_t kCoffSize = 20;
  // The offset is compared first, so the subtraction cannot wrap below zero. The 26 bytes asked
  // for are the signature, the COFF header and the 2-byte magic after it, so with `pe` at 0xF0 the
  // file must have at least 266 bytes.
  if (pe > bytes.size() || bytes.size() - pe < 4 + kCoffSize + 2 ||
      bytes.substr(pe, 4) != std::string_view("PE\0\0", 4))
    return "is not a PE image";
  constexpr uint16_t kMachineAmd64 = 0x8664;
  constexpr uint16_t kFileDll = 0x2000;
  constexpr uint16_t kMagicPe32Plus = 0x20B;
  const size_t coff = pe + 4;
  const uint16_t optional_size = u16(coff + 16);
  // The machine type alone does not settle it: the optional header must also be long enough to
  // hold its magic and be of the 64-bit form.
  if (u16(coff) != kMachineAmd64 || optional_size < 2 || u16(coff + kCoffSize) != kMagicPe32Plus)
    return "is not built for windows-x86_64";
  if (!(u16(coff + 18) & kFileDll)) return "is not a DLL";
  return std::nullopt;
}

// ELF dynamic section
// ---------------------------------------------------------------------------------------
namespace {

// A typed copy of the bytes at [offset, offset + sizeof(T)), or false when they are not
// all inside the file.
template <class T>
bool read_at(std::string_view bytes, uint64_t offset, T& value) {
  // Subtracting from the size rather than adding to the offset keeps a huge offset from wrapping
  // round. The memcpy below allows any alignment.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

// A NOBITS section such as .bss takes no room in the file, so its offset and size are not held to
// the file's length.
bool section_inside(std::string_view bytes, const Elf64_Shdr& sh) {
  return sh.sh_type == SHT_NOBITS ||
         (sh.sh_offset <= bytes.size() && sh.sh_size <= bytes.size() - sh.sh_offset);
}

// The NUL-terminated name at `index` of a string table section.
std::optional<std::string> table_string(std::string_view bytes, const Elf64_Shdr& table,
                                        uint64_t index) {
  // An index at or past the table's end, or a name with no NUL before that end, gives nullopt; the
  // search never runs into the bytes of the next section. The offset is within the file because
  // the caller has tested each section with section_inside.
  if (index >= table.sh_size) return std::nullopt;
  const std::string_view strings = bytes.substr(table.sh_offset, table.sh_size);
  const size_t end = strings.find('\0', index);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(strings.substr(index, end - index));
}

}  // namespace

// Finds the tables through the section headers, not the program headers, so a library stripped of
// them is refused. Malformed input comes back as an error text, and no partial result is returned
// with it.
Result<ElfDynamic> read_elf_dynamic(std::string_view bytes) {
  Elf64_Ehdr h;
  if (!read_at(bytes, 0, h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
      h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB)
    return std::unexpected("not a 64-bit little-endian ELF file");
  if (h.e_shoff == 0 || h.e_shnum == 0) return std::unexpected("the file has no section headers");
  // The loop below steps by sizeof(Elf64_Shdr), which is right only when the file's entries have
  // that size.
  if (h.e_shentsize != sizeof(Elf64_Shdr)) return std::unexpected("unexpected section header size");
  std::vector<Elf64_Shdr> sections(h.e_shnum);
  for (size_t i = 0; i < sections.size(); ++i) {
    if (!read_at(bytes, h.e_shoff + i * sizeof(Elf64_Shdr), sections[i]))
      return std::unexpected("the section headers run past the end of the file");
    if (!section_inside(bytes, sections[i]))
      return std::unexpected(fmt::format("section {} runs past the end of the file", i));
  }
  // The string table that a section names in sh_link, or null when the index is out of range or
  // names another type. Requiring SHT_STRTAB also rules out a NOBITS section, whose range was not
  // checked. The pointer stays valid because `sections` does not change after this.
  auto linked = [&](const Elf64_Shdr& sh) -> const Elf64_Shdr* {
    if (sh.sh_link >= sections.size() || sections[sh.sh_link].sh_type != SHT_STRTAB) return nullptr;
    return &sections[sh.sh_link];
  };

  ElfDynamic out;
  bool have_dynsym = false;
  for (const auto& sh : sections) {
    if (sh.sh_type == SHT_DYNSYM) {
      have_dynsym = true;
      const Elf64_Shdr* strings = linked(sh);
      if (!strings) return std::unexpected("the dynamic symbol table has no string table");
      for (uint64_t at = 0; at + sizeof(Elf64_Sym) <= sh.sh_size; at += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!read_at(bytes, sh.sh_offset + at, sym)) break;
        const unsigned bind = ELF64_ST_BIND(sym.st_info);
        const unsigned visibility = ELF64_ST_VISIBILITY(sym.st_other);
        // What is left is what a lookup from outside can find: defined here rather than imported,
        // global or weak, and not hidden.
        if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) ||
            (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
          continue;
        auto name = table_string(bytes, *strings, sym.st_name);
        if (!name) return std::unexpected("a symbol name lies outside its string table");
        out.exports.push_back(std::move(*name));
      }
    } else if (sh.sh_type == SHT_DYNAMIC) {
      const Elf64_Shdr* strings = linked(sh);
      if (!strings) return std::unexpected("the dynamic section has no string table");
      for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= sh.sh_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn dyn;
        if (!read_at(bytes, sh.sh_offset + at, dyn) || dyn.d_tag == DT_NULL) break;
        // These three tags carry an offset into the linked string table; for others d_val may be a
        // number or an address and must not be looked up as text.
        if (dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RUNPATH && dyn.d_tag != DT_RPATH) continue;
        auto text = table_string(bytes, *strings, dyn.d_un.d_val);
        if (!text) return std::unexpected("a dynamic entry's name lies outside its string table");
        if (dyn.d_tag == DT_NEEDED) {
          out.needed.push_back(std::move(*text));
          continue;
        }
        // Splits on colons and drops empty parts. For "$ORIGIN::/opt" the colons are at 7 and 8,
        // so `from` goes 0, 8, 9, then 14, which is past the length of 13, and the result is
        // "$ORIGIN" and "/opt".
        for (size_t from = 0; from <= text->size();) {
          size_t colon = text->find(':', from);
          if (colon == std::string::npos) colon = text->size();
          if (colon > from) out.runpath.push_back(text->substr(from, colon - from));
          from = colon + 1;
        }
      }
    }
  }
  // An error rather than an empty export list, so that a caller does not report every symbol as
  // missing.
  if (!have_dynsym) return std::unexpected("the file has no dynamic symbol table");
  return out;
}

// The match is exact, version suffix included: another major version of a listed library is
// treated as one the package has to ship.
bool is_system_library(std::string_view soname) {
  static const std::set<std::string_view> system = {
      "libc.so.6",   "libm.so.6",      "libpthread.so.0", "libdl.so.2",
      "librt.so.1",  "libstdc++.so.6", "libgcc_s.so.1",   "ld-linux-x86-64.so.2"};
  return system.contains(soname);
}

// Matched by prefix because the version after `.so` differs between toolchains.
bool is_sanitizer_runtime(std::string_view soname) {
  for (std::string_view prefix : {"libasan.so", "libubsan.so", "libtsan.so", "liblsan.so",
                                  "libhwasan.so"})
    if (soname.starts_with(prefix)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Native libraries
// ---------------------------------------------------------------------------------------
namespace {

// Each of these must be exported, while the lifecycle names below are optional as a group and an
// error when only some are there.
constexpr const char* kRequired[] = {"quarn_cap_abi_version", "quarn_cap_invoke",
                                     "quarn_cap_free"};
constexpr const char* kLifecycle[] = {"quarn_ext_abi_version", "quarn_ext_boot", "quarn_ext_halt"};
// Larger libraries are not read for their exports (nothing the host loads is this big).
constexpr uintmax_t kMaxLibraryBytes = 512u << 20;

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// `abi` has a meaning only with kAbi. `text` is the loader's message, the signal or the reason for
// not starting, depending on the kind. The default is kNotRun, so an early return needs to set
// just the text.
struct ProbeAnswer {
  enum { kAbi, kLoadError, kTimeout, kCrashed, kNotRun } kind = kNotRun;
  uint32_t abi = 0;
  std::string text;
};

// Runs `<probe program> --probe-abi <lib>` with its standard error discarded and reads its
// one line of answer, killing it at the deadline.
ProbeAnswer probe_abi(const fs::path& lib, const NativeCheckOptions& options) {
  ProbeAnswer answer;
  platform::SpawnOptions spawn;
  spawn.input = platform::Stdio::null;
  spawn.output = platform::Stdio::pipe;
  spawn.error = platform::Stdio::null;
  // The argument list begins with the program's own path, as argv[0], so the verb is argv[1] and
  // the library argv[2].
  auto child = platform::Process::spawn(
      options.probe_program,
      {options.probe_program.string(), std::string(kProbeVerb), lib.string()}, spawn);
  if (!child) {
    answer.text = child.error();
    return answer;
  }
  // One short line is all the probe writes; more is not kept.
  auto read = child->read_output(std::chrono::steady_clock::now() + options.limit, 4096);
  // A failed read is handled like an expired deadline: in both cases the child may still be
  // running.
  const bool timed_out = !read || read->timed_out;
  // The kill comes before the wait, or the wait could last as long as a hanging library does.
  if (timed_out) child->kill();
  auto status = child->wait();
  if (timed_out) {
    answer.kind = ProbeAnswer::kTimeout;
    return answer;
  }
  if (!status) {
    answer.text = status.error();
    return answer;
  }
  // Tested before the output is looked at, so a child that died from a signal counts as crashed
  // even if it had already written a line.
  if (status->killed) {
    answer.kind = ProbeAnswer::kCrashed;
    answer.text = fmt::format("signal {}", status->code);
    return answer;
  }
  const std::string& output = read->text;
  const std::string line = output.substr(0, output.find('\n'));
  unsigned long value = 0;
  // The number starts after the four characters of "abi ", so "abi 3" gives 3.
  if (line.starts_with("abi ") && std::sscanf(line.c_str() + 4, "%lu", &value) == 1) {
    answer.kind = ProbeAnswer::kAbi;
    answer.abi = static_cast<uint32_t>(value);
  } else if (line.starts_with("error ")) {
    answer.kind = ProbeAnswer::kLoadError;
    answer.text = line.substr(6);
  } else {
    // Reached when the child ended without a usable line, for example because a constructor of the
    // library called exit.
    answer.kind = ProbeAnswer::kLoadError;
    answer.text = fmt::format("the probe ended with status {} and no answer", status->code);
  }
  return answer;
}

// Recurses through the libraries shipped in the same directory. `seen` is shared by the whole walk
// and holds normalized paths, so each one is read once and a cycle ends: if A needs B and B needs
// A, the second visit to A stops at the insert.
void check_needed(const fs::path& lib, const ElfDynamic& dyn, std::set<std::string>& seen,
                  std::vector<Finding>& out) {
  const fs::path dir = lib.parent_path();
  const std::string name = lib.filename().string();
  const bool origin = std::any_of(dyn.runpath.begin(), dyn.runpath.end(), [](const std::string& p) {
    return p.starts_with("$ORIGIN") || p.starts_with("${ORIGIN}");
  });
  for (const auto& needed : dyn.needed) {
    if (is_system_library(needed)) continue;
    // A sanitizer build's runtime comes with the toolchain that built both the library and
    // a host able to load it (a plain host cannot), so it is not the package's to ship.
    if (is_sanitizer_runtime(needed)) continue;
    const fs::path shipped = dir / needed;
    std::error_code ec;
    // A needed name with a slash is opened as a path instead of being searched for, so a copy
    // beside the library would not satisfy it.
    if (needed.find('/') != std::string::npos || !fs::is_regular_file(shipped, ec)) {
      out.push_back(
          {true, "lib-needed",
           fmt::format("{} needs {}, which is not shipped in native/{}", name,
                       platform::printable(needed), platform::kNativeDir),
           fmt::format("copy {} into native/{} (and link with -Wl,-rpath,'$ORIGIN'), or link it "
                       "statically",
                       platform::printable(needed), platform::kNativeDir)});
      continue;
    }
    // Only a warning, as the file is there and the loader may find it another way. It stands
    // before the `seen` test, so each library that lacks the run path is named even when they need
    // the same file.
    if (!origin)
      out.push_back({false, "lib-rpath",
                     fmt::format("{} needs the shipped {} but has no $ORIGIN run path", name,
                                 platform::printable(needed)),
                     "link with -Wl,-rpath,'$ORIGIN' so the loader looks beside the library"});
    if (!seen.insert(shipped.lexically_normal().string()).second) continue;
    auto bytes = platform::read_file(shipped);
    if (!bytes) continue;
    auto inner = read_elf_dynamic(*bytes);
    if (!inner) {
      out.push_back({true, "lib-unreadable",
                     fmt::format("{}: {}", platform::printable(needed), inner.error()),
                     "ship the shared library itself, built for " +
                         std::string(platform::kNativeDir)});
      continue;
    }
    check_needed(shipped, *inner, seen, out);
  }
}

}  // namespace

// Stops early only when the library cannot be read as ELF; otherwise the export, lifecycle and
// dependency problems are collected together. The ABI probe runs last because it is the one step
// that executes the library's code.
void check_native_library(const fs::path& lib, const registry::CapabilityProvides& cap,
                          const NativeCheckOptions& options, std::vector<Finding>& out) {
  const std::string name = lib.filename().string();
  std::error_code ec;
  const auto size = fs::file_size(lib, ec);
  // `ec` is tested first because the size is meaningless after a failure. The limit is applied
  // before the whole file is read into memory.
  if (ec || size > kMaxLibraryBytes) {
    out.push_back({true, "lib-unreadable",
                   fmt::format("{}: {}", name, ec ? platform::system_error_text(ec.value())
                                                  : std::string("larger than 512 MiB")),
                   "ship the library the capability loads"});
    return;
  }
  auto bytes = platform::read_file(lib);
  if (!bytes) {
    out.push_back({true, "lib-unreadable", fmt::format("{}: {}", name, bytes.error()),
                   "ship the library the capability loads"});
    return;
  }
  auto dyn = read_elf_dynamic(*bytes);
  if (!dyn) {
    out.push_back({true, "lib-unreadable", fmt::format("{}: {}", name, dyn.error()),
                   "build it as a shared library (-shared -fPIC) and do not strip its section "
                   "headers"});
    return;
  }
  const std::set<std::string> exports(dyn->exports.begin(), dyn->exports.end());
  std::vector<std::string> missing;
  for (const char* sym : kRequired)
    if (!exports.contains(sym)) missing.push_back(sym);
  if (!missing.empty())
    out.push_back({true, "lib-exports",
                   fmt::format("{} does not export {}: this program will not load it", name,
                               joined(missing)),
                   "define quarn_cap_abi_version, quarn_cap_invoke and quarn_cap_free with "
                   "QUARN_EXPORT (see quarn_ext.h)"});
  std::vector<std::string> have, lack;
  // Sorts each lifecycle name into one of two lists. Both being non-empty means a partial set:
  // with only quarn_ext_boot exported, `have` has one name and `lack` two. All three or none
  // passes.
  for (const char* sym : kLifecycle) (exports.contains(sym) ? have : lack).push_back(sym);
  if (!have.empty() && !lack.empty())
    out.push_back({true, "lib-lifecycle",
                   fmt::format("{} exports {} but not {}: the lifecycle would never run", name,
                               joined(have), joined(lack)),
                   "export all three of quarn_ext_abi_version, quarn_ext_boot and "
                   "quarn_ext_halt, or none of them"});
  // The library itself is entered first, so a dependency that points back to it is not read again.
  std::set<std::string> seen{lib.lexically_normal().string()};
  check_needed(lib, *dyn, seen, out);

  // The missing symbol was reported above, and a probe could only fail for the same reason.
  if (!exports.contains("quarn_cap_abi_version")) return;
  if (!options.load) {
    out.push_back({false, "lib-abi-skipped",
                   fmt::format("{} was not loaded (--no-load): its ABI is not checked", name),
                   "pack without --no-load on a machine that can load the library"});
    return;
  }
  const ProbeAnswer answer = probe_abi(lib, options);
  switch (answer.kind) {
    case ProbeAnswer::kAbi:
      // The running library is compared with the manifest's number for this capability, so two
      // capabilities that share a library are each checked against their own `abi`.
      if (answer.abi != cap.abi)
        out.push_back({true, "lib-abi",
                       fmt::format("{} reports ABI {} but meta.json declares {} for capability "
                                   "`{}`",
                                   name, answer.abi, cap.abi, platform::printable(cap.id)),
                       "make `abi` in meta.json the number quarn_cap_abi_version returns"});
      break;
    case ProbeAnswer::kTimeout:
      out.push_back({true, "lib-abi-timeout",
                     fmt::format("loading {} and calling quarn_cap_abi_version took longer than "
                                 "{} ms",
                                 name, options.limit.count()),
                     "constructors and quarn_cap_abi_version must return at once; do the work "
                     "in quarn_ext_boot"});
      break;
    case ProbeAnswer::kCrashed:
      out.push_back({true, "lib-load",
                     fmt::format("{} crashed while loading ({})", name, answer.text),
                     "run its constructors and quarn_cap_abi_version under a debugger"});
      break;
    case ProbeAnswer::kLoadError:
      out.push_back({true, "lib-load",
                     fmt::format("{} does not load: {}", name, platform::printable(answer.text)),
                     "ship every library it needs beside it, built for " +
                         std::string(platform::kNativeDir)});
      break;
    // A warning and not an error: the failure is in starting or waiting for the child and says
    // nothing about the library.
    case ProbeAnswer::kNotRun:
      out.push_back({false, "lib-abi-skipped",
                     fmt::format("{}: the ABI probe could not start ({})", name, answer.text),
                     "pack again; the library's ABI is not checked"});
      break;
  }
}

// The child's side of probe_abi. It answers with one line, "abi <number>" or "error <text>", and a
// crash in a constructor or in the called function ends only this process, where the parent sees
// it as a signal.
int abi_probe_main(const char* lib) {
  auto module = platform::load_library(platform::path_from_utf8(lib));
  if (!module) {
    std::string text = module.error();
    // The parent reads just the first line, so a loader message of several lines is folded into
    // one.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::printf("error %s\n", text.c_str());
    // _Exit does not flush stdio buffers, and output to a pipe is normally buffered, so without
    // this the answer would be lost.
    std::fflush(stdout);
    std::_Exit(1);
  }
  auto fn = reinterpret_cast<QuarnCapAbiVersionFn>(
      platform::library_symbol(*module, "quarn_cap_abi_version"));
  if (!fn) {
    std::printf("error no quarn_cap_abi_version\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::printf("abi %u\n", fn());
  std::fflush(stdout);
  // No destructor of the library runs: the probe only asked for a number.
  std::_Exit(0);
}

}  // namespace veldra::app
