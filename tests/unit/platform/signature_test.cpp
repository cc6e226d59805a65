#include "platform/signature.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/hex.h"

namespace veldra::platform {
namespace {

std::string from_hex(std::string_view hex) { return hex_decode(hex).value(); }

// A key file, its public key and a signature as the Linux build's library writes them: the
// Windows build must read the same bytes, and the other way round.
constexpr std::string_view kKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQguJnAWfxjmObmIpG5\n"
    "iXBIy5rERUFPZ8MlzAAmFl4Li7ShRANCAATCoK2CPqGLsWdMA++9NZioW0xjLJc6\n"
    "y7BMZgY+P7Sy60DZtoJ9jTu23cewsh5fnVvv3H4xlybzkjlyYq6b8bP4\n"
    "-----END PRIVATE KEY-----\n";
const std::string kPublicDer = from_hex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004c2a0ad823ea18bb1674c03efbd3598a85b4c"
    "632c973acbb04c66063e3fb4b2eb40d9b6827d8d3bb6ddc7b0b21e5f9d5befdc7e319726f392397262ae9bf1b3"
    "f8");
constexpr std::string_view kMessage = "veldra fixture message";
const std::string kSignature = from_hex(
    "3046022100acfd09ce53e131dc8e52e96701216b6f503bf92aff8fbb6295c6dfae23c91e50022100b0eef17e2e"
    "24d1d71a9e9e7d99e9e4fd11ed92a52182af51567d20333cec8ef5");
// A P-384 public key: readable, but not a key of this scheme.
const std::string kP384PublicDer = from_hex(
    "3076301006072a8648ce3d020106052b8104002203620004096243e1e83379f88e6c3473aaa90ca1b87e212c55"
    "588e1660db21a8803c0b2fbdded47c02a8c030e5671ca5b56f2bbc309fb508f583189c65d638b9db117c33b98c"
    "4a451f6f22771ae236c527b84cce9bb13093d10b92ebf2f5297bf653af32");

TEST(Signature, ReadsAKeyFileAndSignatureMadeElsewhere) {
  auto key = load_signing_key(kKeyPem);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->public_der, kPublicDer);
  auto fixed = verify_es256(kPublicDer, kMessage, kSignature);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_TRUE(*fixed);
  auto sig = sign_es256(*key, kMessage);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(verify_es256(kPublicDer, kMessage, *sig).value_or(false));
}

TEST(Signature, FreshKeysSignAndOnlyTheirSignaturesVerify) {
  auto a = generate_signing_key();
  auto b = generate_signing_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_der, b->public_der);
  // A generated key file reads back as the same key.
  auto again = load_signing_key(a->private_pem);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->public_der, a->public_der);

  auto sig = sign_es256(*a, "payload");
  ASSERT_TRUE(sig) << sig.error();
  std::string flipped = *sig;
  flipped[flipped.size() - 3] ^= 0x01;
  struct Case {
    std::string_view what;
    std::string public_der, message, signature;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"the signer's key", a->public_der, "payload", *sig, true},
      {"another key", b->public_der, "payload", *sig, false},
      {"another message", a->public_der, "payload!", *sig, false},
      {"a changed signature", a->public_der, "payload", flipped, false},
      {"a cut signature", a->public_der, "payload", sig->substr(0, sig->size() - 1), false},
      {"not DER", a->public_der, "payload", "garbage", false},
      {"empty", a->public_der, "payload", "", false},
  };
  for (const Case& c : cases) {
    auto ok = verify_es256(c.public_der, c.message, c.signature);
    ASSERT_TRUE(ok) << c.what << ": " << ok.error();
    EXPECT_EQ(*ok, c.valid) << c.what;
  }
}

TEST(Signature, UnusableKeysAreErrors) {
  EXPECT_FALSE(verify_es256(kP384PublicDer, kMessage, kSignature));
  EXPECT_FALSE(verify_es256("not a key", kMessage, kSignature));
  EXPECT_FALSE(verify_es256(kPublicDer.substr(0, 40), kMessage, kSignature));
  EXPECT_FALSE(load_signing_key("not a key file"));
  // The named curve changed from P-256 (…AwEH) to P-384's neighbour OID bytes.
  std::string other_curve(kKeyPem);
  const size_t at = other_curve.find("AwEHBG0w");
  ASSERT_NE(at, std::string::npos);
  other_curve.replace(at, 4, "AwEI");
  EXPECT_FALSE(load_signing_key(other_curve));
  // The public point moved off the curve.
  std::string off_curve(kKeyPem);
  const size_t point = off_curve.find("CPqGL");
  ASSERT_NE(point, std::string::npos);
  off_curve[point + 1] = 'Q';
  EXPECT_FALSE(load_signing_key(off_curve));
}

TEST(Sha256, KnownDigestsAndPiecesMatchTheWhole) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string big(100000, 'x');
  Sha256 h;
  h.update(big.substr(0, 3));
  h.update(big.substr(3, 70000));
  h.update(big.substr(70003));
  EXPECT_EQ(h.hex(), sha256_hex(big));
}

TEST(Base64, RoundTripsAndRefusesAnythingButTheStrictForm) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes) << text;
  }
  const std::string long_input(1000, '\x9c');
  EXPECT_EQ(base64_decode(base64_encode(long_input)), long_input);
  EXPECT_EQ(base64_encode(long_input).find('\n'), std::string::npos);
  for (std::string_view bad : {"Zg=", "Zm9v\n", "Zm 9v", "Z=g=", "Zg==Zg==", "Zm9-", "====", "Zm9v="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Pem, FramesBytesInLinesOf64AndReadsThemBack) {
  const std::string der(100, '\x5a');  // 136 base64 characters: lines of 64, 64 and 8
  const std::string pem = pem_encode("PRIVATE KEY", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END PRIVATE KEY-----\n")) << pem;
  EXPECT_EQ(pem.find("\n", 28) - 28, 64u) << pem;
  EXPECT_EQ(pem.size(), 28 + 65 + 65 + 9 + 26u);
  EXPECT_EQ(pem_decode(pem, "PRIVATE KEY").value(), der);

  // The key file in the committed form, its line ends written the Windows way.
  std::string crlf;
  for (char c : kKeyPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(pem_decode(crlf, "PRIVATE KEY").value(), pem_decode(kKeyPem, "PRIVATE KEY").value());

  struct Case {
    std::string_view what, text, label;
    std::optional<std::string> error;  // none: no block of that label
  };
  const Case cases[] = {
      {"another label", kKeyPem, "EC PRIVATE KEY", std::nullopt},
      {"no text", "", "PRIVATE KEY", std::nullopt},
      {"no end line", "-----BEGIN PRIVATE KEY-----\nZm9v\n", "PRIVATE KEY", "no end line"},
      {"the other block's end",
       "-----BEGIN PRIVATE KEY-----\nZm9v\n-----END EC PRIVATE KEY-----\n", "PRIVATE KEY",
       "no end line"},
      {"a blank in the body",
       "-----BEGIN PRIVATE KEY-----\nZm 9v\n-----END PRIVATE KEY-----\n", "PRIVATE KEY",
       "bad base64"},
      {"a cut group", "-----BEGIN PRIVATE KEY-----\nZm9\n-----END PRIVATE KEY-----\n",
       "PRIVATE KEY", "bad base64"},
  };
  for (const Case& c : cases) {
    auto got = pem_decode(c.text, c.label);
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_FALSE(*got) << c.what;
    }
  }
}

}  // namespace
}  // namespace veldra::platform
