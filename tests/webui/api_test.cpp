// The identity and sealing API over real HTTP: seal and open in both modes, the form's faults,
// signatures, keygen, the identity store routes, estimates and the upload limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/sealing.h"
#include "client.h"
#include "crypt/identity.h"
#include "crypt/keyfile.h"
#include "profile/profile.h"
#include "support/support.h"

namespace morvantile::webui::testing {
namespace {

namespace fs = std::filesystem;
using morvantile::testing::ScopedEnv;
using morvantile::testing::TempDir;

// Longer than the 8-byte minimum for sealing that FormFaults checks.
constexpr const char* kPassphrase = "correct horse";

// A server with its own identity store and temporary folder.
class Api : public ::testing::Test {
 protected:
  // Members are built in declaration order: tmp_ first, since the others use its path, then the
  // variables that move the identity store into it, clear MORVANTILE_IDENTITY and point TMPDIR at
  // tmp_/tmp, and s_ last, after all of these are set.
  Api()
      : home_("MORVANTILE_HOME", (tmp_ / "store").string()),
        identity_("MORVANTILE_IDENTITY", ""),
        tmpdir_("TMPDIR", makeDir(tmp_ / "tmp")) {}

  // Creates the directory before TMPDIR names it, since this runs inside the member initializer
  // list.
  static std::string makeDir(const fs::path& p) {
    fs::create_directories(p);
    return p.string();
  }
  // Lists what is left in the server's temporary directory; tests expect it to be empty after both
  // successful and failed requests.
  std::vector<std::string> leftoverFiles() { return leftovers((tmp_ / "tmp").string()); }

  // Throws on a body that is not JSON, which fails the test.
  nlohmann::json json(const Reply& reply) { return nlohmann::json::parse(reply.body); }
  // Parses without exceptions, so a non-JSON body, or one without an error field, comes back in
  // angle brackets and shows in the failure message instead of ending the test.
  std::string error(const Reply& reply) {
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>()
                                                          : "<" + reply.body + ">";
  }

  // The three text forms keygen returns; shortForm is what the signer header carries.
  struct Keys {
    std::string priv, pub, shortForm;
  };
  Keys keygen() {
    // Keygen takes an empty body; its JSON fields private, public and short fill Keys in that
    // order.
    Reply r = s_.postBody("/api/keygen", "text/plain", "");
    EXPECT_EQ(r.status, 200);
    auto j = json(r);
    return {j["private"], j["public"], j["short"]};
  }

