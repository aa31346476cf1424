// kivbalance's command line.
#ifndef KIV_KIVBALANCE_OPTIONS_H
#define KIV_KIVBALANCE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kiv/Correction.h>

namespace kiv {

// The centre of a square of a photo that should be grey, in pixels of the
// photo as stored, and the square's half side (none: 1 % of the photo's
// shorter side, at least 1).
struct NeutralPoint {
  std::int64_t m_x = 0;
  std::int64_t m_y = 0;
  std::optional<std::int64_t> m_radius;
};

struct BalanceOptions {
  std::vector<std::string> m_inputs;
  std::string m_outputDirectory;  // empty: each result beside its input
  std::string m_suffix = "_balanced";
  std::string m_format;       // png, jpg, tif, webp, ppm, heic, avif or jxl; empty: the input's
  int m_quality = 0;          // 0: SaveBitmap's default
  std::string m_subsampling;  // "420" or "444"; empty: SaveBitmap's default
  bool m_noMetadata = false;
  bool m_skipExisting = false;
  std::string m_method = kDefaultMethod;
  bool m_methodGiven = false;  // --method was given
  std::optional<double> m_strength;
  std::optional<Correction> m_correction;  // --offsets or --gains
  bool m_series = false;
  std::size_t m_window = 0;  // 0: --series same
  std::string m_offsetsFrom;
  std::string m_reference;                       // --reference FILE[@X,Y[,R]]: the grey card's file
  std::optional<NeutralPoint> m_referencePoint;  // none: the file's own estimate
  std::string m_decisions;                       // --decisions FILE.csv
  bool m_estimateOnly = false;
  std::string m_report;
  std::string m_sheet;             // the contact sheet's page; empty: none
  unsigned int m_sheetSize = 320;  // its thumbnails' long side
  unsigned int m_jobs = 0;         // 0: from the CPUs and the memory
  std::uint64_t m_shardIndex = 1;
  std::uint64_t m_shardCount = 1;
  bool m_quiet = false;
  bool m_verbose = false;
};

// kOptionsUsable (ExitCodes.h) when the options are usable; otherwise the
// exit status (after --help, --version or a usage error, whose message it
// has printed).
int ParseOptions(int argc, char** argv, BalanceOptions* options);

// Prints "kivbalance: MESSAGE 'VALUE'" and where the usage is told; returns 2.
int UsageError(const std::string& message, const char* value);

// "X,Y" or "X,Y,R": whole numbers, X and Y at least 0, R at least 1.
bool ParseNeutralPoint(const std::string& text, NeutralPoint* point);

}  // namespace kiv

#endif
