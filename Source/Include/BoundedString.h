// Bounded copy and append with the semantics of the BSD functions of the
// same names: the destination is always terminated when there is room for
// a terminator, and the result tells the length that was wanted, so a result
// of `size` or more means the text was cut.
#ifndef KIV_BOUNDEDSTRING_H
#define KIV_BOUNDEDSTRING_H

#include <cstring>

#include "PluginExport.h"

namespace kiv {

KIV_INLINE_API unsigned long strlcpy(char* destination, const char* source, unsigned long size) {
  const unsigned long length = std::strlen(source);
  if (size != 0) {
    const unsigned long copied = length < size - 1 ? length : size - 1;
    std::memcpy(destination, source, copied);
    destination[copied] = '\0';
  }
  return length;
}

KIV_INLINE_API unsigned long strlcat(char* destination, const char* source, unsigned long size) {
  const char* end = static_cast<const char*>(std::memchr(destination, '\0', size));
  if (end == nullptr) return size + std::strlen(source);
  const unsigned long used = static_cast<unsigned long>(end - destination);
  return used + strlcpy(destination + used, source, size - used);
}

}  // namespace kiv

#endif
