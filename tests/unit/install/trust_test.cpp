// Signed packages and pinned publisher keys: what the installer accepts, what it refuses
// (at queue time through inspect_package, and again at install), and that a refusal
// leaves the installed extension as it was.
#include <gmock/gmock.h>

#include <fstream>

#include "commands/command_table.h"
#include "install/installer.h"
#include "commands/market_install.h"
#include "install/markers.h"
#include "install/signing.h"
#include "install/trust.h"
#include "install/verify.h"
#include "install_fixture.h"
#include "platform/signature.h"
#include "zip/zip.h"

namespace veldra::install {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::InstallTest;
using test_support::OpkEntry;
using test_support::tree_of;
using Tree = std::vector<std::pair<std::string, std::string>>;

// Made on first use and kept for the rest of the process, so that packages signed in different
// places of a test share one publisher. The key differs from run to run, which is why expected
// messages are put together from fp() and not written out.
const platform::SigningKey& key_a() {
  static const platform::SigningKey k = platform::generate_signing_key().value();
  return k;
}
// A second publisher, for packages whose key differs from the pinned or confirmed one.
const platform::SigningKey& key_b() {
  static const platform::SigningKey k = platform::generate_signing_key().value();
  return k;
}

// The defaults describe a valid package from key A at seq 10. Tests change one field at a time, so
// a refusal can be traced to that one deviation.
struct SignSpec {
  const platform::SigningKey* key = &key_a();
  uint64_t seq = 10;
  // Contents the statement claims, by raw name, where they differ from the package's.
  std::map<std::string, std::string> claimed;
  // Matched against the entry names as passed in, before normalisation.
  std::vector<std::string> unlisted;  // raw names left out of the statement
  std::vector<std::string> phantom;   // paths listed that the package does not hold
  bool break_signature = false;
};

// Builds signed packages whose statement can be made to disagree with their content in chosen
// ways, while the signature still covers the altered statement. Refusals can so be tested for the
// mismatch itself and not for a bad signature.
class TrustTest : public InstallTest {
 protected:
  // A package of `files` (meta.json for eid/version first), signed as `spec` says. The
  // statement is built the way `pack --sign` builds it: normalised entry names.
  fs::path signed_package(const std::string& file, const std::string& eid,
                          const std::string& version, std::vector<OpkEntry> files,
                          const SignSpec& spec = {}) {
    // `files` is the function's own copy, so the caller's list does not gain the metadata entry.
    // Placed before the loop, meta.json is listed and hashed like the other files.
    files.insert(files.begin(), {"meta.json", test_support::meta_json(eid, version)});
    // The target is left empty here because it is worked out from the file list, which is still to
    // be filled.
    Statement st{eid, version, {}, spec.seq, {}};
    for (const auto& f : files) {
      if (std::find(spec.unlisted.begin(), spec.unlisted.end(), f.name) != spec.unlisted.end())
        continue;
      auto it = spec.claimed.find(f.name);
      const std::string& content = it == spec.claimed.end() ? f.data : it->second;
      // The hash is taken from the claimed content while the archive gets the real one. With {"f",
      // "tampered"} in the package and "what was signed" claimed, the two hashes differ.
      st.files.push_back({zip::normalise_entry_name(f.name).value(), platform::sha256_hex(content)});
    }
    for (const auto& p : spec.phantom) st.files.push_back({p, platform::sha256_hex("x")});
    // Has to come after the phantom entries, so that the target agrees with the whole list and a
    // missing file is the only thing wrong.
    st.target = statement_target(st.files);
    Signature sig;
    sig.key_der = spec.key->public_der;
    sig.statement = render_statement(st);
    // Signs exactly the text that goes into the package; changing the statement after this step
    // would invalidate the signature.
    sig.sig = platform::sign_es256(*spec.key, sig.statement).value();
    // Flips the lowest bit of the middle byte, so the signature keeps its length and only its
    // value is wrong.
    if (spec.break_signature) sig.sig[sig.sig.size() / 2] ^= 1;
    // Added after the statement is complete, so the signature file is not listed in the statement
    // it carries.
    files.push_back({std::string(kSignaturePath), signature_json(sig)});
    test_support::write_opk(pkg(file), files);
    return pkg(file);
  }

