// pack's readers of outside bytes: the page module scan (which must accept the shapes real
// bundles have and name the first real fault) and the ELF dynamic-section reader (which
// must refuse truncated or crafted files without reading outside them).
#include "app/pack_check.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {
using veldra::app::Finding;

std::vector<Finding> scan(std::string_view text) {
  std::vector<Finding> out;
  veldra::app::check_module_text(text, "index.js", out);
  return out;
}

TEST(ModuleScan, AcceptsTheShapesBundlesHave) {
  const char* modules[] = {
      "export default { run(ctx) { ctx.setHomePage('hi'); } };",
      // Quotes and brackets inside comments, strings, regular expressions and templates.
      "// it's {\n/* \" ( */\nconst r = /['\"{(]/g;\nexport default { r };",
      "const s = 'a\\'b' + \"c\\\"d\";\nexport default { s };",
      "const t = `x ${ { a: `in ${1 + 2} }` }.a } y`;\nexport default { t };",
      "const t = `multi\nline ${\"}\"}`;\nexport default {};",
      // A division after a closing parenthesis, a regular expression after return.
      "function f(a) { return (a) / 2 / (a); }\nfunction g(s) { return /x\\/y/.test(s); }\n"
      "export default { f, g };",
      // `default` as a property name and in a nested export is not a default export.
      "const o = { default: 1 };\nconst p = o.default;\nexport { p as default };",
      "import React from 'react';\nconst app = {};\nexport { app as default, React };",
      // A minified bundle on one line.
      "var a=function(){return{x:1}};var b=a()/2;export default{run(c){c.log(`${b}`)}};",
  };
  for (const char* m : modules) {
    auto findings = scan(m);
    EXPECT_TRUE(findings.empty()) << m << "\n=> " << findings[0].rule << ": " << findings[0].message;
  }
}

TEST(ModuleScan, NamesTheFault) {
  struct Case {
    const char* text;
    const char* rule;
    const char* message;
  } cases[] = {
      {"export default {};\n/* open", "entry-syntax", "index.js: line 2: a comment is not closed"},
      {"const s = `never ${1}", "entry-syntax", "line 1: a template literal is not closed"},
      {"const r = /abc\nexport default {};", "entry-syntax",
       "line 1: a regular expression is not closed"},
      {"export default { run() {}", "entry-syntax", "line 1: `{` is never closed"},
      {"const t = `${ a`;", "entry-syntax", "a template literal is not closed"},
      {"export default {};\n}", "entry-syntax", "line 2: `}` closes nothing"},
      {"export default {}\xff", "entry-syntax", "is not UTF-8 text"},
      {"function x() { export default {}; }", "entry-default-export", "has no `export default`"},
      {"exports.run = 1; module.exports = exports;", "entry-default-export",
       "(it assigns module.exports"},
  };
  for (const auto& c : cases) {
    auto findings = scan(c.text);
    ASSERT_EQ(findings.size(), 1u) << c.text;
    EXPECT_TRUE(findings[0].error) << c.text;
    EXPECT_EQ(findings[0].rule, c.rule) << c.text;
    EXPECT_NE(findings[0].message.find(c.message), std::string::npos)
        << c.text << " => " << findings[0].message;
  }
}

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ElfDynamic, ReadsExportsAndNeededLibraries) {
  auto dyn = veldra::app::read_elf_dynamic(slurp(VELDRA_USES_DEP_LIB));
  ASSERT_TRUE(dyn) << dyn.error();
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  for (const char* sym : {"quarn_cap_abi_version", "quarn_cap_invoke", "quarn_cap_free",
                          "quarn_ext_boot", "quarn_ext_halt", "fx_dep_user"})
    EXPECT_TRUE(has(dyn->exports, sym)) << sym;
  // Called, not defined: not an export.
  EXPECT_FALSE(has(dyn->exports, "fx_dep_answer"));
  EXPECT_TRUE(has(dyn->needed, "libfx_dep.so"));
  EXPECT_TRUE(has(dyn->runpath, "$ORIGIN"));
}

