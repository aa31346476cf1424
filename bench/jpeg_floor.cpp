// The floor under kivbalance's JPEG figure: what one process must do for
// each photo whatever the tool (libjpeg decode, encode at kivhost's default
// settings, a durable save: fsync of the file and of its folder), with one
// pixel buffer reused from photo to photo and no estimate nor correction.
//
//   jpeg_floor OUTDIR PHOTO ...
//
// The bench runs as many of these at once as kivbalance runs workers.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// jpeglib.h needs FILE declared first.
// clang-format off
#include <jpeglib.h>
// clang-format on

namespace {

const int kQuality = 92;

bool Balance(const char* input, const std::string& output, std::vector<unsigned char>* pixels) {
  FILE* in = std::fopen(input, "rb");
  if (in == nullptr) return false;
  jpeg_decompress_struct decoder;
  jpeg_error_mgr errors;
  decoder.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&decoder);
  jpeg_stdio_src(&decoder, in);
  jpeg_read_header(&decoder, TRUE);
  decoder.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&decoder);
  const std::size_t stride = (decoder.output_width * 3 + 3) & ~std::size_t(3);
  const std::size_t bytes = stride * decoder.output_height;
  if (pixels->size() < bytes) pixels->resize(bytes);
  while (decoder.output_scanline < decoder.output_height) {
    JSAMPROW row = pixels->data() + stride * decoder.output_scanline;
    jpeg_read_scanlines(&decoder, &row, 1);
  }
  const JDIMENSION width = decoder.output_width, height = decoder.output_height;
  jpeg_finish_decompress(&decoder);
  jpeg_destroy_decompress(&decoder);
  std::fclose(in);

  const std::string temporary = output + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) return false;
  jpeg_compress_struct encoder;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  jpeg_stdio_dest(&encoder, out);
  encoder.image_width = width;
  encoder.image_height = height;
  encoder.input_components = 3;
  encoder.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, kQuality, TRUE);
  encoder.comp_info[0].h_samp_factor = 1;
  encoder.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&encoder, TRUE);
  while (encoder.next_scanline < height) {
    JSAMPROW row = pixels->data() + stride * encoder.next_scanline;
    jpeg_write_scanlines(&encoder, &row, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  const bool written = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
  std::fclose(out);
  if (!written || std::rename(temporary.c_str(), output.c_str()) != 0) return false;
  const std::string folder = output.substr(0, output.rfind('/') + 1);
  const int directory = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (directory < 0) return false;
  const bool synced = fsync(directory) == 0;
  close(directory);
  return synced;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jpeg_floor OUTDIR PHOTO ...\n");
    return 2;
  }
  std::vector<unsigned char> pixels;
  for (int i = 2; i < argc; ++i) {
    const char* slash = std::strrchr(argv[i], '/');
    const std::string output = std::string(argv[1]) + "/" + (slash ? slash + 1 : argv[i]);
    if (!Balance(argv[i], output, &pixels)) {
      std::fprintf(stderr, "jpeg_floor: cannot do '%s'\n", argv[i]);
      return 1;
    }
  }
  return 0;
}