  std::string fp(const platform::SigningKey& k) { return fingerprint(k.public_der); }
};

// A first signed install needs no confirmation: its key becomes the pin. The result, the pin and
// the installed directory must then name the same publisher.
TEST_F(TrustTest, SignedInstallPinsTheKeyAndVerifies) {
  auto r = install_package(root.path(), signed_package("a.opk", "x", "1", {{"f.txt", "one"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->fingerprint, fp(key_a()));
  auto pin = find_pin(root.path(), "x");
  // There are two layers: the outer value tells whether the pins could be read, the inner one
  // whether this extension has a pin.
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ((*pin)->key_der, key_a().public_der);
  EXPECT_EQ((*pin)->seq, 10u);
  EXPECT_EQ(installed_publisher(ext_root() / "x"), fp(key_a()));
  auto report = verify_installed(root.path(), "x");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->is_signed);
  EXPECT_TRUE(report->ok());

  // An update with the same key and a higher seq goes through and raises the pin's seq.
  SignSpec next;
  next.seq = 11;
  ASSERT_TRUE(install_package(root.path(), signed_package("b.opk", "x", "2", {}, next)));
  EXPECT_EQ((*find_pin(root.path(), "x"))->seq, 11u);
}

// Each package is refused twice with the same text, once by the check made before queueing and
// once by the install itself.
TEST_F(TrustTest, PinnedExtensionRefusesOtherKeysUnsignedAndLowerSeq) {
  ASSERT_TRUE(install_package(root.path(), signed_package("v1.opk", "x", "1", {{"f", "v1"}})));
  const auto before = tree_of(ext_root() / "x");
  const std::string pinned = fp(key_a());

  SignSpec other;
  other.key = &key_b();
  SignSpec lower;
  lower.seq = 9;
  struct Case {
    const char* what;
    fs::path package;
    std::string error;
  };
  // The order matters below: cases[2], the package with the lower seq, is installed again once the
  // downgrade is confirmed.
  const std::vector<Case> cases = {
      {"other key", signed_package("b.opk", "x", "2", {{"f", "v2"}}, other),
       "`x` is pinned to key " + pinned + "; the package is signed by " + fp(key_b())},
      {"unsigned", make_package("u.opk", "x", "2", {{"f", "v2"}}),
       "`x` is pinned to key " + pinned + "; the package is unsigned"},
      {"lower seq", signed_package("l.opk", "x", "0.9", {{"f", "old"}}, lower),
       "`x`: the package's seq 9 is lower than the installed 10 (confirm the downgrade)"},
  };
  for (const auto& c : cases) {
    auto queued = inspect_package(root.path(), c.package);
    ASSERT_FALSE(queued) << c.what;
    EXPECT_EQ(queued.error(), c.error) << c.what;
    auto installed = install_package(root.path(), c.package);
    ASSERT_FALSE(installed) << c.what;
    EXPECT_EQ(installed.error(), c.error) << c.what;
    // Compares names and contents, so a partly replaced extension would be noticed even if its
    // version looked unchanged.
    EXPECT_EQ(tree_of(ext_root() / "x"), before) << c.what;
  }
  EXPECT_EQ(root_names(), std::vector<std::string>{"x"});

  // The user's confirmation lets the downgrade through; the pin follows the installed seq.
  TrustOptions confirm;
  confirm.allow_downgrade = true;
  // The pin goes down from 10 to 9 with the installed package; it does not remember the highest
  // seq seen.
  ASSERT_TRUE(install_package(root.path(), cases[2].package, confirm));
  EXPECT_EQ((*find_pin(root.path(), "x"))->seq, 9u);
}

// An extension that was installed unsigned does not take on a key silently. The confirmation has
// to carry the fingerprint of the very key that signed the package.
TEST_F(TrustTest, InstalledUnpinnedExtensionNeedsTheNewKeyConfirmed) {
  ASSERT_TRUE(install_package(root.path(), make_package("old.opk", "x", "1", {{"f", "v1"}})));
  const fs::path signed_v2 = signed_package("v2.opk", "x", "2", {{"f", "v2"}});
  const std::string want = "`x` is installed without a publisher key; the package is signed by " +
                           fp(key_a()) + " (confirm the new key)";
  EXPECT_EQ(inspect_package(root.path(), signed_v2).error(), want);
  TrustOptions wrong;
  wrong.trusted_new_key = fp(key_b());
  // Confirming key B for a package signed by key A gives the same message as confirming nothing.
  EXPECT_EQ(install_package(root.path(), signed_v2, wrong).error(), want);
  // The exact listing also shows that no marker or signature file appeared in the installed
  // directory.
  EXPECT_EQ(tree_of(ext_root() / "x"), (Tree{{"f", "v1"}, {"meta.json", test_support::meta_json("x", "1")}}));

  TrustOptions right;
  right.trusted_new_key = fp(key_a());
  ASSERT_TRUE(install_package(root.path(), signed_v2, right));
  EXPECT_TRUE(*find_pin(root.path(), "x"));

  // Rotation: the user forgets the pin, then confirms the new publisher's key.
  SignSpec other;
  other.key = &key_b();
  const fs::path rotated = signed_package("v3.opk", "x", "3", {}, other);
  EXPECT_THAT(inspect_package(root.path(), rotated).error(), HasSubstr("is pinned to key"));
  // The value says whether a pin was there to remove. Without this step the confirmation below is
  // not even asked for, because the pinned key rules the new one out.
  ASSERT_TRUE(remove_pin(root.path(), "x").value());
  // With the pin gone, x counts as installed without a key, so the new key still needs a
  // confirmation and is not simply pinned as on a first install.
  EXPECT_THAT(inspect_package(root.path(), rotated).error(), HasSubstr("confirm the new key"));
  TrustOptions rotate;
  rotate.trusted_new_key = fp(key_b());
  ASSERT_TRUE(install_package(root.path(), rotated, rotate));
  EXPECT_EQ((*find_pin(root.path(), "x"))->key_der, key_b().public_der);
}

// By default an unsigned package passes with a warning and an empty fingerprint; the setting turns
// that warning into a refusal.
TEST_F(TrustTest, UnsignedPackagesWarnByDefaultAndAreRefusedWhenOnlySignedIsSet) {
  const fs::path plain = make_package("p.opk", "x", "1");
  auto check = inspect_package(root.path(), plain);
  ASSERT_TRUE(check) << check.error();
  EXPECT_THAT(check->trust.warning, HasSubstr("unsigned"));
  EXPECT_EQ(check->trust.fingerprint, "");

  ASSERT_TRUE(set_only_signed_packages(root.path(), true));
  EXPECT_EQ(inspect_package(root.path(), plain).error(),
            "`x`: only signed packages are accepted; the package is unsigned");
  EXPECT_FALSE(install_package(root.path(), plain));
  // Inspected only, and x is not installed yet, so the signed package passes without any key
  // confirmation.
  EXPECT_TRUE(inspect_package(root.path(), signed_package("s.opk", "x", "1", {})));
  // The setting lives beside the configuration's own keys, which stay readable.
  EXPECT_TRUE(config::load_shell_config(root.path()));
}

// Five ways in which a package can fail its own signature data. In each of them the installed
// version, the extension root and the pins must stay as they were.
TEST_F(TrustTest, PackagesThatDoNotMatchTheirStatementAreRefused) {
  ASSERT_TRUE(install_package(root.path(), make_package("v1.opk", "x", "1", {{"f", "v1"}})));
  const auto before = tree_of(ext_root() / "x");
  TrustOptions trust;
  // x is installed unsigned, so the key is confirmed beforehand; otherwise the question about the
  // new key could hide the mismatch being tested.
  trust.trusted_new_key = fp(key_a());

  SignSpec tampered;
  tampered.claimed = {{"f", "what was signed"}};
  SignSpec unlisted;
  unlisted.unlisted = {"extra.js"};
  SignSpec phantom;
  phantom.phantom = {"gone.js"};
  SignSpec broken;
  broken.break_signature = true;
  struct Case {
    const char* what;
    fs::path package;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"changed file", signed_package("t.opk", "x", "2", {{"f", "tampered"}}, tampered),
       "changed \"f\""},
      {"extra file", signed_package("e.opk", "x", "2", {{"f", "2"}, {"extra.js", "evil"}}, unlisted),
       "extra \"extra.js\""},
      {"missing file", signed_package("m.opk", "x", "2", {{"f", "2"}}, phantom),
       "missing \"gone.js\""},
      {"bad signature", signed_package("s.opk", "x", "2", {{"f", "2"}}, broken),
       "the signature does not match the statement"},
      {"reserved entry",
       [&] {
         // This entry is listed in the statement and correctly signed, and is refused all the same
         // because of the folder it would land in.
         auto p = signed_package("r.opk", "x", "2", {{"f", "2"}, {"_quarn/extra.json", "{}"}});
         return p;
       }(),
       "reserved folder _quarn/"},
  };
  for (const auto& c : cases) {
    auto r = install_package(root.path(), c.package, trust);
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << c.what;
    EXPECT_EQ(tree_of(ext_root() / "x"), before) << c.what;
    // Neither a staging directory nor a backup may be left after the refusal.
    EXPECT_EQ(root_names(), std::vector<std::string>{"x"}) << c.what;
  }
  // A confirmed key is not pinned unless the package carrying it is actually installed.
  EXPECT_FALSE(*find_pin(root.path(), "x"));
}

TEST_F(TrustTest, PackerAndInstallerAgreeOnNormalisedNames) {
  // Stored names in several spellings; the statement holds the normalised forms, the
  // installer rebuilds them from what it wrote, and verify finds the files on disk.
  const std::string nfd = "e\xCC\x81t\xC3\xA9.txt";  // e + combining acute, then é
  // The composed spelling, with the bytes C3 A9 for both accented letters. In the literals each
  // hex escape ends where the next character, such as t, is not a hex digit.
  const std::string nfc = "\xC3\xA9t\xC3\xA9.txt";
  const std::vector<OpkEntry> files = {
      {"dir\\back.txt", "1"}, {"./dot/x.txt", "2"}, {"Mixed/Case.TXT", "3"}, {nfd, "4"},
  };
  // The statement lists dir\back.txt as dir/back.txt. If packer and installer normalised
  // differently, the names would not match and the install would be refused.
  auto r = install_package(root.path(), signed_package("n.opk", "x", "1", files));
  ASSERT_TRUE(r) << r.error();
  auto report = verify_installed(root.path(), "x");
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->ok()) << ::testing::PrintToString(report->changed)
                            << ::testing::PrintToString(report->missing)
                            << ::testing::PrintToString(report->extra);
  // Backslashes and the leading ./ are changed, while the letter case of Mixed/Case.TXT is kept.
  for (const char* path : {"dir/back.txt", "dot/x.txt", "Mixed/Case.TXT"})
    EXPECT_TRUE(fs::exists(ext_root() / "x" / path)) << path;
  EXPECT_TRUE(fs::exists(ext_root() / "x" / nfc));
  EXPECT_FALSE(fs::exists(ext_root() / "x" / nfd));
}

// Alters an installed tree by hand in three ways at once and expects each file in exactly one
// list. Damage is a successful report with ok() false, not an error.
TEST_F(TrustTest, VerifyReportsEveryChangedMissingAndExtraFile) {
  ASSERT_TRUE(install_package(
      root.path(), signed_package("a.opk", "x", "1", {{"a.txt", "a"}, {"b.txt", "b"}, {"c/d", "d"}})));
  const fs::path dir = ext_root() / "x";
  // The temporary stream is destroyed at the end of the statement, which writes and closes the
  // file before verification reads it.
  std::ofstream(dir / "a.txt") << "changed";
  // Only the file goes; the empty folder c stays and is not expected among the extra files.
  fs::remove(dir / "c/d");
  std::ofstream(dir / "planted.js") << "extra";
  auto report = verify_installed(root.path(), "x");
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->ok());
  EXPECT_EQ(report->changed, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(report->missing, std::vector<std::string>{"c/d"});
  EXPECT_EQ(report->extra, std::vector<std::string>{"planted.js"});

  ASSERT_TRUE(install_package(root.path(), make_package("u.opk", "y", "1")));
  auto unsigned_report = verify_installed(root.path(), "y");
  ASSERT_TRUE(unsigned_report);
  // An unsigned extension still yields a report, whereas the malformed name and the absent
  // extension below yield errors.
  EXPECT_FALSE(unsigned_report->is_signed);
  EXPECT_FALSE(verify_installed(root.path(), "../x"));
  EXPECT_FALSE(verify_installed(root.path(), "absent"));
}

TEST_F(TrustTest, DuplicateMetaJsonCannotSwapTheExtension) {
  // Checked as "harmless", extracted as "victim" by a reader that keeps the last entry.
  ASSERT_TRUE(install_package(root.path(), make_package("v.opk", "victim", "1", {{"lib.so", "good"}})));
  const auto before = tree_of(ext_root() / "victim");
  // An exact repeat and three spellings that can end up at the same file: a leading ./, another
  // letter case and a detour through a parent folder.
  for (const char* second : {"meta.json", "./meta.json", "META.json", "sub/../meta.json"}) {
    test_support::write_opk(pkg("evil.opk"), {{"meta.json", test_support::meta_json("harmless", "1")},
                                         {second, test_support::meta_json("victim", "6.6.6")},
                                         {"lib.so", "evil"}});
    // The package must already fail here, before its first meta.json could be shown to the user as
    // "harmless".
    EXPECT_FALSE(inspect_package(root.path(), pkg("evil.opk"))) << second;
    auto r = install_package(root.path(), pkg("evil.opk"));
    ASSERT_FALSE(r) << second;
    EXPECT_EQ(tree_of(ext_root() / "victim"), before) << second;
  }
  EXPECT_EQ(root_names(), std::vector<std::string>{"victim"});
}

TEST_F(TrustTest, TrustFileKeepsWhatItDoesNotKnowAndRefusesWhenMalformed) {
  const fs::path file = trust_path(root.path());
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"version": 1, "note": "kept", "pins": {}})";
  // Saving rewrites a file that holds a field the code does not know, and that field must survive.
  ASSERT_TRUE(save_pin(root.path(), Pin{"x", key_a().public_der, 3}));
  auto text = platform::read_file(file).value();
  EXPECT_THAT(text, HasSubstr("\"note\": \"kept\""));
  ASSERT_TRUE(remove_pin(root.path(), "x").value());
  // Removing a pin that is not there succeeds with false, so value() has something to return; it
  // is not an error.
  EXPECT_FALSE(remove_pin(root.path(), "x").value());

  // A damaged file refuses installs that need it rather than counting as "no pins".
  std::ofstream(file) << R"({"pins": {"x": {"key": "not base64!"}}})";
  // Here the outer result is false, meaning the read failed. Other tests dereference first to
  // check for a readable file without a pin.
  EXPECT_FALSE(find_pin(root.path(), "x"));
  // x is not installed, so an empty set of pins would have let this package through.
  EXPECT_FALSE(inspect_package(root.path(), signed_package("s.opk", "x", "1", {})));
}

