/*
 * Tests error kinds, the text of detailed and wrapped errors, and the secret byte holders. Is
 * finds a kind through two levels of wrapping and through the error a detailWrapping error
 * carries, while a plain error matches no kind. The secret tests check that moving and clearing
 * zero the source, that clone gives an independent copy, and that the constant-time comparison
 * follows both size and content.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <array>
#include <new>
#include <vector>

#include "common/secret.h"

namespace morvantile {
namespace {

// Two distinct kinds; an error built from one kind has that kind's text and matches only it.
constexpr ErrorKind ErrFirst{"pkg: first kind"};
constexpr ErrorKind ErrSecond{"pkg: second kind"};

TEST(ErrorTest, KindDetailAndWrapping) {
  Error kind(ErrFirst);
  EXPECT_EQ(kind.text(), "pkg: first kind");
  EXPECT_TRUE(Is(kind, ErrFirst));
  EXPECT_FALSE(Is(kind, ErrSecond));

  Error detailed = Error::detail(ErrFirst, "bad magic");
  EXPECT_EQ(detailed.text(), "pkg: first kind: bad magic");
  EXPECT_TRUE(Is(detailed, ErrFirst));

  Error twice = Error::wrap("outer", Error::wrap("middle", detailed));
  EXPECT_EQ(twice.text(), "outer: middle: pkg: first kind: bad magic");
  EXPECT_TRUE(Is(twice, ErrFirst));
  EXPECT_FALSE(Is(twice, ErrSecond));

  Error plain = Error::plain("just words");
  EXPECT_EQ(plain.text(), "just words");
  EXPECT_FALSE(Is(plain, ErrFirst));

  // detailWrapping matches its own kind and the wrapped error's kind, but its text holds only its
  // own kind and detail.
  Error both = Error::detailWrapping(ErrSecond, "reading", detailed);
  EXPECT_TRUE(Is(both, ErrSecond));
  EXPECT_TRUE(Is(both, ErrFirst));
  EXPECT_EQ(both.text(), "pkg: second kind: reading");
}

TEST(SecretTest, MoveLeavesSourceZeroed) {
  SecretArray<4> a;
  for (size_t i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(i + 1);
  SecretArray<4> b(std::move(a));
  EXPECT_EQ(b[3], 4);
  // After the move, the source holds only zeros, while the destination keeps the bytes 1 to 4.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(a[i], 0);  // NOLINT: checking the moved-from state

  SecretBytes s(std::string_view("secret"));
  SecretBytes t = s.clone();
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.view(), "secret");
}

TEST(ErrorTest, EndOfInputIsAKind) {
  const Error wrapped = Error::wrap("reading the passphrase", ErrEndOfInput);
  EXPECT_TRUE(Is(wrapped, ErrEndOfInput));
  // Wrapping the end-of-input kind puts the context and a colon before the kind's text.
  EXPECT_EQ(wrapped.text(), "reading the passphrase: EOF");
  // A text that merely mentions the end of input is not it.
  EXPECT_FALSE(Is(Error::plain("unexpected EOF"), ErrEndOfInput));
}

TEST(SecretTest, ConstantTimeEqual) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    Bytes a, b;
    bool equal;
  };
  const Case cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{}, {}, true},
      {{0}, {}, false},
      {{9, 2, 3}, {1, 2, 3}, false},
  };
  // The cases cover equal bytes, a difference in the last byte and in the first, differing lengths
  // and two empty inputs, which count as equal.
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal);
}

TEST(SecretTest, WipedZeroesOnScopeExit) {
  // Placement into storage that outlives the holder shows what the destructor left.
  alignas(
      Wiped<std::array<uint8_t, 16>>) unsigned char storage[sizeof(Wiped<std::array<uint8_t, 16>>)];
  auto* held = new (storage) Wiped<std::array<uint8_t, 16>>();
  held->value.fill(0xAB);
  // The destructor runs by hand, so storage can still be read, and every byte of the object's
  // storage must then be zero.
  held->~Wiped();
  for (unsigned char b : storage) EXPECT_EQ(b, 0);
}

TEST(SecretTest, ClearWipesAndEmpties) {
  SecretBytes s(std::string_view("0123456789"));
  s.clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.size(), 0u);
  // A second clear on an already empty holder must be harmless.
  s.clear();  // again on an empty holder
  SecretBytes moved(std::string_view("abc"));
  SecretBytes into(std::move(moved));
  EXPECT_TRUE(moved.empty());  // NOLINT: checking the moved-from state
  EXPECT_EQ(into.view(), "abc");
}

}  // namespace
}  // namespace morvantile
