#include <gtest/gtest.h>

#include <string>

#include <kiv/ShardHash.h>

namespace kiv {
namespace {

// The published FNV-1a 64 test vectors: shards must agree with any other
// implementation of the hash.
TEST(ShardHash, PublishedVectors) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(ShardHash, BytesAreUnsigned) {
  EXPECT_EQ(Fnv1a64("\xff"), (0xcbf29ce484222325ull ^ 0xffull) * 1099511628211ull);
}

TEST(ShardHash, ShardsSplitExactly) {
  for (const std::string name : {"a.jpg", "b/c.png", "", "frames/000123.tif"}) {
    int shards = 0;
    for (std::uint64_t k = 1; k <= 7; ++k) shards += InShard(name, k, 7) ? 1 : 0;
    EXPECT_EQ(shards, 1) << name;
    EXPECT_TRUE(InShard(name, 1, 1)) << name;
  }
}

}  // namespace
}  // namespace kiv