// Queueing and installing are separate steps, so the user's consent has to be stored with the
// queued package and applied to that package alone.
TEST_F(TrustTest, ConfirmationsTravelInTheMarkerToTheStartUpInstall) {
  ASSERT_TRUE(install_package(root.path(), signed_package("v1.opk", "x", "1", {{"f", "v1"}})));
  SignSpec lower;
  lower.seq = 5;
  const fs::path old = signed_package("old.opk", "x", "0.5", {{"f", "old"}}, lower);
  fs::create_directories(package_cache_dir(root.path()));
  fs::copy_file(old, package_cache_dir(root.path()) / "old.opk");
  TrustOptions confirm;
  confirm.allow_downgrade = true;
  // The confirmation is handed over here; apply_pending below gets nothing but the root.
  ASSERT_TRUE(queue_install(root.path(), "x", "old.opk", confirm));
  apply_pending(root.path());
  // Seq 5 replaced seq 10, so the consent reached the install.
  EXPECT_EQ(platform::read_file(ext_root() / "x" / "f").value_or(""), "old");

  // Without the confirmation, the same queued package is refused at start-up.
  SignSpec lowest;
  lowest.seq = 1;
  fs::copy_file(signed_package("older.opk", "x", "0.1", {{"f", "older"}}, lowest),
                package_cache_dir(root.path()) / "older.opk");
  ASSERT_TRUE(queue_install(root.path(), "x", "older.opk"));
  apply_pending(root.path());
  // The file still reads "old", and the log message names 5 as the installed seq: the first
  // downgrade moved the pin, but its consent did not carry over to the second package.
  EXPECT_EQ(platform::read_file(ext_root() / "x" / "f").value_or(""), "old");
  EXPECT_THAT(log_text(), HasSubstr("seq 1 is lower than the installed 5"));
}

}  // namespace
}  // namespace veldra::install

