#include "utils/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"

namespace torvik::utils {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Bytes after a NUL count.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

// The digest fed piece by piece, with pieces split at every kind of
// boundary (empty, one byte, across the 64-byte block), equals the one-shot
// digest; finishing starts the computation over.
TEST(Sha256, PiecesGiveTheOneShotDigest) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{1000}}) {
    Sha256 hasher;
    hasher.update("");
    for (std::size_t at = 0; at < data.size(); at += piece)
      hasher.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(hasher.finish_hex(), sha256_hex(data)) << piece;
    hasher.update("abc");
    EXPECT_EQ(hasher.finish_hex(), sha256_hex("abc"));
  }
  Sha256 moved_from;
  moved_from.update("ab");
  Sha256 moved = std::move(moved_from);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
}

TEST(Sha256File, DigestOfAFileLargerThanOnePiece) {
  testing::TempHome home;
  std::string data(3 * (1 << 20) + 17, 'x');
  data[12345] = 'y';
  testing::write_file(home.work() / "big", data);
  testing::write_file(home.work() / "empty", "");
  EXPECT_EQ(sha256_file_hex(home.work() / "big").value(), sha256_hex(data));
  EXPECT_EQ(sha256_file_hex(home.work() / "empty").value(), sha256_hex(""));
  auto missing = sha256_file_hex(home.work() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorCode::NotFound));
}

}  // namespace
}  // namespace torvik::utils

namespace torvik::utils {
namespace {

TEST(SipHash13, ZeroKeyVectors) {
  EXPECT_EQ(siphash13_zero_key(""), 0xd1fba762150c532cull);
  std::string fifteen;
  for (char c = 0; c < 15; ++c) fifteen += c;
  EXPECT_EQ(siphash13_zero_key(fifteen), 0xf30eb725bb91c9eaull);
}

}  // namespace
}  // namespace torvik::utils
