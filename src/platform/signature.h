#pragma once
// Package signatures: ECDSA over P-256 with SHA-256, SHA-256 digests and base64. On Linux
// through OpenSSL 3's EVP interface (signature_posix.cpp), on Windows through CNG
// (signature_win32.cpp): neither implements a cryptographic algorithm itself. The text
// forms (base64, PEM blocks, hex digests) are the same on every system and written once,
// in signature.cpp.
//
// Keys travel as bytes: a private key as PKCS#8 PEM text (the key file), a public key as
// DER SubjectPublicKeyInfo, a signature as DER (r, s).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include "platform/result.h"

namespace veldra::platform {

struct SigningKey {
  std::string private_pem;
  std::string public_der;
};

// A fresh P-256 key pair.
[[nodiscard]] Result<SigningKey> generate_signing_key();

// Reads a key file's text; refused unless it holds a P-256 private key.
[[nodiscard]] Result<SigningKey> load_signing_key(std::string_view private_pem);

// The DER signature of SHA-256(message).
[[nodiscard]] Result<std::string> sign_es256(const SigningKey& key,
                                                                 std::string_view message);

// True when `signature` is a valid signature of `message` by `public_der`; false for any
// signature that does not verify. An unusable public key (not P-256) is an error.
[[nodiscard]] Result<bool> verify_es256(std::string_view public_der,
                                                            std::string_view message,
                                                            std::string_view signature);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lowercase hex of the digest; the object cannot be updated afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
std::string sha256_hex(std::string_view bytes);

// Standard base64 with padding; decoding refuses anything else (blanks included).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A PEM block: "-----BEGIN <label>-----", the base64 of `der` in lines of 64, and
// "-----END <label>-----", each line ending in a line feed.
std::string pem_encode(std::string_view label, std::string_view der);
// The bytes of the first block labelled `label` in `text` (line feeds and carriage returns
// inside it ignored); nothing when there is no such block. Errors: "no end line",
// "bad base64".
[[nodiscard]] Result<std::optional<std::string>> pem_decode(std::string_view text,
                                                            std::string_view label);

}  // namespace veldra::platform
