// kivbalance: balances the colours of many photos, each in its own kivhost
// process running the balance script, on every core and, sharded, on many
// machines.
//
//   kivbalance [OPTION ...] INPUT ...
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BalanceRun.h"
#include "Interrupts.h"
#include <kiv/ContactSheet.h>
#include <kiv/ExitCodes.h>
#include <kiv/ImageSize.h>
#include <kiv/JobCount.h>
#include <kiv/KeptMemory.h>
#include <kiv/Messages.h>
#include <kiv/Options.h>
#include <kiv/OutputRecord.h>
#include <kiv/Photos.h>
#include <kiv/ProgramFolder.h>
#include <kiv/Report.h>
#include <kiv/ShardHash.h>
#include <kiv/TextFile.h>

namespace {

// kivhost beside this program; the worker script where an installation
// puts it, else the build's copy beside the program.
bool FindWorker(kiv::Worker* worker, std::string* error) {
  const std::string folder = kiv::ProgramFolder();
  const std::string directory = folder.empty() ? "." : folder;
  worker->m_host = directory + "/" KIV_HOST_NAME;
  if (access(worker->m_host.c_str(), X_OK) != 0) {
    *error = kiv::Cannot("run", worker->m_host, std::strerror(errno));
    return false;
  }
  const std::string installed = directory + "/" KIV_WORKER_DIR_FROM_BINDIR "/worker.lua";
  const std::string built = directory + "/kivbalance-worker/worker.lua";
  for (const std::string& script : {installed, built}) {
    if (access(script.c_str(), R_OK) == 0) {
      worker->m_script = script;
      return true;
    }
  }
  *error = "cannot find the worker script: tried " + kiv::Quoted(installed) + " and " +
           kiv::Quoted(built);
  return false;
}

unsigned int JobsFor(const kiv::BalanceOptions& options, const std::vector<kiv::Photo>& photos,
                     std::uint64_t peak) {
  unsigned int jobs = options.m_jobs;
  if (jobs == 0) jobs = kiv::DefaultJobs(kiv::AvailableCpus(), kiv::AvailableMemory(), peak);
  if (jobs > photos.size())
    jobs = static_cast<unsigned int>(std::max<std::size_t>(photos.size(), 1));
  return jobs;
}

bool PrepareFolders(const kiv::BalanceOptions& options, const std::string& sheet,
                    std::string* error) {
  if (!options.m_report.empty() && !kiv::MakeParents(kiv::AbsolutePath(options.m_report), error)) {
    return false;
  }
  if (sheet.empty()) return true;
  const std::string folder = kiv::ThumbnailFolder(sheet);
  if (!kiv::MakeParents(sheet, error)) return false;
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = kiv::Cannot("make", folder, std::strerror(errno));
    return false;
  }
  return true;
}

std::map<std::string, const kiv::Photo*> ByRelativePath(const std::vector<kiv::Photo>& photos) {
  std::map<std::string, const kiv::Photo*> found;
  for (const kiv::Photo& photo : photos) found[photo.m_relative] = &photo;
  return found;
}

std::vector<kiv::SheetPhoto> SheetPhotos(const std::vector<kiv::ReportRow>& rows,
                                         const std::vector<kiv::Photo>& photos,
                                         const std::string& folder) {
  const std::map<std::string, const kiv::Photo*> byPath = ByRelativePath(photos);
  std::vector<kiv::SheetPhoto> sheet;
  for (const kiv::ReportRow& row : rows) {
    const kiv::Photo& photo = *byPath.at(row.m_input);
    kiv::SheetPhoto entry;
    entry.m_relative = row.m_input;
    entry.m_inputPath = photo.m_inputPath;
    if (!row.m_output.empty() || row.m_status == "skipped") entry.m_outputPath = photo.m_outputPath;
    entry.m_status = row.m_status;
    entry.m_method = row.m_method;
    entry.m_estimate = row.m_estimate;
    entry.m_applied = row.m_applied;
    entry.m_confidence = row.m_confidence;
    entry.m_message = row.m_message;
    entry.m_thumbnails = kiv::ThumbnailPrefix(folder, row.m_input);
    sheet.push_back(entry);
  }
  return sheet;
}

std::vector<std::string> Written(const std::vector<kiv::ReportRow>& rows,
                                 const std::vector<kiv::Photo>& photos) {
  const std::map<std::string, const kiv::Photo*> byPath = ByRelativePath(photos);
  std::vector<std::string> written;
  for (const kiv::ReportRow& row : rows) {
    if (!row.m_output.empty()) written.push_back(byPath.at(row.m_input)->m_outputPath);
  }
  return written;
}