  TempDir tmp_;
  ScopedEnv home_;
  ScopedEnv identity_;
  ScopedEnv tmpdir_;
  RunningServer s_;
};

TEST_F(Api, SealAndOpenWithPassphrase) {
  const std::string contents = "quarterly figures\n" + std::string(5000, 'x');
  Reply sealed =
      s_.post("/api/seal",
              Multipart().field("passphrase", kPassphrase).file("file", "report.pdf", contents));
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  EXPECT_EQ(sealed.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sealed.header("Content-Disposition"), "attachment; filename=\"report.pdf.mrvt\"");
  // The container starts with four magic bytes, and its name gets .mrvt appended.
  EXPECT_EQ(sealed.body.substr(0, 4), "MVT1");
  EXPECT_EQ(sealed.body[5], 1);  // passphrase mode

  Reply opened = s_.post(
      "/api/open",
      Multipart().field("passphrase", kPassphrase).file("file", "report.pdf.mrvt", sealed.body));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, contents);
  EXPECT_EQ(opened.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(opened.header("Content-Disposition"), "attachment; filename=\"report.pdf\"");
  // A container sealed without signing reports an empty signer.
  EXPECT_EQ(opened.header("X-Morvantile-Signer"), "");

  Reply wrong = s_.post(
      "/api/open",
      Multipart().field("passphrase", "incorrect horse").file("file", "x.mrvt", sealed.body));
  EXPECT_EQ(wrong.status, 400);
  // A wrong passphrase fails authentication of the first chunk, and the failed request still
  // leaves no temporary file.
  EXPECT_EQ(error(wrong), "crypt: authentication failed: chunk 0");
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(Api, SealToRecipientAndOpenWithIdentity) {
  Keys bob = keygen();
  const std::string contents = "for bob only";
  // A passphrase beside a recipient is ignored. Browsers send a file name's quotes as %22;
  // other characters arrive as they are and are escaped in the reply's header.
  Reply sealed =
      s_.post("/api/seal", Multipart()
                               .field("to", "  " + bob.pub + "\n")
                               .field("passphrase", "short")
                               .field("noCompress", "1")
                               .file("file", "dir/r\xC3\xA9sum\xC3\xA9\tv2.txt", contents));
  ASSERT_EQ(sealed.status, 200) << sealed.body;
  EXPECT_EQ(sealed.body[5], 2);  // hybrid mode
  // The directory part is stripped, the accents stay and the tab is written as \t inside the
  // quoted name.
  EXPECT_EQ(sealed.header("Content-Disposition"),
            "attachment; filename=\"r\xC3\xA9sum\xC3\xA9\\tv2.txt.mrvt\"");

  // A stored identity on this machine is never used in its place.
  ASSERT_EQ(s_.post("/api/identity/install", Multipart().field("noPassphrase", "1")).status, 200);
  Reply without = s_.post("/api/open", Multipart().file("file", "c.mrvt", sealed.body));
  EXPECT_EQ(without.status, 400);
  EXPECT_EQ(error(without), "this container is sealed to an identity; supply the private identity");

  Reply opened =
      s_.post("/api/open", Multipart().field("sign", bob.priv).file("file", "c.mrvt", sealed.body));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body, contents);

  Keys eve = keygen();
  // Another freshly generated identity cannot open it; only the start of the message is compared.
  Reply other =
      s_.post("/api/open", Multipart().field("sign", eve.priv).file("file", "c.mrvt", sealed.body));
  EXPECT_EQ(other.status, 400);
  EXPECT_TRUE(error(other).starts_with("crypt: container is not addressed to this identity"))
      << error(other);

  // The payload keeps only a safe bare name; one with a control character is replaced.
  EXPECT_EQ(opened.header("Content-Disposition"), "attachment; filename=\"payload.bin\"");
  Reply plainName =
      s_.post("/api/seal",
              Multipart().field("to", bob.pub).file("file", "r\xC3\xA9sum\xC3\xA9 v2.txt", "x"));
  ASSERT_EQ(plainName.status, 200);
  Reply plainOpened = s_.post(
      "/api/open", Multipart().field("sign", bob.priv).file("file", "c.mrvt", plainName.body));
  // Without the tab, the accented name with its space is kept as is.
  EXPECT_EQ(plainOpened.header("Content-Disposition"),
            "attachment; filename=\"r\xC3\xA9sum\xC3\xA9 v2.txt\"");
}

TEST_F(Api, FormFaults) {
  struct Case {
    std::string what;
    std::string contentType;
    std::string body;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  // Each case posts its body to /api/seal directly; the 7-byte case shows the sealing minimum of
  // 8, the cut-off body fails inside form parsing, and a url field alone still counts as no file
  // submitted.
  const std::vector<Case> cases = {
      {"neither passphrase nor recipient", "", Multipart().file("file", "a.txt", "abc").body(),
       "supply a passphrase or a recipient"},
      {"7-byte passphrase", "",
       Multipart().field("passphrase", "1234567").file("file", "a.txt", "abc").body(),
       "passphrase is 7 bytes, the minimum for sealing is 8"},
      {"not multipart", "application/x-www-form-urlencoded", "passphrase=correct+horse",
       "reading the form: *"},
      {"no content type", "-", "abc", "reading the form: *"},
      {"file and address", "",
       Multipart()
           .field("passphrase", kPassphrase)
           .field("url", "https://8.8.8.8/v")
           .file("file", "a.txt", "abc")
           .body(),
       "give a file or an address, not both"},
      {"address only", "",
       Multipart().field("passphrase", kPassphrase).field("url", "https://8.8.8.8/v").body(),
       "no file submitted: http: no such file"},
      {"empty file field", "",
       Multipart().field("passphrase", kPassphrase).file("file", "", "").body(),
       "no file submitted: http: no such file"},
      {"unparsable recipient", "",
       Multipart().field("to", "morvantile-public-v1:AAAA").file("file", "a.txt", "abc").body(),
       "crypt: malformed identity*"},
      {"truncated body", "",
       Multipart()
           .field("passphrase", kPassphrase)
           .file("file", "a.txt", "abc")
           .body()
           .substr(0, 120),
       "reading the form: *"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "POST";
    r.target = "/api/seal";
    // "-" sends no Content-Type header at all; an empty value uses the multipart type.
    if (c.contentType != "-") {
      r.headers.emplace_back("Content-Type",
                             c.contentType.empty() ? Multipart().contentType() : c.contentType);
    }
    r.body = c.body;
    Reply reply = s_.send(r);
    // Every fault is a 400 with a JSON body, whichever stage refused it.
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.what;
    // A trailing * makes the expected text a prefix, since the rest of those messages comes from
    // the parser.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(error(reply).starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.what << ": " << error(reply);
    } else {
      EXPECT_EQ(error(reply), c.error) << c.what;
    }
  }
  // No fault, the cut-off upload included, may leave a temporary file.
  EXPECT_TRUE(leftoverFiles().empty());
}

TEST_F(Api, SignaturesAndLockedIdentities) {
  Keys alice = keygen();
  Keys bob = keygen();
  // The private text is parsed here so the library can lock it with a passphrase; the locked form
  // is then posted as the sign field.
  auto aliceId = crypt::ParsePrivateIdentity(alice.priv);
  ASSERT_TRUE(aliceId);
  const std::string lockPass = "alice's lock";
  auto locked = crypt::LockIdentity(
      &*aliceId, {reinterpret_cast<const uint8_t*>(lockPass.data()), lockPass.size()},
      crypt::KDFParams{1, 8192, 1});
  ASSERT_TRUE(locked);

  // Containers sealed to bob, so that only the signer's lock costs key stretching.
  // Sealing signed with a locked identity needs its passphrase.
  Reply noPass = s_.post(
      "/api/seal", Multipart().field("to", bob.pub).field("sign", *locked).file("file", "a", "x"));
  EXPECT_EQ(noPass.status, 400);
  EXPECT_EQ(error(noPass), "this identity is protected; supply its passphrase");
  Reply badPass = s_.post("/api/seal", Multipart()
                                           .field("to", bob.pub)
                                           .field("sign", *locked)
                                           .field("identityPassphrase", "not it at all")
                                           .file("file", "a", "x"));
  EXPECT_EQ(badPass.status, 400);
  // A wrong passphrase fails authentication while unlocking; only the prefix is compared.
  EXPECT_TRUE(error(badPass).starts_with("crypt: authentication failed")) << error(badPass);

  Reply signedBox = s_.post("/api/seal", Multipart()
                                             .field("to", bob.pub)
                                             .field("sign", *locked)
                                             .field("identityPassphrase", lockPass)
                                             .file("file", "signed.txt", "signed contents"));
  ASSERT_EQ(signedBox.status, 200) << signedBox.body;
  // Sealed to the same recipient without signing, for the cases that demand a signature.
  Reply unsignedBox = s_.post(
      "/api/seal", Multipart().field("to", bob.pub).file("file", "plain.txt", "plain contents"));
  ASSERT_EQ(unsignedBox.status, 200);

  // container points at a reply body rather than copying it; from is the expected signer's public
  // text and require the requireSignature value; error applies when status is not 200, signer when
  // it is.
  struct Case {
    std::string what;
    const std::string* container;
    std::string from;
    std::string require;
    int status;
    std::string error;   // when refused
    std::string signer;  // when opened
  };
  // Only "1" for require demands a signature, so "true" opens the unsigned container with an empty
  // signer; a from value demands one as well and gives the same refusal for the unsigned
  // container.
  const std::vector<Case> cases = {
      {"signed, nothing demanded", &signedBox.body, "", "", 200, "", alice.shortForm},
      {"signed, signer required", &signedBox.body, "", "1", 200, "", alice.shortForm},
      {"signed by the expected", &signedBox.body, alice.pub, "", 200, "", alice.shortForm},
      {"signed by another", &signedBox.body, bob.pub, "", 400,
       "signed by " + alice.shortForm + ", but " + bob.shortForm + " was required", ""},
      {"expected signer unparsable", &signedBox.body, "nonsense", "", 400,
       "expected signer: crypt: malformed identity*", ""},
      {"unsigned, signature required", &unsignedBox.body, "", "1", 400,
       "a signature was required and this container carries none; nothing proves who produced it",
       ""},
      {"unsigned, signer expected", &unsignedBox.body, alice.pub, "", 400,
       "a signature was required and this container carries none; nothing proves who produced it",
       ""},
      {"unsigned, require not exactly 1", &unsignedBox.body, "", "true", 200, "", ""},
  };
  for (const Case& c : cases) {
    Multipart form;
    // Every case opens as the recipient; empty from and require values are left out of the form
    // rather than sent empty.
    form.field("sign", bob.priv);
    if (!c.from.empty()) form.field("from", c.from);
    if (!c.require.empty()) form.field("requireSignature", c.require);
    form.file("file", "box.mrvt", *c.container);
    Reply r = s_.post("/api/open", form);
    // Only the first 200 body bytes go into the message, since a successful reply body is the
    // opened file.
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    if (c.status == 200) {
      // The header carries the signer's short form from keygen, and is empty for the unsigned
      // container.
      EXPECT_EQ(r.header("X-Morvantile-Signer"), c.signer) << c.what;
    } else if (c.error.ends_with("*")) {
      EXPECT_TRUE(error(r).starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.what << ": " << error(r);
    } else {
      EXPECT_EQ(error(r), c.error) << c.what;
    }
  }

  // Opening with a locked identity needs its passphrase too.
  Reply toAlice =
      s_.post("/api/seal", Multipart().field("to", alice.pub).file("file", "a.txt", "to alice"));
  ASSERT_EQ(toAlice.status, 200);
  Reply lockedOpen =
      s_.post("/api/open", Multipart().field("sign", *locked).file("file", "a.mrvt", toAlice.body));
  EXPECT_EQ(lockedOpen.status, 400);
  EXPECT_EQ(error(lockedOpen), "this identity is protected; supply its passphrase");
  Reply unlockedOpen = s_.post("/api/open", Multipart()
                                                .field("sign", *locked)
                                                .field("identityPassphrase", lockPass)
                                                .file("file", "a.mrvt", toAlice.body));
  EXPECT_EQ(unlockedOpen.status, 200);
  EXPECT_EQ(unlockedOpen.body, "to alice");
}

// A path or the stored identity is never taken for an identity text.
TEST_F(Api, IdentityFieldsAreNeverPaths) {
  // The key texts are written to files and their paths are sent; both fail as malformed identity
  // text, so neither field is read as a file path.
  Keys alice = keygen();
  fs::create_directories(tmp_ / "files");
  std::ofstream(tmp_ / "files" / "alice.pub") << alice.pub;
  std::ofstream(tmp_ / "files" / "alice.key") << alice.priv;
  Reply toPath = s_.post(
      "/api/seal",
      Multipart().field("to", (tmp_ / "files" / "alice.pub").string()).file("file", "a", "x"));
  EXPECT_EQ(toPath.status, 400);
  EXPECT_TRUE(error(toPath).starts_with("crypt: malformed identity")) << error(toPath);
  Reply signPath = s_.post("/api/seal", Multipart()
                                            .field("passphrase", kPassphrase)
                                            .field("sign", (tmp_ / "files" / "alice.key").string())
                                            .file("file", "a", "x"));
  EXPECT_EQ(signPath.status, 400);
  EXPECT_TRUE(error(signPath).starts_with("crypt: malformed identity")) << error(signPath);
}

TEST_F(Api, KeygenGivesMatchingForms) {
  Keys k = keygen();
  auto priv = crypt::ParsePrivateIdentity(k.priv);
  auto pub = crypt::ParsePublicIdentity(k.pub);
  ASSERT_TRUE(priv && pub);
  // The public form derived from the private text equals the returned public text, and a second
  // keygen gives a different key.
  EXPECT_EQ(priv->Public().String(), k.pub);
  EXPECT_EQ(pub->Short(), k.shortForm);
  EXPECT_NE(keygen().pub, k.pub);
  EXPECT_FALSE(fs::exists(tmp_ / "store"));  // nothing stored
}

TEST_F(Api, IdentityInstallAndState) {
  const std::string privatePath = (tmp_ / "store" / "identity.mrvtkey").string();
  const std::string publicPath = (tmp_ / "store" / "identity.mrvtpub").string();

  // Before any install: exists is false, path already names where the private file will go, and
  // publicPath is empty. Both sides pass through nlohmann::json, whose default object sorts its
  // keys, so this ignores order; the next check reads the raw body for it.
  auto state = json(s_.get("/api/identity"));
  EXPECT_EQ(state.dump(),
            nlohmann::json::parse(R"({"exists":false,"locked":false,"path":")" + privatePath +
                                  R"(","fingerprint":"","publicPath":"","publicMissing":false})")
                .dump());
  // Keys in the order of the record.
  EXPECT_EQ(s_.get("/api/identity").body.substr(0, 11), "{\"exists\":f");

  struct Refusal {
    Multipart form;
    std::string error;
  };
  // With no fields a passphrase is asked for; a short passphrase is refused even beside
  // noPassphrase, so a given passphrase is checked and not ignored.
  const std::vector<Refusal> refusals = {
      {Multipart(), "a passphrase is required, or tick the box to store the identity unprotected"},
      {Multipart().field("passphrase", "short").field("noPassphrase", "true"),
       "passphrase is 5 bytes, the minimum is 8"},
  };
  for (const Refusal& r : refusals) {
    Reply reply = s_.post("/api/identity/install", r.form);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error(reply), r.error);
  }