namespace veldra::install {
namespace {

// The page's install commands answer a refusal the user may lift as a question (nothing
// queued) and queue the package once asked again with exactly that confirmation; the
// panels' publisher-key commands read and change pins and the setting.
TEST_F(TrustTest, PageCommandsAskWhatMustBeConfirmedAndQueueOnlyThen) {
  // The commands are called through the table by name, with JSON arguments, so argument checking
  // is tested together with the install logic.
  commands::CommandTable table;
  install_market_install_commands(table);
  commands::Context ctx;
  auto call = [&](const char* name, commands::Json args) { return table.call(name, args, ctx); };
  // Packages are handed to the command as a JSON array of byte values. The cast to an unsigned
  // byte keeps 0xFF as 255, where a signed char would give -1.
  auto bytes_of = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    commands::Json array = commands::Json::array();
    for (char c; in.get(c);) array.push_back(static_cast<uint8_t>(c));
    return array;
  };

  // x: installed unsigned; y: pinned to key A at seq 10.
  ASSERT_TRUE(install_package(root.path(), make_package("x1.opk", "x", "1", {{"f", "v1"}})));
  ASSERT_TRUE(install_package(root.path(), signed_package("y1.opk", "y", "1", {{"f", "v1"}})));
  SignSpec lower;
  lower.seq = 9;
  const auto x2 = bytes_of(signed_package("x2.opk", "x", "2", {{"f", "v2"}}));
  const auto y0 = bytes_of(signed_package("y0.opk", "y", "0.9", {{"f", "old"}}, lower));

