/*
 * Checks the GF(256) arithmetic three ways: against a table-free multiply for all 65536 products
 * and every inverse, against a JSON file of published vectors, and with small hand-checked
 * matrices. The vector cases reuse one output buffer in file order, so the XOR-accumulating slice
 * cases build on whatever the preceding case left there.
 */
#include "fec/gf256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace morvantile::fec::gf {
namespace {

using nlohmann::json;

json loadVectors(const std::filesystem::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

Matrix toMatrix(const json& rows) {
  // An empty list of rows gives a 0 × 0 matrix. Otherwise the column count comes from the first
  // row.
  Matrix m(rows.size(), rows.empty() ? 0 : rows[0].size());
  for (size_t r = 0; r < m.Rows; ++r) {
    for (size_t c = 0; c < m.Cols; ++c) m.at(r, c) = rows[r][c].get<uint8_t>();
  }
  return m;
}

// Shift-and-reduce multiplication with the field polynomial, independent of the tables.
uint8_t slowMul(uint8_t a, uint8_t b) {
  unsigned acc = 0;
  unsigned x = a;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) acc ^= x;
    x <<= 1;
    // A product that reaches bit 8 is reduced by XOR with the field polynomial. This is why
    // mul(0x80, 2) gives 0x1D.
    if (x & 0x100u) x ^= kPolynomial;
  }
  return static_cast<uint8_t>(acc);
}

TEST(GF256, EveryProductAndInverse) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      ASSERT_EQ(mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                slowMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
          << a << "*" << b;
    }
    if (a != 0) {
      EXPECT_EQ(mul(static_cast<uint8_t>(a), inv(static_cast<uint8_t>(a))), 1) << a;
    }
  }
  EXPECT_EQ(mul(0x80, 2), 0x1D);
  EXPECT_EQ(inv(2), 0x8E);
  // 0 to the power 0 is taken as 1, while any positive power of 0 is 0.
  EXPECT_EQ(exp(0, 0), 1);
  EXPECT_EQ(exp(0, 3), 0);
  EXPECT_EQ(exp(2, 8), 0x1D);
}

TEST(GF256, PublishedVectors) {
  MORVANTILE_VECTOR_FILE(path, "reed-solomon/gf256_0x11d_vandermonde.json");
  const json v = loadVectors(path);
  for (const auto& c : v["gf_mul"]) {
    EXPECT_EQ(mul(c["a"].get<uint8_t>(), c["b"].get<uint8_t>()), c["product"].get<int>());
  }
  for (const auto& c : v["gf_exp"]) {
    EXPECT_EQ(exp(c["a"].get<uint8_t>(), c["n"].get<unsigned>()), c["result"].get<int>());
  }
  const auto input = v["mul_slice"]["input"].get<std::vector<uint8_t>>();
  std::vector<uint8_t> out(input.size());
  for (const auto& c : v["mul_slice"]["cases"]) {
    const std::string op = c["op"];
    // Ops starting with "out ^=" add the product into the current contents of `out` instead of
    // overwriting it.
    if (op.rfind("out ^=", 0) == 0) {
      mulSliceXor(c["c"].get<uint8_t>(), input, out);
    } else {
      mulSlice(c["c"].get<uint8_t>(), input, out);
    }
    EXPECT_EQ(out, c["out"].get<std::vector<uint8_t>>()) << op << " c=" << c["c"];
  }
  for (const auto& c : v["matrix_multiply"]) {
    auto product = multiply(toMatrix(c["a"]), toMatrix(c["b"]));
    ASSERT_TRUE(product);
    EXPECT_EQ(*product, toMatrix(c["product"]));
  }
  for (const auto& c : v["matrix_inverse"]) {
    auto inverse = invert(toMatrix(c["m"]));
    // A null inverse marks a singular matrix, which must be rejected.
    if (c["inverse"].is_null()) {
      EXPECT_FALSE(inverse) << c.value("note", "");
    } else {
      ASSERT_TRUE(inverse) << c.value("note", "");
      EXPECT_EQ(*inverse, toMatrix(c["inverse"]));
    }
  }
}

TEST(GF256, MultiplyRejectsMismatchedShapes) {
  // A 2 × 3 matrix times a 2 × 3 matrix has inner sizes 3 and 2, so the product fails.
  EXPECT_FALSE(multiply(Matrix(2, 3), Matrix(2, 3)));
  EXPECT_TRUE(multiply(Matrix(2, 3), Matrix(3, 1)));
}

TEST(GF256, Vandermonde) {
  const Matrix v = vandermonde(4, 3);
  // Row r holds r^0, r^1 and r^2 in the field. Row 0 starts with 1 because 0^0 = 1, and row 3 ends
  // in 5 because 3 × 3 = 5 when addition is XOR.
  EXPECT_EQ(v.Cells, (std::vector<uint8_t>{1, 0, 0, 1, 1, 1, 1, 2, 4, 1, 3, 5}));
}

}  // namespace
}  // namespace morvantile::fec::gf
