// kivhost's answer to Ctrl-C: a thread that waits for SIGINT, so that the
// signal handler itself does nothing but wake it.
#ifndef KIV_KIVHOST_SIGNALWATCHER_H
#define KIV_KIVHOST_SIGNALWATCHER_H

namespace kiv {

// From now on the first SIGINT raises the cancellation semaphore and the
// second ends the process. Call once, early.
bool WatchInterrupts();

// Restores the default SIGINT action and ends the watcher thread.
void StopWatchingInterrupts();

// While one is alive a file is being read or written: a SIGINT then ends the
// process at once (exit 130), as during a command's second SIGINT.
class FileWorkScope {
 public:
  FileWorkScope();
  ~FileWorkScope();
  FileWorkScope(const FileWorkScope&) = delete;
  FileWorkScope& operator=(const FileWorkScope&) = delete;
};

}  // namespace kiv

#endif