  Reply installed =
      s_.post("/api/identity/install", Multipart().field("passphrase", "a long passphrase"));
  ASSERT_EQ(installed.status, 200) << installed.body;
  auto body = json(installed);
  // The reply's first key is fingerprint; the parsed body gives the rest.
  EXPECT_EQ(installed.body.substr(0, 15), "{\"fingerprint\":");
  EXPECT_EQ(body["path"], privatePath);
  EXPECT_EQ(body["publicPath"], publicPath);
  EXPECT_EQ(body["protected"], true);
  // A protected identity is stored in the locked text form, readable and writable only by its
  // owner.
  EXPECT_TRUE(morvantile::testing::readText(privatePath).starts_with("morvantile-locked-v1:"));
  // Masking with perms::all drops the setuid, setgid and sticky bits, so only the nine permission
  // bits are compared.
  EXPECT_EQ(fs::status(privatePath).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  state = json(s_.get("/api/identity"));
  EXPECT_EQ(state["exists"], true);
  EXPECT_EQ(state["locked"], true);
  EXPECT_EQ(state["fingerprint"], body["fingerprint"]);
  EXPECT_EQ(state["publicPath"], publicPath);
  EXPECT_EQ(state["publicMissing"], false);

  Reply again =
      s_.post("/api/identity/install", Multipart().field("passphrase", "a long passphrase"));
  // A second install without force is refused as a conflict.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "an identity already exists at " + privatePath +
                              ". Replacing it destroys access to everything encrypted to it");

