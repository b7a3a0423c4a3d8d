// The rule for tests that need the published vectors: skipped when they are absent, failed
// instead when MORVANTILE_REQUIRE_VECTORS asks for them.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace morvantile::testing {
namespace {

void needVector() {
  MORVANTILE_VECTOR_FILE(path, "no-such-file.json");
  ADD_FAILURE() << "reached with " << path;
}

TEST(VectorsTest, RequireVariable) {
  const struct {
    const char* value;
    bool required;
  } cases[] = {{"", false}, {"0", false}, {"1", true}, {"yes", true}};
  for (const auto& c : cases) {
    ScopedEnv env("MORVANTILE_REQUIRE_VECTORS", c.value);
    EXPECT_EQ(requireVectors(), c.required) << c.value;
  }
}

TEST(VectorsTest, AbsentVectorsFailWhenRequired) {
  ScopedEnv dir("MORVANTILE_VECTORS", "/nonexistent/morvantile-vectors");
  ScopedEnv require("MORVANTILE_REQUIRE_VECTORS", "1");
  EXPECT_FATAL_FAILURE(needVector(), "test vectors not found (set MORVANTILE_VECTORS)");
}

TEST(VectorsTest, MissingFileFailsWhenRequired) {
  // A folder that exists but lacks the file.
  TempDir tmp;
  ScopedEnv dir("MORVANTILE_VECTORS", tmp.path().string());
  ScopedEnv require("MORVANTILE_REQUIRE_VECTORS", "1");
  EXPECT_FATAL_FAILURE(needVector(), "test vector file missing");
}

}  // namespace
}  // namespace morvantile::testing
