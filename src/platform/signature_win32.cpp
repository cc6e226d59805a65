/*
 * Creates, loads and uses P-256 signing keys through Windows CNG, and computes SHA-256. Keys
 * arrive and leave as PEM or DER text, are held in between as RawKey coordinates, and reach CNG as
 * the binary blob import_key builds. Signatures are DER outside and fixed-width r || s inside,
 * since CNG works with the latter. The signing functions share no state: each call opens its own
 * provider and imports its key anew. Sha256 is the stateful part: feed it with update, then call
 * hex once to finish. Failures come back as Result errors, except that the Sha256 constructor
 * throws.
 */
#include "platform/signature.h"
#include "platform/hex.h"
#include "platform/result.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstring>
#include <fmt/format.h>

namespace veldra::platform {
namespace {

// CNG's status codes (ntstatus.h is not included beside windows.h).
constexpr NTSTATUS kSuccess = 0;
// The one CNG failure that verify_es256 answers with false; other failure codes become errors
// there.
constexpr NTSTATUS kInvalidSignature = static_cast<NTSTATUS>(0xC000A000L);

// DER of an id-ecPublicKey P-256 SubjectPublicKeyInfo, up to the 65-byte uncompressed point.
constexpr unsigned char kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                         0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// Both OIDs are bare contents, without tag and length, because they are compared with what
// Der::take yields. Neither contains a zero byte, so the length taken from the literal is right.
constexpr std::string_view kEcPublicKeyOid = "\x2A\x86\x48\xCE\x3D\x02\x01";
constexpr std::string_view kP256Oid = "\x2A\x86\x48\xCE\x3D\x03\x01\x07";
constexpr size_t kCoord = 32;

// NTSTATUS is signed, so the cast keeps failure codes from printing as negative numbers: a failed
// signing reads like "sign: CNG status 0xc000a000".
std::string status_error(std::string_view what, NTSTATUS status) {
  return fmt::format("{}: CNG status 0x{:08x}", what, static_cast<uint32_t>(status));
}

// Owns a provider handle. The constructor cannot return an error, so whoever creates one must
// check status before using handle. Pass it by reference, as a copy would close the same handle
// twice. Declare it before any Key made from it, so that the key is destroyed first.
struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  NTSTATUS status;
  explicit Algorithm(LPCWSTR id) { status = ::BCryptOpenAlgorithmProvider(&handle, id, nullptr, 0); }
  ~Algorithm() {
    if (handle) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};

struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  ~Key() {
    if (handle) ::BCryptDestroyKey(handle);
  }
};

// The raw P-256 key: the public point (x, y) and, for a private key, the scalar d.
struct RawKey {
  std::string x, y, d;
};

// A minimal DER reader: one element at a time, definite lengths only.
struct Der {
  // What is still unread. A failed take leaves both this and `out` unchanged; a successful one
  // moves past the whole element.
  std::string_view rest;
  // Reads an element of `tag`; its contents go to `out`.
  bool take(unsigned char tag, std::string_view& out) {
    if (rest.size() < 2 || static_cast<unsigned char>(rest[0]) != tag) return false;
    size_t length = static_cast<unsigned char>(rest[1]);
    size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. For 30 81 87, bytes is 1,
    // length becomes 0x87 = 135 and header 3.
    if (length & 0x80) {
      const size_t bytes = length & 0x7F;
      // A count of 0 is BER's indefinite length, which DER forbids. Two length bytes allow
      // contents up to 65535 bytes, far more than a P-256 key needs.
      if (bytes == 0 || bytes > 2 || rest.size() < 2 + bytes) return false;
      length = 0;
      for (size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(rest[2 + i]);
      if (length < 0x80) return false;  // not the shortest form
      header += bytes;
    }
    // The checks above guarantee that rest holds at least header bytes, so the subtraction cannot
    // wrap. Adding header to length instead would not need that guarantee, but this order must
    // keep it.
    if (rest.size() - header < length) return false;
    out = rest.substr(header, length);
    rest.remove_prefix(header + length);
    return true;
  }
  bool peek(unsigned char tag) const { return !rest.empty() && static_cast<unsigned char>(rest[0]) == tag; }
};

// Handles n up to 0xFFFF. 127 gives 7F, 135 gives 81 87 and 300 gives 82 01 2C; Der::take reads
// the same three forms.
std::string der_length(size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  if (n < 0x100) return std::string{'\x81', static_cast<char>(n)};
  return std::string{'\x82', static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}
std::string der(unsigned char tag, std::string_view contents) {
  return static_cast<char>(tag) + der_length(contents.size()) + std::string(contents);
}

// The fixed prefix already encodes the lengths, so x and y must be exactly 32 bytes each: 27 + 64
// = 91 bytes, matching the outer length 0x59 = 89 plus its two header bytes.
std::string public_der_of(const RawKey& key) {
  return std::string(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix) + key.x + key.y;
}

// PKCS#8 PrivateKeyInfo holding an ECPrivateKey with its public key, as PEM text.
std::string private_pem_of(const RawKey& key) {
  const std::string algorithm = der(0x30, der(0x06, kEcPublicKeyOid) + der(0x06, kP256Oid));
  // Version 1, the scalar, then the point under tag A1. In the BIT STRING the zero byte says that
  // no bits are unused and 04 marks an uncompressed point. The contents come to 3 + 34 + 70 = 107
  // bytes.
  const std::string ec_key = der(0x30, std::string("\x02\x01\x01", 3) + der(0x04, key.d) +
                                           der(0xA1, der(0x03, '\0' + std::string("\x04") + key.x + key.y)));
  // The explicit 3 is needed because the version value is a zero byte, at which a plain literal
  // would end. The contents are 3 + 21 + 111 = 135 bytes, so this outer length takes the 81 form.
  const std::string info = der(0x30, std::string("\x02\x01\x00", 3) + algorithm + der(0x04, ec_key));
  return pem_encode("PRIVATE KEY", info);
}

// Reads an ECPrivateKey (RFC 5915). `curve_known` when the surrounding structure named P-256.
Result<RawKey> read_ec_private_key(std::string_view bytes, bool curve_known) {
  Der outer{bytes};
  std::string_view body, version, scalar;
  if (!outer.take(0x30, body) || !outer.rest.empty()) return std::unexpected("read key: malformed key");
  Der in{body};
  if (!in.take(0x02, version) || version != std::string_view("\x01", 1) || !in.take(0x04, scalar))
    return std::unexpected("read key: malformed key");
  // The curve parameters are optional. When present they must name P-256, even if the surrounding
  // structure already did; when absent, the caller's curve_known decides.
  if (in.peek(0xA0)) {
    std::string_view params, oid;
    if (!in.take(0xA0, params)) return std::unexpected("read key: malformed key");
    Der p{params};
    if (!p.take(0x06, oid) || oid != kP256Oid) return std::unexpected("the key is not a P-256 private key");
    curve_known = true;
  }
  if (!curve_known) return std::unexpected("the key is not a P-256 private key");
  // A shorter scalar is refused, not padded: import_key joins the fields without separators, so
  // each must fill its 32 bytes.
  if (scalar.size() != kCoord) return std::unexpected("the key is not a P-256 private key");
  std::string_view tagged, bits;
  // The format lets a key omit its public point, but import_key needs x and y and nothing here
  // derives them from the scalar.
  if (!in.peek(0xA1)) return std::unexpected("read key: the key file holds no public key");
  if (!in.take(0xA1, tagged)) return std::unexpected("read key: malformed key");
  Der pub{tagged};
  // 66 bytes: the unused-bits count 0, the uncompressed marker 04, then x from offset 2 and y from
  // offset 34. Compressed points fail here.
  if (!pub.take(0x03, bits) || bits.size() != 2 + 2 * kCoord || bits[0] != '\0' || bits[1] != '\x04')
    return std::unexpected("read key: malformed public key");
  return RawKey{std::string(bits.substr(2, kCoord)), std::string(bits.substr(2 + kCoord, kCoord)),
                std::string(scalar)};
}

Result<RawKey> read_private_pem(std::string_view pem) {
  // A PKCS#8 key file, or the older EC-only form.
  auto pkcs8 = pem_decode(pem, "PRIVATE KEY");
  if (!pkcs8) return std::unexpected("read key: " + pkcs8.error());
  // An error from pem_decode ends the read above; an empty optional means the text has no such
  // block, and only then is the EC-only label tried. That form has no outer algorithm field, so it
  // passes false and must name its curve itself.
  if (!*pkcs8) {
    auto ec_only = pem_decode(pem, "EC PRIVATE KEY");
    if (!ec_only) return std::unexpected("read key: " + ec_only.error());
    if (!*ec_only) return std::unexpected("read key: no private key in the text");
    return read_ec_private_key(**ec_only, false);
  }
  Der outer{**pkcs8};
  std::string_view info, version, algorithm, key_octets, alg_oid, curve_oid;
  if (!outer.take(0x30, info)) return std::unexpected("read key: malformed key");
  Der in{info};
  if (!in.take(0x02, version) || version != std::string_view("\x00", 1) || !in.take(0x30, algorithm) ||
      !in.take(0x04, key_octets))
    return std::unexpected("read key: malformed key");
  Der alg{algorithm};
  if (!alg.take(0x06, alg_oid) || alg_oid != kEcPublicKeyOid || !alg.take(0x06, curve_oid) ||
      curve_oid != kP256Oid)
    return std::unexpected("the key is not a P-256 private key");
  return read_ec_private_key(key_octets, true);
}

// Unpacks the structure public_der_of writes, refusing bytes left over after the key. The scalar
// stays empty, which is how import_key recognises a public key.
Result<RawKey> read_public_der(std::string_view der_bytes) {
  Der outer{der_bytes};
  std::string_view info, algorithm, bits, alg_oid, curve_oid;
  if (!outer.take(0x30, info) || !outer.rest.empty()) return std::unexpected("the public key cannot be read");
  Der in{info};
  if (!in.take(0x30, algorithm) || !in.take(0x03, bits) || !in.rest.empty())
    return std::unexpected("the public key cannot be read");
  Der alg{algorithm};
  if (!alg.take(0x06, alg_oid) || alg_oid != kEcPublicKeyOid || !alg.take(0x06, curve_oid) ||
      curve_oid != kP256Oid)
    return std::unexpected("the public key is not a P-256 key");
  if (bits.size() != 2 + 2 * kCoord || bits[0] != '\0' || bits[1] != '\x04')
    return std::unexpected("the public key cannot be read");
  return RawKey{std::string(bits.substr(2, kCoord)), std::string(bits.substr(2 + kCoord, kCoord)), {}};
}

// Imports `key` into CNG: a private key when it has the scalar.
Result<> import_key(const Algorithm& alg, const RawKey& key, Key& out) {
  const bool is_private = !key.d.empty();
  std::string blob(sizeof(BCRYPT_ECCKEY_BLOB), '\0');
  BCRYPT_ECCKEY_BLOB header{is_private ? static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P256_MAGIC)
                                       : static_cast<ULONG>(BCRYPT_ECDSA_PUBLIC_P256_MAGIC),
                            static_cast<ULONG>(kCoord)};
  std::memcpy(blob.data(), &header, sizeof header);
  // CNG expects the header followed by x, y and, for a private key, d: 8 + 64 = 72 bytes for a
  // public key and 104 for a private one. For a public key d is empty and adds nothing.
  blob += key.x + key.y + key.d;
  const NTSTATUS status = ::BCryptImportKeyPair(
      alg.handle, nullptr, is_private ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &out.handle,
      reinterpret_cast<PUCHAR>(blob.data()), static_cast<ULONG>(blob.size()), 0);
  // The buffer may hold the private scalar, so it is wiped before the status is looked at and both
  // outcomes pass through here.
  SecureZeroMemory(blob.data(), blob.size());
  if (status != kSuccess)
    return std::unexpected(is_private ? status_error("read key", status) : "the public key cannot be read");
  return {};
}

// Returns the 32 raw hash bytes, not hex. CNG's sign and verify calls take a hash, so both sides
// must go through this same step.
Result<std::string> digest(std::string_view message) {
  Algorithm alg(BCRYPT_SHA256_ALGORITHM);
  if (alg.status != kSuccess) return std::unexpected(status_error("sha256", alg.status));
  unsigned char out[32];
  const NTSTATUS status = ::BCryptHash(alg.handle, nullptr, 0,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                       static_cast<ULONG>(message.size()), out, sizeof out);
  if (status != kSuccess) return std::unexpected(status_error("sha256", status));
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// r || s (32 bytes each) as the DER SEQUENCE of two INTEGERs, and back.
std::string signature_to_der(std::string_view raw) {
  auto integer = [](std::string_view v) {
    while (v.size() > 1 && v[0] == '\0') v.remove_prefix(1);
    // Leading zeros are dropped but one byte is kept, so a value of zero still encodes as 02 01
    // 00.
    std::string bytes(v);
    // DER integers are signed: a first byte of 80 or more would read as negative. A 32-byte r
    // starting with 80 therefore becomes 33 bytes, 02 21 00 80 and so on.
    if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
    return der(0x02, bytes);
  };
  return der(0x30, integer(raw.substr(0, kCoord)) + integer(raw.substr(kCoord, kCoord)));
}

std::optional<std::string> signature_from_der(std::string_view signature) {
  Der outer{signature};
  std::string_view body, r, s;
  if (!outer.take(0x30, body) || !outer.rest.empty()) return std::nullopt;
  Der in{body};
  if (!in.take(0x02, r) || !in.take(0x02, s) || !in.rest.empty()) return std::nullopt;
  std::string raw;
  for (std::string_view v : {r, s}) {
    // Positive, in the shortest form, at most 32 bytes of value.
    if (v.empty() || (static_cast<unsigned char>(v[0]) & 0x80)) return std::nullopt;
    // A leading zero is allowed only in front of a byte with its top bit set: 00 80 passes, 00 7F
    // is refused. This leaves one accepted encoding per value.
    if (v.size() > 1 && v[0] == '\0' && !(static_cast<unsigned char>(v[1]) & 0x80)) return std::nullopt;
    // Drop the sign byte before measuring, or a valid 33-byte integer would be refused as too
    // long.
    if (v[0] == '\0') v.remove_prefix(1);
    if (v.size() > kCoord) return std::nullopt;
    // CNG wants fixed widths, so a 31-byte value gets one zero in front. The result is always 64
    // bytes, with s starting at offset 32.
    raw += std::string(kCoord - v.size(), '\0') + std::string(v);
  }
  return raw;
}

}  // namespace

Result<SigningKey> generate_signing_key() {
  Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (alg.status != kSuccess) return std::unexpected(status_error("generate key", alg.status));
  Key key;
  NTSTATUS status = ::BCryptGenerateKeyPair(alg.handle, &key.handle, 256, 0);
  // CNG does not let a generated key be used or exported until it is finalized.
  if (status == kSuccess) status = ::BCryptFinalizeKeyPair(key.handle, 0);
  if (status != kSuccess) return std::unexpected(status_error("generate key", status));
  ULONG size = 0;
  // With no buffer this call only reports the size needed; the second one fills the blob.
  status = ::BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0);
  if (status != kSuccess) return std::unexpected(status_error("export key", status));
  std::string blob(size, '\0');
  status = ::BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                             reinterpret_cast<PUCHAR>(blob.data()), size, &size, 0);
  if (status != kSuccess || size != sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoord)
    return std::unexpected(status_error("export key", status));
  const std::string_view raw = std::string_view(blob).substr(sizeof(BCRYPT_ECCKEY_BLOB));
  // Copies the three fields out by offset: x at 0, y at 32, d at 64. This has to come before the
  // wipe below, because raw is a view into blob.
  RawKey k{std::string(raw.substr(0, kCoord)), std::string(raw.substr(kCoord, kCoord)),
           std::string(raw.substr(2 * kCoord, kCoord))};
  SecureZeroMemory(blob.data(), blob.size());
  return SigningKey{private_pem_of(k), public_der_of(k)};
}

