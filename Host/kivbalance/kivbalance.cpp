// kivbalance: balances the colours of many photos, each in its own kivhost
// process running the balance script, on every core and, sharded, on many
// machines.
//
//   kivbalance [OPTION ...] INPUT ...
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BalanceRun.h"
#include "Interrupts.h"
#include <kiv/ImageSize.h>
#include <kiv/JobCount.h>
#include <kiv/Options.h>
#include <kiv/Photos.h>
#include <kiv/Report.h>
#include <kiv/ShardHash.h>

namespace {

const int kExitOk = 0;
const int kExitFailure = 1;
const int kExitInterrupted = 130;

std::string ExecutableDirectory() {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return ".";
  self[length] = '\0';
  std::string directory(self);
  return directory.substr(0, directory.rfind('/'));
}

// kivhost beside this program; the script where an installation puts it,
// else the build's copy beside the program.
bool FindWorker(kiv::Worker* worker, std::string* error) {
  const std::string directory = ExecutableDirectory();
  worker->m_host = directory + "/" KIV_HOST_NAME;
  if (access(worker->m_host.c_str(), X_OK) != 0) {
    *error = "cannot run '" + worker->m_host + "': " + std::strerror(errno);
    return false;
  }
  const std::string installed = directory + "/" KIV_EXAMPLES_DIR_FROM_BINDIR "/autobalance.lua";
  const std::string built = directory + "/examples/autobalance.lua";
  for (const std::string& script : {installed, built}) {
    if (access(script.c_str(), R_OK) == 0) {
      worker->m_script = script;
      return true;
    }
  }
  *error = "cannot find the balance script: tried '" + installed + "' and '" + built + "'";
  return false;
}

unsigned int JobsFor(const kiv::BalanceOptions& options, const std::vector<kiv::Photo>& photos) {
  unsigned int jobs = options.m_jobs;
  if (jobs == 0) {
    std::uint64_t largest = 0;
    for (const kiv::Photo& photo : photos) {
      largest = std::max(largest, kiv::PixelCount(photo.m_inputPath));
    }
    jobs = kiv::DefaultJobs(kiv::AvailableCpus(), kiv::AvailableMemory(),
                            kiv::WorkerPeakBytes(largest));
  }
  if (jobs > photos.size())
    jobs = static_cast<unsigned int>(std::max<std::size_t>(photos.size(), 1));
  return jobs;
}

// Ctrl-C ends with 130; SIGTERM and SIGHUP end the process by that signal,
// as the shell and the scheduler that sent it expect.
int EndInterrupted() {
  const int number = kiv::FirstInterrupt();
  if (number == SIGINT) return kExitInterrupted;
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
  if (parsed >= 0) return parsed;

  // A closed standard output (kivbalance ... | head) must not end the run
  // with its workers still going; the workers get the default back.
  signal(SIGPIPE, SIG_IGN);
  if (!kiv::CatchInterrupts()) {
    std::fprintf(stderr, "kivbalance: cannot catch Ctrl-C: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  std::string error;
  kiv::Worker worker;
  if (!FindWorker(&worker, &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    return kExitFailure;
  }

  std::vector<kiv::Photo> all;
  std::vector<std::string> problems;
  if (!kiv::FindPhotos(options, &all, &problems, &error)) return kiv::UsageError(error, nullptr);
  for (const std::string& problem : problems) {
    std::fprintf(stderr, "kivbalance: %s\n", problem.c_str());
  }
  std::vector<kiv::Photo> photos;
  for (const kiv::Photo& photo : all) {
    if (kiv::InShard(photo.m_relative, options.m_shardIndex, options.m_shardCount)) {
      photos.push_back(photo);
    }
  }

  worker.m_jobs = JobsFor(options, photos);
  kiv::BalanceRun run(options, photos, worker);
  if (!options.m_offsetsFrom.empty()) {
    std::map<std::string, std::optional<kiv::Offsets>> estimates;
    if (!kiv::ReadReportEstimates(options.m_offsetsFrom, &estimates, &error)) {
      std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
      return kExitFailure;
    }
    run.UseEstimates(estimates);
  }

  bool ok = problems.empty();
  if (!run.Run(&error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  if (!options.m_report.empty() && !kiv::WriteReport(options.m_report, run.Rows(), &error)) {
    std::fprintf(stderr, "kivbalance: %s\n", error.c_str());
    ok = false;
  }
  std::fflush(stdout);
  if (run.Interrupted()) return EndInterrupted();
  return ok && !run.AnyFailed() ? kExitOk : kExitFailure;
}
