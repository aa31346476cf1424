/*
 * Keeps a bitmap's pixels and optional palette in memory and hands out its rows under one lock at
 * a time. Both Lock overloads go through LockRows, which notes the returned address in m_locked,
 * and both Unlock overloads through UnlockRows, which clears it when given that same address. A
 * failed pixel allocation leaves the object alive with m_pixels null, and each later Lock is then
 * refused and only logged.
 */
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include <kiv/BitmapBuffer.h>
#include <kiv/CommonLogger.h>
#include <kiv/HugePages.h>

namespace kiv {

namespace {

const std::size_t kPaletteEntries = 256;
// Pixel memory of `size` bytes (at least one, so that every bitmap, even an
// empty one, has an address to lock), or null.
unsigned char* AllocatePixels(std::uint64_t size, bool clear) {
  if (size > SIZE_MAX - 1) return nullptr;
  const std::size_t bytes = size == 0 ? 1 : static_cast<std::size_t>(size);
  void* block = clear ? std::calloc(bytes, 1) : std::malloc(bytes);
  kiv::AdviseHugePages(block, bytes);
  return static_cast<unsigned char*>(block);
}

void LogBadUnlock(const void* rows, const void* locked) {
  log4cplus::Logger logger = CommonLogger();
  if (!logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) return;
  std::ostringstream text;
  text << "BitmapBuffer::Unlock: " << rows << " is not the current lock (" << locked << ")";
  logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, text.str(), __FILE__, __LINE__);
}

// Lock records, for whoever traces how a plug-in walks a bitmap.
void LogLock(const void* bitmap, const char* what, unsigned int row, unsigned int count,
             const void* result) {
  log4cplus::Logger logger = CommonLogger();
  // Both Lock overloads come through here, so the level is tested before any text is built.
  if (!logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL)) return;
  std::ostringstream text;
  text << bitmap << " " << what << "(" << row << ", " << count << ") "
       << (result != nullptr ? "ok" : "refused");
  logger.forcedLog(log4cplus::TRACE_LOG_LEVEL, text.str(), __FILE__, __LINE__);
}

}  // namespace

BitmapBuffer::BitmapBuffer(unsigned int width, unsigned int height, unsigned int stride,
                           ImageFormat format, int resolution, int flags,
                           const kiv_palette* palette, bool clear)
    : m_width(width),
      m_height(height),
      m_stride(stride),
      m_format(format),
      m_resolution(resolution),
      m_flags(flags),
      m_pixels(AllocatePixels(static_cast<std::uint64_t>(stride) * height, clear)),
      m_palette(nullptr),
      m_locked(nullptr) {
  if (palette != nullptr) {
    // If this allocation fails, the bitmap stays valid and Palette() returns null, as if no
    // palette had been given.
    m_palette = new (std::nothrow) kiv_palette[kPaletteEntries];
    if (m_palette != nullptr)
      std::memcpy(m_palette, palette, kPaletteEntries * sizeof(kiv_palette));
  }
}

BitmapBuffer::~BitmapBuffer() {
  // The pixels come from malloc or calloc and the palette from new[], so the two releases must
  // differ.
  std::free(m_pixels);
  delete[] m_palette;
}

const unsigned char* BitmapBuffer::LockRows(unsigned int row, unsigned int count) const {
  if (m_pixels == nullptr || m_locked != nullptr) return nullptr;
  // Summed in 64 bits, because in 32 bits row 4294967295 with count 2 would wrap to 1 and pass.
  if (static_cast<std::uint64_t>(row) + count > m_height) return nullptr;
  m_locked = m_pixels + static_cast<std::uint64_t>(row) * m_stride;
  return m_locked;
}

void BitmapBuffer::UnlockRows(const unsigned char* rows) const {
  // Without the null test, a null `rows` would match the null m_locked of an unlocked bitmap and
  // go unreported.
  if (rows == nullptr || rows != m_locked) {
    LogBadUnlock(rows, m_locked);
    return;
  }
  m_locked = nullptr;
}

unsigned char* BitmapBuffer::Lock(unsigned int row, unsigned int count) {
  unsigned char* rows = const_cast<unsigned char*>(LockRows(row, count));
  LogLock(this, "Lock", row, count, rows);
  return rows;
}

const unsigned char* BitmapBuffer::Lock(unsigned int row, unsigned int count) const {
  const unsigned char* rows = LockRows(row, count);
  LogLock(this, "Lock const", row, count, rows);
  return rows;
}

void BitmapBuffer::Unlock(unsigned char* rows) { UnlockRows(rows); }

void BitmapBuffer::Unlock(const unsigned char* rows) const { UnlockRows(rows); }

}  // namespace kiv