  struct Case {
    const char* what;
    commands::Json args;
    const char* kind;  // nullptr: queued
    const char* eid;
  };
  // The confirmed cases come last on purpose. Once one has queued its package, the marker for that
  // eid stays, and a later case expecting no marker would fail.
  const std::vector<Case> cases = {
      {"new key, not confirmed", {{"bytes", x2}}, "new_key", "x"},
      {"new key, another key confirmed", {{"bytes", x2}, {"trust_new_key", fp(key_b())}}, "new_key", "x"},
      {"new key, a downgrade confirmed", {{"bytes", x2}, {"allow_downgrade", true}}, "new_key", "x"},
      {"downgrade, not confirmed", {{"bytes", y0}}, "downgrade", "y"},
      {"downgrade, declined", {{"bytes", y0}, {"allow_downgrade", false}}, "downgrade", "y"},
      {"new key, confirmed", {{"bytes", x2}, {"trust_new_key", fp(key_a())}}, nullptr, "x"},
      {"downgrade, confirmed", {{"bytes", y0}, {"allow_downgrade", true}}, nullptr, "y"},
  };
  for (const auto& c : cases) {
    // A refusal that the user can lift comes back as a successful answer with a `confirm` object,
    // so this must hold for the refused cases too.
    auto answer = call("install_local_opk", c.args);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    // A queued install shows as a file named after the eid in the extension root, for example
    // x.install.
    const fs::path marker = ext_root() / (std::string(c.eid) + ".install");
    EXPECT_EQ((*answer)["publisher"], fp(key_a())) << c.what;
    if (c.kind) {
      const auto& q = (*answer)["confirm"];
      ASSERT_TRUE(q.is_object()) << c.what << ": " << answer->dump();
      EXPECT_EQ(q["kind"], c.kind) << c.what;
      EXPECT_EQ(q["publisher"], fp(key_a())) << c.what;
      EXPECT_EQ((*answer)["deferred"], false) << c.what;
      EXPECT_EQ((*answer)["restart_required"], false) << c.what;
      if (std::string(c.kind) == "downgrade") {
        // Both numbers are given so that the question can be put in full: 9 is the package's seq,
        // 10 the installed one.
        EXPECT_EQ(q["seq"], 9u);
        EXPECT_EQ(q["installed_seq"], 10u);
        EXPECT_THAT(q["message"].get<std::string>(), HasSubstr("is lower than the installed 10"));
      } else {
        EXPECT_THAT(q["message"].get<std::string>(), HasSubstr("(confirm the new key)"));
      }
      // Asking must have no side effect; a marker here would let the next start install the
      // package without an answer.
      EXPECT_FALSE(fs::exists(marker)) << c.what << ": queued without the confirmation";
    } else {
      EXPECT_TRUE((*answer)["confirm"].is_null()) << c.what;
      EXPECT_EQ((*answer)["deferred"], true) << c.what;
      EXPECT_TRUE(fs::exists(marker)) << c.what;
    }
  }
  // A confirmation of the wrong type is a routing error, never a yes.
  EXPECT_EQ(call("install_local_opk", {{"bytes", y0}, {"allow_downgrade", "yes"}}).error(),
            "invalid args `allow_downgrade` for command `install_local_opk`: invalid type: "
            "string \"yes\", expected a boolean");

