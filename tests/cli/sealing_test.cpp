#include "cli/sealing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "cli/workspace.h"
#include "crypt/errors.h"
#include "crypt/identity.h"
#include "crypt/stream.h"

namespace morvantile::cli {
namespace {

using morvantile::testing::permissions;
using morvantile::testing::Workspace;

TEST(SealingTest, SignatureBindsTheRecipient) {
  Workspace ws;
  ws.write("notes.txt", "for A only\n");
  auto a = crypt::GenerateIdentity();
  auto signer = crypt::GenerateIdentity();
  ASSERT_TRUE(a && signer);
  SecretBytes aSecret = a->String(), signerSecret = signer->String();
  Env env;
  env.Stdout = std::make_shared<StringWriter>();
  env.Stderr = std::make_shared<StringWriter>();

  SealChoices choices;
  choices.to = a->Public().String();
  choices.sign = std::string(signerSecret.view());
  passphraseSource none;
  auto sealed = app::SealFile(sealRequestFrom(env, (ws / "notes.txt").string(), none, choices));
  ASSERT_TRUE(sealed) << sealed.error().text();
  OpenChoices asA;
  asA.identity = std::string(aSecret.view());
  auto opened = app::OpenContainer(sealed->container, openRequestFrom(env, none, asA));
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->Signer.has_value());
  EXPECT_TRUE(*opened->Signer == signer->Public());

  auto payload = crypt::Open(sealed->container, {}, &*a);
  ASSERT_TRUE(payload);
  const std::string pw = "someone else's passphrase";
  crypt::SealOptions resealing;
  resealing.Passphrase = std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size());
  resealing.KDF = {1, 64, 1};
  auto resealed = crypt::Seal(*payload, resealing);
  ASSERT_TRUE(resealed);
  ::setenv("MRVT_RESEAL_PW", pw.c_str(), 1);
  passphraseSource fromVariable{"", "MRVT_RESEAL_PW", false};
  auto reopened = app::OpenContainer(*resealed, openRequestFrom(env, fromVariable, OpenChoices{}));
  ::unsetenv("MRVT_RESEAL_PW");
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(Is(reopened.error(), crypt::ErrBadSignature)) << reopened.error().text();
}

}  // namespace
}  // namespace morvantile::cli