  // A URL-encoded form is read too; force replaces, and no passphrase stores the plain form.
  Reply forced = s_.postBody("/api/identity/install", "application/x-www-form-urlencoded",
                             "noPassphrase=1&force=1");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(json(forced)["protected"], false);
  // force made a new identity, so the fingerprint changes and the file now holds the plain secret
  // form.
  EXPECT_NE(json(forced)["fingerprint"], body["fingerprint"]);
  EXPECT_TRUE(morvantile::testing::readText(privatePath).starts_with("morvantile-secret-v1:"));

  // With the public file gone, state reports publicMissing and an empty fingerprint; locked is
  // false because the replacement was stored plain.
  fs::remove(publicPath);
  state = json(s_.get("/api/identity"));
  EXPECT_EQ(state["exists"], true);
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(state["publicMissing"], true);
  EXPECT_EQ(state["fingerprint"], "");
}

TEST_F(Api, UrlEncodedBodyWithRawNulOrStrayPercentIsMalformed) {
  // Either would reach the handler cut or kept depending on how the body happened to be split;
  // "%00" and "%25" are how a browser writes them, and such a body is read.
  const std::string privatePath = (tmp_ / "store" / "identity.mrvtkey").string();
  using namespace std::string_literals;
  // The first three carry a raw NUL and need the s suffix to keep it in std::string; the rest have
  // a % not followed by two hex digits.
  const std::vector<std::string> malformed = {"passphrase=correct\0horse+battery"s,
                                              "noPass\0phrase=1&force=1"s,
                                              "force=1&passphrase=\0"s,
                                              "passphrase=100%%21+sure",
                                              "passphrase=correct%2horse",
                                              "noPassphrase=1&note=%4",
                                              "noPassphrase=1&note=%"};
  for (const std::string& body : malformed) {
    Reply reply = s_.postBody("/api/identity/install", "application/x-www-form-urlencoded", body);
    // The body size tells the cases apart in the failure message.
    EXPECT_EQ(reply.status, 400) << body.size();
    EXPECT_EQ(error(reply), "http: malformed form body") << body.size();
  }
  // None of the malformed bodies installed anything.
  EXPECT_FALSE(fs::exists(privatePath));
  // Escaped NUL and percent, and hex digits of either case, decode fine, so the install goes
  // ahead.
  Reply escaped = s_.postBody("/api/identity/install", "application/x-www-form-urlencoded",
                              "note=%00%25%4a%4B&noPassphrase=1");
  EXPECT_EQ(escaped.status, 200) << escaped.body;
  EXPECT_TRUE(fs::exists(privatePath));
}

TEST_F(Api, ProfilesInTableOrder) {
  Reply r = s_.get("/api/profiles");
  ASSERT_EQ(r.status, 200);
  auto list = json(r);
  ASSERT_TRUE(list.is_array());
  auto all = profile::All();
  ASSERT_EQ(list.size(), all.size());
  // The list follows profile::All order, and bytesPerSecond is the per-frame payload times FPS.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(list[i]["name"], all[i].Name);
    EXPECT_EQ(list[i]["perFrame"], all[i].PayloadBytesPerFrame());
    EXPECT_EQ(list[i]["bytesPerSecond"], all[i].PayloadBytesPerFrame() * all[i].FPS);
    EXPECT_EQ(list[i]["evidence"], std::string(profile::String(all[i].Evidence)));
  }
  // Checks on the raw body that name is the first key of the first object.
  EXPECT_TRUE(r.body.starts_with("[{\"name\":")) << r.body.substr(0, 40);
}

