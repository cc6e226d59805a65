/*
 * Makes, loads and uses P-256 keys and computes SHA-256 digests through OpenSSL's EVP calls. Keys
 * cross the interface as text or bytes, so signing and verifying each parse the key again and
 * check its curve before use; no OpenSSL key object outlives a call. Library objects sit in
 * unique_ptrs whose deleters free them on every return path. Most library failures become messages
 * through crypto_error(), which also empties OpenSSL's error queue so that an old error is not
 * reported for a later call.
 */
#include "platform/signature.h"
#include "platform/hex.h"
#include "platform/result.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fmt/format.h>

namespace veldra::platform {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The library's text for the last queued error, and the queue emptied.
std::string crypto_error(std::string_view what) {
  const unsigned long code = ERR_peek_last_error();
  // Stays as the text when a call failed without queueing an error.
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return fmt::format("{}: {}", what, text);
}

// Any key type but EC is refused first, then the curve is compared by name. OpenSSL calls P-256
// "prime256v1".
bool is_p256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t length = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                      &length))
    return false;
  return std::string_view(group, length) == "prime256v1";
}

Result<std::string> public_der_of(EVP_PKEY* key) {
  // Starting from null makes i2d_PUBKEY allocate the buffer itself; it is copied into a string and
  // then has to be freed with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  if (length <= 0) return std::unexpected(crypto_error("encode public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

Result<std::string> private_pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and passphrase arguments mean the PEM text is written unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return std::unexpected(crypto_error("encode private key"));
  char* data = nullptr;
  // data points into memory the BIO owns, so it is copied out before the BIO is freed on return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

Result<SigningKey> generate_signing_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(crypto_error("generate key"));
  auto pem = private_pem_of(key.get());
  if (!pem) return std::unexpected(pem.error());
  auto der = public_der_of(key.get());
  if (!der) return std::unexpected(der.error());
  return SigningKey{std::move(*pem), std::move(*der)};
}

// The public half is derived from the private key, so the two parts of the result always match.
// The PEM text is kept as it was given, not written anew.
Result<SigningKey> load_signing_key(std::string_view private_pem) {
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  if (!bio) return std::unexpected(crypto_error("read key"));
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return std::unexpected(crypto_error("read key"));
  if (!is_p256(key.get())) return std::unexpected("the key is not a P-256 private key");
  auto der = public_der_of(key.get());
  if (!der) return std::unexpected(der.error());
  return SigningKey{std::string(private_pem), std::move(*der)};
}

Result<std::string> sign_es256(const SigningKey& signing_key,
                                                   std::string_view message) {
  Bio bio(BIO_new_mem_buf(signing_key.private_pem.data(),
                          static_cast<int>(signing_key.private_pem.size())));
  // A failed BIO leads to a null key, so both failures end in the one check below.
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return std::unexpected(crypto_error("read key"));
  if (!is_p256(key.get())) return std::unexpected("the key is not a P-256 private key");
  MdCtx ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // With no output buffer the call only reports the largest size a signature may have; nothing is
  // signed yet.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(crypto_error("sign"));
  std::string sig(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return std::unexpected(crypto_error("sign"));
  // A DER signature varies in length because its two integers do. The second call sets length to
  // what was written, perhaps 70 of 72 bytes, and the unused tail is cut off.
  sig.resize(length);
  return sig;
}

Result<bool> verify_es256(std::string_view public_der, std::string_view message,
                                              std::string_view signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_der.data());
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())));
  // d2i_PUBKEY moves p past what it parsed, so p must end exactly at the end of the input; a valid
  // key followed by extra bytes is refused.
  if (!key || p != reinterpret_cast<const unsigned char*>(public_der.data()) + public_der.size()) {
    ERR_clear_error();
    return std::unexpected("the public key cannot be read");
  }
  if (!is_p256(key.get())) return std::unexpected("the public key is not a P-256 key");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
    return std::unexpected(crypto_error("verify"));
  // 1 means the signature matches, 0 that it does not, and a negative value covers others such as
  // malformed DER. Only 1 gives true, and the rest are answers rather than errors.
  const int rc = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A rejected signature can leave entries in the error queue, which would otherwise surface in a
  // later crypto_error().
  ERR_clear_error();
  return rc == 1;
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
};

// A constructor has no result to return, so failure is thrown; sha256_hex() passes the exception
// on.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error(crypto_error("sha256"));
}
// Defined where Impl is complete, which unique_ptr needs in order to delete it.
Sha256::~Sha256() = default;

// Input may come in pieces of any size: "ab" then "c" gives the digest of "abc".
void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finishes the digest and sets length, 32 for SHA-256, which makes 64 hex characters. The
  // context is spent afterwards, so call hex() once per object.
  EVP_DigestFinal_ex(impl_->ctx.get(), digest, &length);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace veldra::platform
