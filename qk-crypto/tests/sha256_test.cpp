#include "qk_crypto/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace qk_crypto {
namespace {

using test::bytes_of;
using test::to_hex;

// FIPS 180-4 example messages, plus one longer than a block and a million 'a'.
TEST(Sha256, KnownDigests) {
  struct Vector {
    std::string message;
    const char* digest;
  };
  const std::vector<Vector> vectors = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.message.size());
    EXPECT_EQ(to_hex(Sha256::of(bytes_of(v.message))), v.digest);
    Sha256 h;
    h.update(bytes_of(v.message));
    EXPECT_EQ(to_hex(h.finish()), v.digest);
  }
}

// Pieces of every size around the block length give the digest of the whole,
// and finish starts the hasher over.
TEST(Sha256, PiecesGiveTheDigestOfTheWholeAndFinishStartsOver) {
  std::vector<std::uint8_t> data(100'003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  Sha256::Digest expected{};
  crypto_hash_sha256(expected.data(), data.data(), data.size());
  Sha256 h;
  for (std::size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u, 4096u, 65536u}) {
    SCOPED_TRACE(piece);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const std::size_t n = std::min(piece, data.size() - at);
      h.update(std::span<const std::uint8_t>(data.data() + at, n));
      h.update({});  // an empty piece changes nothing
    }
    EXPECT_EQ(h.finish(), expected);
  }
  EXPECT_EQ(to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MovedHasherKeepsItsState) {
  Sha256 a;
  a.update(bytes_of("ab"));
  Sha256 b = std::move(a);
  b.update(bytes_of("c"));
  EXPECT_EQ(to_hex(b.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qk_crypto