  // The queued packages have not been applied, so x still has an empty publisher and only y is
  // pinned.
  auto trust = call("read_trust", commands::Json::object());
  ASSERT_TRUE(trust) << trust.error();
  EXPECT_EQ(trust->dump(), commands::Json({{"only_signed_packages", false},
                                           {"pins", {{"y", fp(key_a())}}},
                                           {"installed", {{"x", ""}, {"y", fp(key_a())}}}})
                               .dump());
  ASSERT_TRUE(call("set_only_signed_packages", {{"on", true}}));
  EXPECT_TRUE(only_signed_packages(root.path()));
  ASSERT_TRUE(call("forget_publisher_key", {{"eid", "y"}}));
  EXPECT_FALSE(*find_pin(root.path(), "y"));
  // Forgetting twice is an error for the page, although remove_pin itself reports an absent pin as
  // a plain false.
  EXPECT_EQ(call("forget_publisher_key", {{"eid", "y"}}).error(), "`y` has no pinned publisher key");
  // A name that is not a valid eid, here with a line break in it, is refused as well.
  EXPECT_FALSE(call("forget_publisher_key", {{"eid", "config.json\n"}}));
  // Forgetting a key changes the pins only; the setting turned on above stays on.
  EXPECT_EQ((*call("read_trust", commands::Json::object()))["only_signed_packages"], true);
}

}  // namespace
}  // namespace veldra::install