// The estimate seals for real; its numbers are the command line's.
TEST_F(Api, EstimateMatchesTheCommandLine) {
  std::string contents;
  // Builds 2000 short lines whose numbers are i*7919 mod 1000; the same bytes are written to a
  // file for the command line to read.
  for (int i = 0; i < 2000; ++i) contents += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const fs::path file = tmp_ / "estimate me.txt";
  morvantile::testing::writeBytes(file, std::vector<uint8_t>(contents.begin(), contents.end()));

  Reply r = s_.post("/api/estimate", Multipart()
                                         .field("passphrase", kPassphrase)
                                         .field("profile", " Social ")
                                         .file("file", "estimate me.txt", contents));
  ASSERT_EQ(r.status, 200) << r.body;
  auto e = json(r);
  EXPECT_EQ(r.body.substr(0, 12), "{\"evidence\":");
  // The expected sealed size comes from EstimateSealedSize on the same file.
  auto expected = app::EstimateSealedSize(file.string(), false);
  ASSERT_TRUE(expected);
  EXPECT_EQ(e["sealed"], expected->sealedSize);
  auto p = profile::Lookup("social");
  EXPECT_EQ(e["profile"], "social");
  EXPECT_EQ(e["width"], p->Width);
  EXPECT_EQ(e["height"], p->Height);
  EXPECT_EQ(e["fps"], p->FPS);

  auto cli =
      morvantile::testing::runProgram({morvantile::testing::binaryPath().string(), "estimate",
                                       "-in", file.string(), "-profile", "social"});
  ASSERT_EQ(cli.status, 0) << cli.err;
  std::smatch m;
  // The command line prints a count followed by " frames, "; the first such count must equal the
  // API's frames.
  ASSERT_TRUE(std::regex_search(cli.out, m, std::regex(R"((\d+) frames, )"))) << cli.out;
  EXPECT_EQ(e["frames"].get<int64_t>(), std::stoll(m[1]));
  // Seconds must equal the profile's Estimate from the plain size and the sealed size.
  EXPECT_DOUBLE_EQ(
      e["seconds"].get<double>(),
      p->Estimate(static_cast<int64_t>(contents.size()), expected->sealedSize).Seconds);

  Reply unknown = s_.post(
      "/api/estimate",
      Multipart().field("passphrase", kPassphrase).field("profile", "tv").file("file", "a", "x"));
  // An unknown profile name is refused with 400.
  EXPECT_EQ(unknown.status, 400);
}

