#pragma once
// Package signatures. A signed package carries `_quarn/signature.json`:
//   {"format": "quarn-opk-sig-1", "alg": "ES256", "key": <base64 DER public key>,
//    "statement": <base64 statement>, "sig": <base64 DER signature of the statement>}
// The statement is UTF-8 text, every line ending in LF:
//   quarn-opk-sig-1
//   eid <eid>
//   version <version>
//   target <target, or nothing after the blank>
//   seq <unsigned 64-bit number>
//   <lowercase hex sha256> <path>      one line per file, sorted by the bytes of the path
// Paths are the archive's normalised names ("/" separators, no "." segments, NFC); the
// signature file itself is not listed. The packer and the installer build the statement
// with the same function from the files they hold, so one byte of difference refuses the
// package.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "platform/result.h"

namespace veldra::zip {
class Reader;
}

namespace veldra::install {

inline constexpr std::string_view kSignaturePath = "_quarn/signature.json";
inline constexpr std::string_view kSignatureFormat = "quarn-opk-sig-1";
inline constexpr std::string_view kSignatureAlg = "ES256";
// A signature file lists one line per file: 200,000 entries fit in well under this.
inline constexpr uint64_t kMaxSignatureBytes = 64ull << 20;

struct FileDigest {
  std::string path;    // normalised archive path
  std::string sha256;  // lowercase hex
};

struct Statement {
  std::string eid;
  std::string version;
  std::string target;
  uint64_t seq = 0;
  std::vector<FileDigest> files;
};

// The statement's text; files are sorted by path bytes first.
std::string render_statement(Statement statement);
// Reads a statement back; refuses anything render_statement would not write.
[[nodiscard]] Result<Statement> parse_statement(std::string_view text);

struct Signature {
  std::string key_der;    // public key
  std::string statement;  // the signed bytes
  std::string sig;        // DER signature
  Statement parsed;
};

// The signature file's JSON text.
std::string signature_json(const Signature& signature);
// Reads `_quarn/signature.json`: format and alg checked, base64 decoded, statement parsed,
// signature verified against the key. Errors: "invalid package signature: <why>".
[[nodiscard]] Result<Signature> read_signature(std::string_view json_text);

// A key's fingerprint as shown to people: the first 16 bytes of the SHA-256 of the DER
// public key, in lowercase hex, in groups of four ("1a2b:3c4d:...").
std::string fingerprint(std::string_view key_der);

// The target a statement names for a set of files: the single folder under "native/"
// that holds a file, or "" when there is none or more than one.
std::string statement_target(const std::vector<FileDigest>& files);

// Archive rules that hold for every package: under "_quarn/" only the signature file.
[[nodiscard]] Result<> check_reserved_entries(const zip::Reader& archive);

// Compares a verified statement with what was written: eid, version and target equal,
// and the same files with the same digests. Errors name every missing, extra or changed
// file (up to a few, then a count).
[[nodiscard]] Result<> compare_statement(const Statement& signed_statement,
                                                                 const Statement& written);

}  // namespace veldra::install
