// The encoders of each file kind SaveImageFile writes.
#ifndef KIV_KIVHOST_IMAGEENCODERS_H
#define KIV_KIVHOST_IMAGEENCODERS_H

#include <string>
#include <vector>

namespace kiv {

// Encoders take the rows of a non-empty format-3 bitmap, `stride` bytes apart.
bool EncodePng(const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, std::vector<unsigned char>* file, std::string* error);
bool EncodeJpeg(const unsigned char* rows, unsigned int width, unsigned int height,
                unsigned int stride, std::vector<unsigned char>* file, std::string* error);
bool EncodePpm(const unsigned char* rows, unsigned int width, unsigned int height,
               unsigned int stride, std::vector<unsigned char>* file, std::string* error);

}  // namespace kiv

#endif
