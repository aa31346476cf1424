// Which shard a photo belongs to: fixed by the bytes of its relative path,
// so that every machine and every version splits a tree the same way.
#ifndef KIV_KIVBALANCE_SHARDHASH_H
#define KIV_KIVBALANCE_SHARDHASH_H

#include <cstdint>
#include <string>

namespace kiv {

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t Fnv1a64(const std::string& bytes);

// True when the photo at `relative` is in shard `index` (1..count).
bool InShard(const std::string& relative, std::uint64_t index, std::uint64_t count);

}  // namespace kiv

#endif
