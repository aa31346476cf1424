/*
 * Turns the command line into a BalanceOptions. ParseOptions lets getopt_long name one option at a
 * time and checks each value by itself, with the small Parse helpers where it has a form;
 * combinations are checked only after the last option, since options may come in any order. The
 * first bad value or combination returns a usage error's code, help and version return their own,
 * and kOptionsUsable tells the caller to go on. On any other code the options may be half filled.
 */
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kiv/CommandLine.h>
#include <kiv/ExitCodes.h>
#include <kiv/ImageKinds.h>
#include <kiv/Options.h>

namespace kiv {

namespace {

const char kProgram[] = "kivbalance";

// The ranges and defaults told here are text only: a changed limit in ParseOptions, such as
// quality 1..100, has to be changed here as well.
const char kUsage[] =
    "usage: kivbalance [OPTION ...] INPUT ...\n"
    "Balances the colours of photos (files, or folders walked for them) in kivhost workers.\n"
    "  -o, --output DIR       write each result to DIR/relative-path\n"
    "      --suffix S         without -o: NAME<S>.EXT beside the input (default _balanced)\n"
    "      --format F         png, jpg, tif, webp, ppm, heic, avif or jxl\n"
    "                         (default: the input's)\n"
    "      --quality Q        JPEG, lossy WebP, HEIC, AVIF and JPEG XL quality 1..100\n"
    "      --subsampling S    JPEG chroma subsampling, 444 (default) or 420 (smaller files)\n"
    "      --no-metadata      write no metadata nor resolution\n"
    "      --skip-existing    leave existing outputs alone\n"
    "      --method NAME      auto (default), grey-world, shades-of-grey, grey-edge,\n"
    "                         white-patch (gains in linear light) or offsets\n"
    "      --strength S       apply gains to the power S, 0..1 (default 1)\n"
    "      --gains R,G,B      apply these gains to every photo, estimate nothing\n"
    "      --offsets R,G,B    apply these offsets (method offsets), estimate nothing\n"
    "      --series same      one correction for all photos, the mean of their estimates\n"
    "      --series smooth=W  each photo the mean over W photos around it (W odd, >= 3)\n"
    "      --offsets-from R   take the estimates from report R instead of estimating\n"
    "      --reference F@X,Y[,R]  apply to every photo the gains that make the square\n"
    "                         of side 2R+1 at X,Y of F neutral (F alone: F's estimate)\n"
    "      --decisions FILE   re-run the photos FILE names with their decisions\n"
    "      --estimate-only    estimate and report, write no photos\n"
    "      --report FILE      write a CSV report to FILE\n"
    "      --sheet FILE.html  write a contact sheet: a page and FILE_files/ of thumbnails\n"
    "      --sheet-size N     the thumbnails' long side in pixels (default 320)\n"
    "  -j, --jobs N           photos at once (default: from the CPUs and the memory)\n"
    "      --shard K/N        take only shard K of N (FNV-1a 64 of the relative path)\n"
    "  -q, --quiet            print only failures\n"
    "  -v, --verbose          also print each photo's estimate and seconds\n"
    "      --version          print the version and the Lua the workers run\n"
    "  -h, --help             print this help\n";

// Counting from 256 keeps these values above every character, so the switch in ParseOptions cannot
// mistake one for a short option's letter, ':' or '?'.
enum LongOnly {
  kSuffix = 256,
  kFormat,
  kQuality,
  kSubsampling,
  kNoMetadata,
  kSkipExisting,
  kMethod,
  kStrength,
  kGains,
  kOffsets,
  kSeries,
  kOffsetsFrom,
  kReference,
  kDecisions,
  kEstimateOnly,
  kReport,
  kSheet,
  kSheetSize,
  kShard,
  kVersion,
};

// An option with a short form returns its letter, so both spellings share one case. The null flag
// pointers make getopt_long return the value instead of storing it, and the zero entry ends the
// table.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"suffix", required_argument, nullptr, kSuffix},
    {"format", required_argument, nullptr, kFormat},
    {"quality", required_argument, nullptr, kQuality},
    {"subsampling", required_argument, nullptr, kSubsampling},
    {"no-metadata", no_argument, nullptr, kNoMetadata},
    {"skip-existing", no_argument, nullptr, kSkipExisting},
    {"method", required_argument, nullptr, kMethod},
    {"strength", required_argument, nullptr, kStrength},
    {"gains", required_argument, nullptr, kGains},
    {"offsets", required_argument, nullptr, kOffsets},
    {"series", required_argument, nullptr, kSeries},
    {"offsets-from", required_argument, nullptr, kOffsetsFrom},
    {"reference", required_argument, nullptr, kReference},
    {"decisions", required_argument, nullptr, kDecisions},
    {"estimate-only", no_argument, nullptr, kEstimateOnly},
    {"report", required_argument, nullptr, kReport},
    {"sheet", required_argument, nullptr, kSheet},
    {"sheet-size", required_argument, nullptr, kSheetSize},
    {"jobs", required_argument, nullptr, 'j'},
    {"shard", required_argument, nullptr, kShard},
    {"quiet", no_argument, nullptr, 'q'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number in [low, high].
bool ParseNumber(const char* text, std::int64_t low, std::int64_t high, std::int64_t* value) {
  // strtoll would itself accept a leading space, tab or '+', so they are refused first. A '-' goes
  // through and is then held to the range.
  if (*text == '\0' || std::strchr(" \t+", *text) != nullptr) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success. Without the test of errno a
  // number too large would come back as the largest one and pass a limit of INT64_MAX.
  errno = 0;
  const long long parsed = std::strtoll(text, &end, 10);
  // end marks the first character not used, so '12x' fails, and so does a lone '-'.
  if (*end != '\0' || errno != 0 || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// A number in [0, 1].
bool ParseStrength(const char* text, double* strength) {
  if (*text == '\0' || std::strchr(" \t+", *text) != nullptr) return false;
  char* end = nullptr;
  errno = 0;
  *strength = std::strtod(text, &end);
  // Both comparisons are false for a NaN, so 'nan' is refused here. The value has been stored even
  // when the answer is false.
  return *end == '\0' && errno == 0 && *strength >= 0 && *strength <= 1;
}

bool ParseShard(const char* text, std::uint64_t* index, std::uint64_t* count) {
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return false;
  std::int64_t k = 0, n = 0;
  // The part before the slash is copied out because ParseNumber wants the text to end with the
  // number. The index stays counted from 1: '2/8' gives 2 and 8, while '0/8', '9/8' and '1/2/3'
  // fail.
  if (!ParseNumber(std::string(text, slash).c_str(), 1, INT64_MAX, &k) ||
      !ParseNumber(slash + 1, 1, INT64_MAX, &n) || k > n) {
    return false;
  }
  *index = static_cast<std::uint64_t>(k);
  *count = static_cast<std::uint64_t>(n);
  return true;
}

// A window of 0 means the mean over all photos. Any other window is odd, so that it can have a
// photo in its middle: 'smooth=5' gives 5, while 'smooth=4' and 'smooth=1' fail.
bool ParseSeries(const char* text, std::size_t* window) {
  if (std::strcmp(text, "same") == 0) {
    *window = 0;
    return true;
  }
  if (std::strncmp(text, "smooth=", 7) != 0) return false;
  std::int64_t w = 0;
  if (!ParseNumber(text + 7, 3, 1000000, &w) || w % 2 == 0) return false;
  *window = static_cast<std::size_t>(w);
  return true;
}

// FILE@X,Y[,R], or FILE alone (a name with an '@' not followed by a
// point is a file name).
bool ParseReference(const std::string& text, std::string* file,
                    std::optional<NeutralPoint>* point) {
  const std::size_t at = text.rfind('@');
  NeutralPoint parsed;
  if (at != std::string::npos && ParseNeutralPoint(text.substr(at + 1), &parsed)) {
    *file = text.substr(0, at);
    *point = parsed;
  } else {
    *file = text;
    point->reset();
  }
  return !file->empty();
}

}  // namespace

// Reads X,Y or X,Y,R. The point is written only once every part has passed, and without R its
// m_radius stays as the caller set it.
bool ParseNeutralPoint(const std::string& text, NeutralPoint* point) {
  std::vector<std::int64_t> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // For the last part comma is npos, and the huge length makes substr take all that remains. An
    // empty part, as in '3,,4' or after a trailing comma, is refused by ParseNumber.
    const std::string part = text.substr(start, comma - start);
    std::int64_t value = 0;
    if (!ParseNumber(part.c_str(), 0, INT32_MAX, &value)) return false;
    values.push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // X and Y may be 0, but a radius that is given must be at least 1.
  if (values.size() < 2 || values.size() > 3 || (values.size() == 3 && values[2] < 1)) {
    return false;
  }
  point->m_x = values[0];
  point->m_y = values[1];
  if (values.size() == 3) point->m_radius = values[2];
  return true;
}

int UsageError(const std::string& message, const char* value) {
  return kiv::UsageError(kProgram, message, value, nullptr);
}

// "<option> takes <what>, not '<value>'", the option named as written.
int Takes(char** argv, int letter, const std::string& what) {
  // optarg belongs to the latest getopt_long call, so this may be used only while that option is
  // being handled.
  return UsageError(OptionWithValue(argv, letter) + " takes " + what + ", not", optarg);
}

// An option given twice keeps its last value, except --gains and --offsets, which are accepted
// once between them.
int ParseOptions(int argc, char** argv, BalanceOptions* options) {
  // getopt's own messages are turned off because the cases below word theirs, and optind is reset
  // so that the scan starts at the first argument.
  opterr = 0;
  optind = 1;
  int c = 0;
  bool methodGiven = false;
  // The leading ':' in the short options makes a missing value return ':' rather than '?', which
  // keeps it apart from an unknown option. before holds optind as it was ahead of the call,
  // because getopt_long may already have moved past the word at fault.
  for (int before = optind; (c = getopt_long(argc, argv, ":o:j:qvh", kLongOptions, nullptr)) != -1;
       before = optind) {
    std::int64_t number = 0;
    double strength = 0;
    switch (c) {
      case 'o':
        options->m_outputDirectory = optarg;
        // An empty folder name would later read as no -o at all, and results would go beside their
        // inputs.
        if (options->m_outputDirectory.empty()) return Takes(argv, c, "a folder");
        break;
      case kSuffix:
        options->m_suffix = optarg;
        // The result goes beside its input, never into another folder.
        if (options->m_suffix.find('/') != std::string::npos) {
          return Takes(argv, c, "a name without '/'");
        }
        break;
      case kFormat:
        options->m_format = optarg;
        if (ImageKindNamed(options->m_format) == nullptr) {
          return Takes(argv, c, "one of " + KindNameList());
        }
        break;
      case kQuality:
        if (!ParseNumber(optarg, 1, 100, &number)) {
          return Takes(argv, c, "an integer 1..100");
        }
        options->m_quality = static_cast<int>(number);
        break;
      case kSubsampling:
        options->m_subsampling = optarg;
        if (options->m_subsampling != "420" && options->m_subsampling != "444") {
          return Takes(argv, c, "420 or 444");
        }
        break;
      case kNoMetadata: options->m_noMetadata = true; break;
      case kSkipExisting: options->m_skipExisting = true; break;
      case kMethod:
        options->m_method = optarg;
        if (!IsMethod(options->m_method)) {
          return Takes(argv, c, "one of " + MethodNames());
        }
        methodGiven = true;
        break;
      case kStrength:
        if (!ParseStrength(optarg, &strength)) return Takes(argv, c, "a number 0..1");
        options->m_strength = strength;
        break;
      case kGains:
      case kOffsets: {
        Correction correction;
        if (!ParseCorrection(optarg, c == kGains, 255, &correction)) {
          return Takes(
              argv, c,
              c == kGains ? "three positive numbers R,G,B" : "three integers -255..255 R,G,B");
        }
        // m_correction holds one correction of either form, so a second one is refused rather than
        // replacing the first.
        if (options->m_correction)
          return UsageError("--gains and --offsets exclude each other", nullptr);
        options->m_correction = correction;
        break;
      }
      case kSeries:
        if (!ParseSeries(optarg, &options->m_window)) {
          return Takes(argv, c, "'same' or 'smooth=W' with W odd and at least 3");
        }
        // A flag of its own is needed because the window alone cannot tell: 0 is what 'same'
        // stores.
        options->m_series = true;
        break;
      case kOffsetsFrom: options->m_offsetsFrom = optarg; break;
      case kReference:
        if (!ParseReference(optarg, &options->m_reference, &options->m_referencePoint)) {
          return Takes(argv, c, "FILE@X,Y[,R] or FILE");
        }
        break;
      case kDecisions: options->m_decisions = optarg; break;
      case kEstimateOnly: options->m_estimateOnly = true; break;
      case kReport: options->m_report = optarg; break;
      case kSheet:
        options->m_sheet = optarg;
        if (options->m_sheet.empty() || options->m_sheet.back() == '/') {
          return Takes(argv, c, "a file name");
        }
        break;
      case kSheetSize:
        if (!ParseNumber(optarg, 16, 4096, &number)) {
          return Takes(argv, c, "an integer 16..4096");
        }
        options->m_sheetSize = static_cast<unsigned int>(number);
        break;
      case 'j':
        if (!ParseNumber(optarg, 1, 4096, &number)) {
          return Takes(argv, c, "an integer 1..4096");
        }
        options->m_jobs = static_cast<unsigned int>(number);
        break;
      case kShard:
        if (!ParseShard(optarg, &options->m_shardIndex, &options->m_shardCount)) {
          return Takes(argv, c, "K/N with 1 <= K <= N");
        }
        break;
      case 'q': options->m_quiet = true; break;
      case 'v': options->m_verbose = true; break;
      // This and -h end the parsing where they stand: later words are not checked and no input is
      // required.
      case kVersion: return PrintVersion(kProgram);
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      case ':': return UsageError("missing value after", OptionAtFault(argv, before).c_str());
      default: return UsageError("unknown option", OptionAtFault(argv, before).c_str());
    }
  }
  // getopt_long moves words that are not options behind the options, so the inputs are what
  // remains from optind on, even when the two were mixed.
  for (int i = optind; i < argc; ++i) options->m_inputs.push_back(argv[i]);
  if (options->m_inputs.empty()) return UsageError("no input given", nullptr);
  if (options->m_quiet && options->m_verbose)
    return UsageError("-q and -v exclude each other", nullptr);
  const Correction* given = options->m_correction ? &*options->m_correction : nullptr;
  // Offsets name their method; gains go with any gain method.
  if (given != nullptr && !given->m_gains && !methodGiven) options->m_method = kOffsetsMethod;
  // --gains with --method offsets stops here, and so does --offsets with --method grey-world.
  // --offsets without --method has just been given its method and passes.
  if (given != nullptr && given->m_gains != IsGainMethod(options->m_method)) {
    return UsageError(given->m_gains ? "--gains goes with a gain method, not offsets"
                                     : "--offsets goes with --method offsets",
                      nullptr);
  }
  if (options->m_strength && !IsGainMethod(options->m_method)) {
    return UsageError("--strength goes with a gain method, not offsets", nullptr);
  }
  // A given correction takes the place of estimates, so there are none to average, to read from a
  // report or to report alone.
  if (given != nullptr &&
      (options->m_series || !options->m_offsetsFrom.empty() || options->m_estimateOnly)) {
    return UsageError(std::string(given->m_gains ? "--gains" : "--offsets") +
                          " goes with none of --series, --offsets-from, --estimate-only",
                      nullptr);
  }
  // m_method cannot show this itself: naming the default leaves it unchanged, and --offsets
  // changes it without --method.
  options->m_methodGiven = methodGiven;
  if (!options->m_reference.empty()) {
    // --reference with --offsets ends here, as the method has become offsets by now; that is why
    // the next message names only --gains.
    if (!IsGainMethod(options->m_method)) {
      return UsageError("--reference goes with a gain method, not offsets", nullptr);
    }
    if (given != nullptr || options->m_series || !options->m_offsetsFrom.empty() ||
        options->m_estimateOnly) {
      return UsageError(
          "--reference goes with none of --gains, --series, --offsets-from, --estimate-only (a "
          "series names its reference in --decisions)",
          nullptr);
    }
  }
  if (!options->m_decisions.empty() && options->m_estimateOnly) {
    return UsageError("--decisions goes with no --estimate-only", nullptr);
  }
  if (options->m_estimateOnly && (options->m_series || !options->m_offsetsFrom.empty())) {
    return UsageError("--estimate-only goes with neither --series nor --offsets-from", nullptr);
  }
  // Each shard sees only its own photos: a series over all of them needs
  // the estimates of all the shards.
  if (options->m_series && options->m_shardCount > 1 && options->m_offsetsFrom.empty()) {
    // With --offsets-from the estimates come from a report, which can cover the photos of all
    // shards.
    return UsageError("--series with --shard needs --offsets-from (estimate every shard first)",
                      nullptr);
  }
  return kOptionsUsable;
}

}  // namespace kiv
