// kivbalance's command line.
#ifndef KIV_KIVBALANCE_OPTIONS_H
#define KIV_KIVBALANCE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <kiv/Correction.h>

namespace kiv {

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

}  // namespace kiv

#endif
