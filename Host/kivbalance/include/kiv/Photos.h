// The photos of a run: found in the inputs, each with its relative path and
// its output, in the natural order of relative paths (NaturalOrder.h).
#ifndef KIV_KIVBALANCE_PHOTOS_H
#define KIV_KIVBALANCE_PHOTOS_H

#include <string>
#include <vector>

#include <kiv/Options.h>

namespace kiv {

struct Photo {
  std::string m_relative;    // for the report, the series order and the shard
  std::string m_input;       // as the user named it (for messages)
  std::string m_inputPath;   // absolute, for the worker
  std::string m_output;      // as the user would name it
  std::string m_outputPath;  // absolute
};

// The photos of all inputs, in the natural order of relative paths. Inputs that cannot be
// read are named in `problems` (the rest is still found); `notes` says
// which folder of the run's own is left out of the search. Files that an
// earlier run recorded as its outputs are not photos. False with
// `usage` set when the outputs or the report would replace an input, when
// outputs (or an output and the report) collide, or when two photos have one
// relative path.
bool FindPhotos(const BalanceOptions& options, std::vector<Photo>* photos,
                std::vector<std::string>* problems, std::vector<std::string>* notes,
                std::string* usage);

// True for the file names LoadBitmap reads (by extension, any case).
bool IsPhotoName(const std::string& name);

// Those names' endings, for messages: ".png, .jpg, ...".
std::string PhotoSuffixList();

// `path` made absolute against the working directory, "." and ".."
// components resolved by name.
std::string AbsolutePath(const std::string& path);

}  // namespace kiv

#endif