// After Ctrl-C: what was done and how to go on.
std::string StoppedLine(const kiv::BalanceOptions& options, const std::vector<kiv::ReportRow>& rows,
                        std::size_t photos) {
  std::map<std::string, std::size_t> count;
  for (const kiv::ReportRow& row : rows) ++count[row.m_status];
  // Skipped and failed photos are named only when there are any, so that
  // the counts add up to the run's photos.
  std::string line = "stopped: " + std::to_string(count["ok"]) + " balanced, ";
  for (const char* status : {"skipped", "failed"}) {
    if (count[status] > 0) line += std::to_string(count[status]) + " " + status + ", ";
  }
  line += std::to_string(count["cancelled"]) + " cancelled, " +
          std::to_string(photos - rows.size()) + " not started";
  if (!options.m_report.empty()) line += "; report " + options.m_report;
  if (!options.m_sheet.empty()) line += "; sheet " + options.m_sheet;
  return line + "; run the same command with --skip-existing to go on";
}

// Ctrl-C ends with 130; SIGTERM and SIGHUP end the process by that signal,
// as the shell and the scheduler that sent it expect.
int EndInterrupted() {
  const int number = kiv::FirstInterrupt();
  if (number == SIGINT) return kiv::kExitInterrupted;
  std::fflush(stdout);
  std::fflush(stderr);
  signal(number, SIG_DFL);
  raise(number);
  return 128 + number;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::BalanceOptions options;
  const int parsed = kiv::ParseOptions(argc, argv, &options);
  if (parsed != kiv::kOptionsUsable) return parsed;

  // A closed standard output (kivbalance ... | head) must not end the run
  // with its workers still going; the workers inherit it (WorkerPool.cpp).
  signal(SIGPIPE, SIG_IGN);
  if (!kiv::CatchInterrupts()) {
    std::fprintf(stderr, "kivbalance: cannot catch Ctrl-C: %s\n", std::strerror(errno));
    return kiv::kExitFailure;
  }
  std::string error;
  kiv::Worker worker;
  if (!FindWorker(&worker, &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    return kiv::kExitFailure;
  }

  std::vector<kiv::Photo> all;
  std::vector<std::string> problems, notes;
  if (!kiv::FindPhotos(options, &all, &problems, &notes, &error)) {
    return kiv::UsageError(error, nullptr);
  }
  for (const std::vector<std::string>* lines : {&notes, &problems}) {
    for (const std::string& line : *lines) std::fprintf(stderr, "kivbalance: %s\n", line.c_str());
  }
  std::vector<kiv::Photo> photos;
  for (const kiv::Photo& photo : all) {
    if (kiv::InShard(photo.m_relative, options.m_shardIndex, options.m_shardCount)) {
      photos.push_back(photo);
    }
  }

  // The run's own files have their folders before any photo starts, or it
  // does not start.
  const std::string sheet = options.m_sheet.empty() ? "" : kiv::AbsolutePath(options.m_sheet);
  if (!PrepareFolders(options, sheet, &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    return kiv::kExitFailure;
  }

  // The largest peak, not the peak of the largest header: a photo too large
  // to load costs its worker nearly nothing.
  std::uint64_t peak = kiv::WorkerPeakBytes(0);
  for (const kiv::Photo& photo : photos) {
    peak = std::max(peak, kiv::WorkerPeakBytes(kiv::PixelCount(photo.m_inputPath)));
  }
  worker.m_jobs = JobsFor(options, photos, peak);
  worker.m_environment = kiv::KeptMemoryEnvironment(peak, std::getenv("GLIBC_TUNABLES"));
  kiv::BalanceRun run(options, photos, worker);
  if (!sheet.empty()) run.MakeThumbnails(kiv::ThumbnailFolder(sheet));
  if (!options.m_offsetsFrom.empty()) {
    std::map<std::string, std::optional<kiv::Correction>> estimates;
    std::string method;
    if (!kiv::ReadReportEstimates(options.m_offsetsFrom, &estimates, &method, &error)) {
      std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
      return kiv::kExitFailure;
    }
    // The estimates are applied by the method that made them.
    if (options.m_methodGiven && !method.empty() && method != options.m_method) {
      std::fprintf(stderr, "kivbalance: the estimates of '%s' are by %s, not %s\n",
                   options.m_offsetsFrom.c_str(), method.c_str(), options.m_method.c_str());
      return kiv::kExitFailure;
    }
    if (options.m_strength && !method.empty() && !kiv::IsGainMethod(method)) {
      std::fprintf(stderr,
                   "kivbalance: the estimates of '%s' are offsets: --strength is for gains\n",
                   options.m_offsetsFrom.c_str());
      return kiv::kExitFailure;
    }
    run.UseEstimates(estimates, method);
  }

  bool ok = problems.empty();
  if (!run.Run(&error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  const std::vector<kiv::ReportRow> rows = run.Rows();
  if (!options.m_report.empty() && !kiv::WriteReport(options.m_report, rows, &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  if (!sheet.empty() &&
      !kiv::WriteContactSheet(sheet, SheetPhotos(rows, photos, kiv::ThumbnailFolder(sheet)),
                              options.m_sheetSize, &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  if (!kiv::RecordOutputs(Written(rows, photos), &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  std::fflush(stdout);
  if (run.Interrupted()) {
    std::fprintf(stderr, "%s\n", StoppedLine(options, rows, photos.size()).c_str());
    return EndInterrupted();
  }
  return ok && !run.AnyFailed() ? kiv::kExitOk : kiv::kExitFailure;
}
