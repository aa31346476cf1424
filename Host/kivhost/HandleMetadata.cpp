#include "HandleMetadata.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace kiv {

namespace {

// Lua states in other threads may keep and forget at the same time; a
// handle's own entry is only touched from its state.
std::mutex g_mutex;
std::unordered_map<const void*, ImageMetadata> g_metadata;

}  // namespace

void KeepMetadata(const void* handle, ImageMetadata metadata) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (metadata.m_icc.empty() && metadata.m_exif.empty() && metadata.m_xmp.empty()) {
    g_metadata.erase(handle);
    return;
  }
  g_metadata[handle] = std::move(metadata);
}

const ImageMetadata* FindMetadata(const void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto found = g_metadata.find(handle);
  return found == g_metadata.end() ? nullptr : &found->second;
}

void ForgetMetadata(const void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_metadata.erase(handle);
}

}  // namespace kiv
