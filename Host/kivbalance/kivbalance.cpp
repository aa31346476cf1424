// kivbalance: balances the colours of many photos, each in its own kivhost
// process running the balance script, on every core and, sharded, on many
// machines.
//
//   kivbalance [OPTION ...] INPUT ...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kiv/BalancePlan.h>
#include <kiv/BalanceRun.h>
#include <kiv/ContactSheet.h>
#include <kiv/ExitCodes.h>
#include <kiv/ImageSize.h>
#include <kiv/Interrupts.h>
#include <kiv/JobCount.h>
#include <kiv/KeptMemory.h>
#include <kiv/Messages.h>
#include <kiv/Options.h>
#include <kiv/Photos.h>
#include <kiv/ProgramFolder.h>
#include <kiv/RunFiles.h>
#include <kiv/RunLines.h>
#include <kiv/ShardHash.h>
#include <kiv/WorkerPool.h>

namespace {

struct Worker {
  std::string m_host;    // the kivhost to run
  std::string m_script;  // the worker script
};

// kivhost beside this program; the worker script where an installation
// puts it, else the build's copy beside the program.
bool FindWorker(Worker* worker, std::string* error) {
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

// The number of workers: the user's choice, or with 0 one derived from the processors, the
// available memory and `peak`, the bytes a worker may need. It is cut to the number of photos but
// stays at least 1: 8 jobs for 3 photos give 3, for no photos 1.
unsigned int JobsFor(const kiv::BalanceOptions& options, const std::vector<kiv::Photo>& photos,
                     std::uint64_t peak) {
  unsigned int jobs = options.m_jobs;
  if (jobs == 0) jobs = kiv::DefaultJobs(kiv::AvailableCpus(), kiv::AvailableMemory(), peak);
  if (jobs > photos.size())
    jobs = static_cast<unsigned int>(std::max<std::size_t>(photos.size(), 1));
  return jobs;
}

void Say(const std::string& message) { std::fprintf(stderr, "kivbalance: %s\n", message.c_str()); }

// The photos of this run's shard; the inputs that cannot be read (allRead
// false) and which folder of the run's own is left out are said on
// standard error. False with the exit status when the run has nothing to
// do: the inputs are not usable, or hold no photo at all.
bool ShardPhotos(const kiv::BalanceOptions& options, std::vector<kiv::Photo>* photos, bool* allRead,
                 int* status) {
  std::vector<kiv::Photo> all;
  std::vector<std::string> problems, notes;
  std::string usage;
  if (!kiv::FindPhotos(options, &all, &problems, &notes, &usage)) {
    *status = kiv::UsageError(usage, nullptr);
    return false;
  }
  for (const std::vector<std::string>* lines : {&notes, &problems}) {
    for (const std::string& line : *lines) Say(line);
  }
  if (all.empty()) {
    Say(kiv::NoPhotosLine(options));
    *status = kiv::kExitFailure;
    return false;
  }
  for (const kiv::Photo& photo : all) {
    if (kiv::InShard(photo.m_relative, options.m_shardIndex, options.m_shardCount)) {
      photos->push_back(photo);
    }
  }
  *allRead = problems.empty();
  return true;
}

// The workers' pool: as many as the photos' estimated peak memory lets
// run at once, each told how much memory to keep.
kiv::WorkerPool MakePool(const kiv::BalanceOptions& options, const Worker& worker,
                         const std::vector<kiv::Photo>& photos) {
  // The largest peak, not the peak of the largest header: a photo too large
  // to load costs its worker nearly nothing.
  std::uint64_t peak = kiv::WorkerPeakBytes(0);
  for (const kiv::Photo& photo : photos) {
    peak = std::max(peak, kiv::WorkerPeakBytes(kiv::PixelCount(photo.m_inputPath)));
  }
  return kiv::WorkerPool(worker.m_host, worker.m_script, JobsFor(options, photos, peak),
                         kiv::KeptMemoryEnvironment(peak, std::getenv("GLIBC_TUNABLES")));
}

// Ctrl-C ends with 130; SIGTERM and SIGHUP end the process by that signal,
// as the shell and the scheduler that sent it expect.
int EndInterrupted() {
  const int number = kiv::FirstInterrupt();
  if (number == SIGINT) return kiv::kExitInterrupted;
  // Death by a signal skips the flushing that a normal exit does, so buffered lines would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The handler of CatchInterrupts must go first, or raise would run it instead of ending the
  // process. The return below counts when the signal does not end it, as when it is blocked:
  // SIGTERM, 15, gives 143.
  signal(number, SIG_DFL);
  raise(number);
  return 128 + number;
}

// The run over the photos found, once the options are usable.
int Balance(const kiv::BalanceOptions& options, const Worker& worker) {
  std::vector<kiv::Photo> photos;
  bool ok = true;
  int status = kiv::kExitOk;
  if (!ShardPhotos(options, &photos, &ok, &status)) return status;
  std::string error;
  // The run's own files have their folders before any photo starts, or it
  // does not start.
  const std::string sheet = options.m_sheet.empty() ? "" : kiv::AbsolutePath(options.m_sheet);
  if (!kiv::MakeRunFolders(options, sheet, &error)) {
    Say(error);
    return kiv::kExitFailure;
  }

  kiv::WorkerPool pool = MakePool(options, worker, photos);
  kiv::BalanceRun run(options, photos, &pool);
  if (!sheet.empty()) run.MakeThumbnails(kiv::ThumbnailFolder(sheet));
  kiv::RunFiles files(options, sheet);
  bool misused = false;
  const bool estimated = options.m_offsetsFrom.empty() || run.ReadEstimates(&error, &misused);
  if (misused) return kiv::UsageError(error, nullptr);
  if (!estimated || (!options.m_decisions.empty() && !run.ReadDecisions(&error)) ||
      !files.Begin(&error)) {
    Say(error);
    return kiv::kExitFailure;
  }
  run.OnDecided([&files](const kiv::ReportRow& row) { files.Note(row); });
  const bool ran = run.Run(&error);
  if (!ran) Say(error);
  ok = ok && ran;
  const std::vector<kiv::ReportRow> rows = run.Rows();
  std::vector<std::string> errors;
  files.Write(rows, &errors);
  for (const std::string& message : errors) Say(message);
  ok = ok && errors.empty();
  std::fflush(stdout);
  if (run.Interrupted()) {
    std::fprintf(stderr, "%s\n", kiv::StoppedLine(options, rows, photos.size()).c_str());
    return EndInterrupted();
  }
  if (ran) std::fprintf(stderr, "%s\n", kiv::SummaryLine(options, rows).c_str());
  return ok && !run.AnyFailed() ? kiv::kExitOk : kiv::kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::BalanceOptions options;
  const int parsed = kiv::ParseOptions(argc, argv, &options);
  if (parsed != kiv::kOptionsUsable) return parsed;

  // A closed standard output (kivbalance ... | head) must not end the run
  // with its workers still going: a failed write says so and the run stops
  // as for SIGTERM, then ends by SIGPIPE (Progress.cpp). The workers
  // inherit it (WorkerPool.cpp).
  signal(SIGPIPE, SIG_IGN);
  if (!kiv::CatchInterrupts()) {
    std::fprintf(stderr, "kivbalance: cannot catch Ctrl-C: %s\n", std::strerror(errno));
    return kiv::kExitFailure;
  }
  std::string error;
  Worker worker;
  if (!FindWorker(&worker, &error)) {
    Say(error);
    return kiv::kExitFailure;
  }
  return Balance(options, worker);
}
