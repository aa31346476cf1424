// The image files' fast paths against their plain ones, in one run and
// interleaved round by round, so that the ratios of the medians hold on a
// busy machine: the PNG row filter choice, the PNG writer on one stream and
// in strips, the JPEG writer on one thread and in strips, the PNG reader
// through libdeflate and through libpng alone.
//   kiv_codec_bench DIRECTORY [ROUNDS]
// DIRECTORY holds photo24.png and photo1.png (bench/make_photos.py).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ImageCodecs.h"
#include "ImageEncoders.h"
#include "ImageSource.h"
#include <kiv/BitmapBuffer.h>
#include <kiv/ImageFile.h>
#include <kiv/PngEncoder.h>
#include <kiv/PngRowFilter.h>

namespace {

struct Photo {
  std::unique_ptr<kiv::BitmapBuffer> bitmap;
  unsigned width = 0, height = 0, stride = 0;
};

Photo Load(const std::string& path) {
  Photo photo;
  std::string error;
  photo.bitmap.reset(kiv::LoadImageFile(path.c_str(), nullptr, &error));
  if (photo.bitmap == nullptr) {
    std::fprintf(stderr, "kiv_codec_bench: %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  photo.width = photo.bitmap->Width();
  photo.height = photo.bitmap->Height();
  photo.stride = photo.bitmap->Stride();
  return photo;
}

// The photo's rows, locked while it lives.
class Rows {
 public:
  explicit Rows(const Photo& photo)
      : m_bitmap(*photo.bitmap), m_rows(m_bitmap.Lock(0, photo.height)) {}
  ~Rows() { m_bitmap.Unlock(m_rows); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  const unsigned char* Get() const { return m_rows; }

 private:
  const kiv::BitmapBuffer& m_bitmap;
  const unsigned char* m_rows;
};

// One measured thing: its times, and a size where it makes a file.
struct Case {
  std::string name;
  std::function<long()> run;  // returns the bytes made, or 0
  std::vector<double> seconds;
  long bytes = 0;
  double Median() const {
    std::vector<double> sorted(seconds);
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
};

// The filter choice alone over every row of the photo, in RGB as the writer has it.
long FilterRows(const Photo& photo, kiv::PngRowFilterFn filter) {
  const std::size_t bytes = std::size_t(photo.width) * 3;
  std::vector<unsigned char> previous(bytes, 0), current(bytes), out(bytes + 1);
  long types = 0;
  const Rows rows(photo);
  for (unsigned y = 0; y < photo.height; ++y) {
    const unsigned char* in = rows.Get() + std::size_t(y) * photo.stride;
    for (std::size_t i = 0; i < bytes; i += 3) {
      current[i] = in[i + 2];
      current[i + 1] = in[i + 1];
      current[i + 2] = in[i];
    }
    types += filter(current.data(), previous.data(), bytes, out.data());
    previous.swap(current);
  }
  return types >= 0 ? 0 : 1;
}

// The bytes `write` makes of the photo in a temporary file.
template <class Write>
long Encoded(const Photo& photo, const Write& write) {
  FILE* file = std::tmpfile();
  std::string error;
  const Rows rows(photo);
  if (!write(fileno(file), rows.Get(), &error)) {
    std::fprintf(stderr, "kiv_codec_bench: %s\n", error.c_str());
    std::exit(1);
  }
  const long size = static_cast<long>(lseek(fileno(file), 0, SEEK_CUR));
  std::fclose(file);
  return size;
}

long SavePng(const Photo& photo, unsigned threads) {
  kiv::PngEncodeOptions options;
  options.m_threads = threads;
  return Encoded(photo, [&](int fd, const unsigned char* rows, std::string* error) {
    return kiv::WritePng(fd, rows, photo.width, photo.height, photo.stride, nullptr, options,
                         error);
  });
}

long SaveJpeg(const Photo& photo, unsigned threads) {
  kiv::JpegEncodeOptions options;
  options.m_threads = threads;
  return Encoded(photo, [&](int fd, const unsigned char* rows, std::string* error) {
    return kiv::WriteJpeg(fd, rows, photo.width, photo.height, photo.stride, nullptr, options,
                          error);
  });
}

// Reads the PNG file at `path` by `decode`, from the file as a load does.
template <class Decode>
long ReadPng(const std::string& path, const Decode& decode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat facts;
  if (fd < 0 || ::fstat(fd, &facts) != 0) {
    std::fprintf(stderr, "kiv_codec_bench: cannot open %s\n", path.c_str());
    std::exit(1);
  }
  kiv::ImageSource source(fd, static_cast<std::uint64_t>(facts.st_size));
  kiv::ImageMetadata metadata;
  std::string error;
  std::unique_ptr<kiv::BitmapBuffer> bitmap(decode(source, &metadata, &error));
  ::close(fd);
  if (bitmap == nullptr) {
    std::fprintf(stderr, "kiv_codec_bench: %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  return 0;
}

void Ratio(const char* label, const Case& fast, const Case& plain, double limit) {
  const double ratio = fast.Median() / plain.Median();
  std::printf("%-44s %8.1f ms / %8.1f ms = %6.3f", label, fast.Median() * 1e3, plain.Median() * 1e3,
              ratio);
  if (limit > 0) std::printf("   <= %.2f %s", limit, ratio <= limit ? "met" : "MISSED");
  if (fast.bytes > 0 && plain.bytes > 0)
    std::printf("   %ld / %ld bytes (%+.3f %%)", fast.bytes, plain.bytes,
                (double(fast.bytes) / plain.bytes - 1) * 100);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kiv_codec_bench DIRECTORY [ROUNDS]\n");
    return 2;
  }
  const std::string directory = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const Photo large = Load(directory + "/photo24.png");
  const Photo small = Load(directory + "/photo1.png");
  const unsigned cpus = std::thread::hardware_concurrency();
  std::vector<Case> cases = {
      {"filter plain", [&] { return FilterRows(large, kiv::FilterPngRowPlain); }, {}, 0},
      {"filter chosen", [&] { return FilterRows(large, kiv::ChosenPngRowFilter()); }, {}, 0},
      {"png small one", [&] { return SavePng(small, 1); }, {}, 0},
      {"png small strips", [&] { return SavePng(small, 0); }, {}, 0},
      {"png large one", [&] { return SavePng(large, 1); }, {}, 0},
      {"png large strips", [&] { return SavePng(large, 0); }, {}, 0},
      {"jpeg large one", [&] { return SaveJpeg(large, 1); }, {}, 0},
      {"jpeg large strips", [&] { return SaveJpeg(large, 0); }, {}, 0},
      {"png load libpng",
       [&] { return ReadPng(directory + "/photo24.png", kiv::DecodePngWithLibpng); },
       {},
       0},
      {"png load", [&] { return ReadPng(directory + "/photo24.png", kiv::DecodePng); }, {}, 0},
  };
  for (int r = 0; r < rounds; ++r)
    for (Case& c : cases) {
      const auto start = std::chrono::steady_clock::now();
      c.bytes = c.run();
      c.seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  std::printf("\nImage files: medians of %d interleaved rounds, %u CPUs; %ux%u and %ux%u photos\n",
              rounds, cpus, large.width, large.height, small.width, small.height);
  Ratio("PNG filter choice 24 MP, chosen / plain", cases[1], cases[0], 0.06);
  Ratio("PNG save 1.2 MP, strips / one stream", cases[3], cases[2], 0);
  Ratio("PNG save 24 MP, strips / one stream", cases[5], cases[4], 0);
  Ratio("JPEG save 24 MP, every CPU / one thread", cases[7], cases[6], 0.2);
  Ratio("PNG load 24 MP, libdeflate / libpng", cases[9], cases[8], 0.75);
  return 0;
}