Result<SigningKey> load_signing_key(std::string_view private_pem) {
  auto key = read_private_pem(private_pem);
  if (!key) return std::unexpected(key.error());
  // The import checks that the point is on the curve.
  Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (alg.status != kSuccess) return std::unexpected(status_error("read key", alg.status));
  Key imported;
  if (auto ok = import_key(alg, *key, imported); !ok) return std::unexpected(ok.error());
  // Not every CNG checks the point on import: a signature by the scalar must verify
  // against the point, or the file's public key is not this key's.
  auto hash = digest("veldra key check");
  if (!hash) return std::unexpected(hash.error());
  unsigned char raw[2 * kCoord];
  ULONG length = 0;
  NTSTATUS status = ::BCryptSignHash(imported.handle, nullptr, reinterpret_cast<PUCHAR>(hash->data()),
                                     static_cast<ULONG>(hash->size()), raw, sizeof raw, &length, 0);
  if (status != kSuccess) return std::unexpected(status_error("read key", status));
  Key public_only;
  // The empty scalar makes this a public import, so the verification rests on the file's point
  // alone and not on anything CNG holds for the private key.
  if (!import_key(alg, RawKey{key->x, key->y, {}}, public_only))
    return std::unexpected("read key: the public key does not belong to the private key");
  status = ::BCryptVerifySignature(public_only.handle, nullptr, reinterpret_cast<PUCHAR>(hash->data()),
                                   static_cast<ULONG>(hash->size()), raw, length, 0);
  if (status != kSuccess) return std::unexpected("read key: the public key does not belong to the private key");
  // The caller's text is kept as given, while the public DER is rebuilt from the point that has
  // just been checked.
  return SigningKey{std::string(private_pem), public_der_of(*key)};
}

