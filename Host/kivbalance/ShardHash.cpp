/*
 * Assigns a photo to a shard by the 64-bit FNV-1a hash of its relative path, whatever other photos
 * there are.
 */
#include <kiv/ShardHash.h>

namespace kiv {

std::uint64_t Fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// index runs from 1 to count, and count must not be zero.
bool InShard(const std::string& relative, std::uint64_t index, std::uint64_t count) {
  return Fnv1a64(relative) % count == index - 1;
}

}  // namespace kiv
