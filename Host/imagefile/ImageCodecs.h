// What the decoders share: the size limit, the one way to make a bitmap for
// a decoded image, and the decoders of each file kind.
#ifndef KIV_IMAGEFILE_IMAGECODECS_H
#define KIV_IMAGEFILE_IMAGECODECS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ImageSource.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ImageMetadata.h>

namespace kiv {

// Bytes of a format-3 row of `width` pixels, padded to a multiple of 4.
std::uint64_t RgbStride(std::uint64_t width);

// A zero-filled format-3 bitmap, or null and "image too large" or
// "out of memory". Checked in 64-bit before anything is allocated.
BitmapBuffer* NewRgbBitmap(std::uint64_t width, std::uint64_t height, std::string* error);

// For decoders whose library longjmps on errors: `message` as the reason in
// `state` (fields message, plain), a text of ours rather than the
// library's; false.
template <class DecoderState>
bool RefuseDecoding(DecoderState* state, const char* message) {
  std::snprintf(state->message, sizeof state->message, "%s", message);
  state->plain = true;
  return false;
}

// For decoders whose library longjmps on errors: makes the bitmap of
// `state` (fields bitmap, rows, message, plain) apart from the library calls,
// so that no std::string is alive where they may jump, and locks its rows.
template <class DecoderState>
bool NewDecoderBitmap(DecoderState* state, std::uint64_t width, std::uint64_t height) {
  std::string error;
  state->bitmap = NewRgbBitmap(width, height, &error);
  if (state->bitmap == nullptr) return RefuseDecoding(state, error.c_str());
  state->rows = state->bitmap->Lock(0, static_cast<unsigned int>(height));
  return true;
}

// Whether a picture of width x height, with `working` bytes of the
// decoder's own beside it, stays within kMaxBitmapBytes.
bool FitsMemoryCap(std::uint64_t width, std::uint64_t height, std::uint64_t working);

// Pixels per inch, rounded, from `density` pixels per unit of `inchesPerUnit`
// inches; 0 when that is not a sensible positive number.
unsigned int RoundedPpi(double density, double inchesPerUnit);

// Decoders read the whole picture from `source`, positioned at the file's
// start, into a new format-3 bitmap and fill *metadata (not null) with what
// the file carries besides pixels; null and a message when they cannot.
BitmapBuffer* DecodePng(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodeJpeg(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodePpm(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodeTiff(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodeWebp(ImageSource& source, ImageMetadata* metadata, std::string* error);
// HEIC, HEIF and AVIF alike.
BitmapBuffer* DecodeHeif(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodeJxl(ImageSource& source, ImageMetadata* metadata, std::string* error);

// DecodePng's two ways: libpng for every PNG, and libdeflate for the common
// kinds, which gives the same pixels and metadata, or null (and `source`
// anywhere) when the file is not of them or needs libpng's judgement.
BitmapBuffer* DecodePngWithLibpng(ImageSource& source, ImageMetadata* metadata, std::string* error);
BitmapBuffer* DecodeCommonPng(ImageSource& source, ImageMetadata* metadata);

}  // namespace kiv

#endif