TEST(ElfDynamic, RefusesTruncatedAndCraftedFilesWithoutReadingOutside) {
  const std::string lib = slurp(VELDRA_USES_DEP_LIB);
  ASSERT_GT(lib.size(), sizeof(Elf64_Ehdr));
  // Every prefix ends before the section headers (they come last): each is refused. The
  // copy has exactly the prefix's size, so a read past it is caught by the sanitizers.
  for (size_t n = 0; n < lib.size(); n += 97) {
    const std::string cut = lib.substr(0, n);
    auto dyn = veldra::app::read_elf_dynamic(cut);
    EXPECT_FALSE(dyn) << n;
  }
  Elf64_Ehdr h;
  std::memcpy(&h, lib.data(), sizeof h);
  struct Edit {
    const char* what;
    std::function<void(std::string&)> apply;
  } edits[] = {
      {"section headers far away",
       [&](std::string& b) {
         Elf64_Ehdr e = h;
         e.e_shoff = ~0ull - 8;
         std::memcpy(b.data(), &e, sizeof e);
       }},
      {"huge section", [&](std::string& b) {
         // The first section with content claims to run to the end of memory.
         for (size_t i = 1; i < h.e_shnum; ++i) {
           Elf64_Shdr sh;
           std::memcpy(&sh, b.data() + h.e_shoff + i * sizeof sh, sizeof sh);
           if (sh.sh_type != SHT_DYNSYM) continue;
           sh.sh_size = ~0ull - sh.sh_offset + 1;
           std::memcpy(b.data() + h.e_shoff + i * sizeof sh, &sh, sizeof sh);
         }
       }},
      {"string table link out of range", [&](std::string& b) {
         for (size_t i = 1; i < h.e_shnum; ++i) {
           Elf64_Shdr sh;
           std::memcpy(&sh, b.data() + h.e_shoff + i * sizeof sh, sizeof sh);
           if (sh.sh_type != SHT_DYNAMIC) continue;
           sh.sh_link = 60000;
           std::memcpy(b.data() + h.e_shoff + i * sizeof sh, &sh, sizeof sh);
         }
       }},
  };
  for (const auto& e : edits) {
    std::string bytes = lib;
    e.apply(bytes);
    EXPECT_FALSE(veldra::app::read_elf_dynamic(bytes)) << e.what;
  }
}

}  // namespace

namespace {

// The smallest header pe_library_problem reads: DOS stub with the PE offset at 0x3C, the
// signature, the COFF header and the optional header's magic.
std::string pe_header(uint16_t machine, uint16_t characteristics, uint16_t magic) {
  constexpr uint32_t pe_offset = 0x80;
  std::string b(pe_offset + 4 + 20 + 240, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  b[0] = 'M';
  b[1] = 'Z';
  put16(0x3C, static_cast<uint16_t>(pe_offset));
  put16(0x3E, static_cast<uint16_t>(pe_offset >> 16));
  b.replace(pe_offset, 4, std::string("PE\0\0", 4));
  put16(pe_offset + 4, machine);
  put16(pe_offset + 4 + 16, 240);  // optional header size
  put16(pe_offset + 4 + 18, characteristics);
  put16(pe_offset + 4 + 20, magic);
  return b;
}

TEST(PeHeader, AcceptsAnX64DllAndNamesEveryOtherFault) {
  using veldra::app::pe_library_problem;
  constexpr uint16_t kDll = 0x2000 | 0x0002;  // DLL, executable image
  EXPECT_EQ(pe_library_problem(pe_header(0x8664, kDll, 0x20B)), std::nullopt);
  struct Case {
    std::string bytes;
    std::string problem;
  };
  const std::string good = pe_header(0x8664, kDll, 0x20B);
  std::string bad_signature = good;
  bad_signature[0x81] = 'X';
  std::string far_offset = good;  // the PE offset points 4 GiB away
  far_offset.replace(0x3C, 4, std::string("\xF0\xFF\xFF\xFF", 4));
  const std::vector<Case> cases = {
      {"", "is not a PE image"},
      {"\x7f" "ELF" + std::string(60, '\0'), "is not a PE image"},
      {good.substr(0, 0x40), "is not a PE image"},          // offset past the end
      {good.substr(0, 0x80 + 20), "is not a PE image"},     // COFF header cut short
      {bad_signature, "is not a PE image"},
      {far_offset, "is not a PE image"},
      {pe_header(0x014C, kDll, 0x10B), "is not built for windows-x86_64"},  // 32-bit x86
      {pe_header(0xAA64, kDll, 0x20B), "is not built for windows-x86_64"},  // ARM64
      {pe_header(0x8664, kDll, 0x10B), "is not built for windows-x86_64"},  // PE32 magic
      {pe_header(0x8664, 0x0002, 0x20B), "is not a DLL"},                    // an .exe
  };
  for (const Case& c : cases) {
    auto problem = pe_library_problem(c.bytes);
    ASSERT_TRUE(problem.has_value()) << c.problem;
    EXPECT_EQ(*problem, c.problem);
  }
}

}  // namespace