// Reads and imports the PEM on every call. The check that both halves of the key match is made in
// load_signing_key and is not repeated here.
Result<std::string> sign_es256(const SigningKey& signing_key, std::string_view message) {
  auto key = read_private_pem(signing_key.private_pem);
  if (!key) return std::unexpected(key.error());
  Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (alg.status != kSuccess) return std::unexpected(status_error("sign", alg.status));
  Key imported;
  if (auto ok = import_key(alg, *key, imported); !ok) return std::unexpected(ok.error());
  auto hash = digest(message);
  if (!hash) return std::unexpected(hash.error());
  unsigned char raw[2 * kCoord];
  ULONG length = 0;
  const NTSTATUS status =
      ::BCryptSignHash(imported.handle, nullptr, reinterpret_cast<PUCHAR>(hash->data()),
                       static_cast<ULONG>(hash->size()), raw, sizeof raw, &length, 0);
  // signature_to_der splits at byte 32, so it needs exactly 64 bytes.
  if (status != kSuccess || length != sizeof raw) return std::unexpected(status_error("sign", status));
  return signature_to_der(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

// False means the signature is malformed or does not match; an error means the key could not be
// read or CNG failed. The key is handled first, so a bad key is an error even when the signature
// is malformed too.
Result<bool> verify_es256(std::string_view public_der, std::string_view message,
                                              std::string_view signature) {
  auto key = read_public_der(public_der);
  if (!key) return std::unexpected(key.error());
  Algorithm alg(BCRYPT_ECDSA_P256_ALGORITHM);
  if (alg.status != kSuccess) return std::unexpected(status_error("verify", alg.status));
  Key imported;
  if (auto ok = import_key(alg, *key, imported); !ok) return std::unexpected(ok.error());
  auto raw = signature_from_der(signature);
  if (!raw) return false;
  auto hash = digest(message);
  if (!hash) return std::unexpected(hash.error());
  const NTSTATUS status = ::BCryptVerifySignature(
      imported.handle, nullptr, reinterpret_cast<PUCHAR>(hash->data()), static_cast<ULONG>(hash->size()),
      reinterpret_cast<PUCHAR>(raw->data()), static_cast<ULONG>(raw->size()), 0);
  if (status == kSuccess) return true;
  if (status == kInvalidSignature) return false;
  return std::unexpected(status_error("verify", status));
}

// The destructor body destroys the hash before the member alg closes the provider it came from.
struct Sha256::Impl {
  Algorithm alg{BCRYPT_SHA256_ALGORITHM};
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

// If this throws, impl_ is already built, so its destructor still releases whatever was opened.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NTSTATUS status = impl_->alg.status;
  if (status == kSuccess) status = ::BCryptCreateHash(impl_->alg.handle, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (status != kSuccess) throw std::runtime_error(status_error("sha256", status));
}
// Defined here because deleting impl_ needs the complete Impl.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // BCryptHashData takes a ULONG length: large inputs go in pieces.
  while (!bytes.empty()) {
    // Pieces of at most 1 GiB: 2.5 GiB takes three calls, and empty input takes none.
    const ULONG n = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<ULONG>(bytes.size());
    ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
    bytes.remove_prefix(n);
  }
}

// Finishing closes the hash object, which was not created as reusable, so call this once and do
// not call update afterwards.
std::string Sha256::hex() {
  unsigned char out[32];
  ::BCryptFinishHash(impl_->hash, out, sizeof out, 0);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace veldra::platform