// Streams a body of `size` file bytes to `target` without holding it, and reads the reply.
Reply streamUpload(RunningServer& s, const std::string& target, uint64_t size) {
  // The passphrase field and the file part's headers go in before and the closing boundary in
  // after; Content-Length counts size bytes between them, so the file bytes are streamed and never
  // held by the client.
  Multipart form;
  form.field("passphrase", kPassphrase);
  auto [before, after] = form.around("file", "big.bin");
  Connection c(s.port());
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: " + s.addr() +
                     "\r\nX-Morvantile-Token: " + s.token() +
                     "\r\nContent-Type: " + form.contentType() +
                     "\r\nContent-Length: " + std::to_string(before.size() + size + after.size()) +
                     "\r\n\r\n" + before;
  EXPECT_TRUE(c.send(head));
  // One zeroed 1 MiB buffer is sent over and over; the last piece is cut short so exactly size
  // bytes go out.
  std::string chunk(1 << 20, '\0');
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - sent));
    // A failed send stops the loop; the reply is still read, and a missing reply becomes a
    // default-constructed Reply.
    if (!c.send(std::string_view(chunk).substr(0, n))) break;
    sent += n;
  }
  EXPECT_TRUE(c.send(after));
  return c.receive().value_or(Reply{});
}

size_t peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // VmHWM is the peak resident set size in KiB; stoul skips the spaces and stops at " kB".
    // Returns 0 if the line is missing.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Exactly 512 MiB is accepted and one byte more refused; the upload streams to disk.
TEST_F(Api, UploadLimitIsExact) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  const size_t before = peakResidentKiB();

  // All zeros is no container: accepted by the form, refused by the header parser.
  Reply exact = streamUpload(s_, "/api/open", uint64_t{512} << 20);
  EXPECT_EQ(exact.status, 400);
  EXPECT_TRUE(error(exact).starts_with("crypt: malformed header")) << error(exact);

  // One byte more is refused with the limit message and never reaches the header parser.
  Reply over = streamUpload(s_, "/api/open", (uint64_t{512} << 20) + 1);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(error(over), "file exceeds the 512 MiB limit of the interface");

  // Peak memory may grow by less than 64 MiB (64 << 10 KiB) while the two uploads, over 1 GiB
  // together, pass through.
  const size_t grown = peakResidentKiB() - before;
  EXPECT_LT(grown, size_t{64} << 10) << "peak resident size grew by " << grown << " KiB";
  EXPECT_TRUE(leftoverFiles().empty());
}

}  // namespace
}  // namespace morvantile::webui::testing
