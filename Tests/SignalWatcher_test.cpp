// kivhost's signal watcher in a process of its own (a death test): a SIGINT
// during file work ends the process at once, whatever else holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <kiv/SignalWatcher.h>

namespace {

// Waits to be ended, for at most ten seconds (then it was not).
[[noreturn]] void AwaitTheEnd() {
  for (int i = 0; i < 200; ++i) usleep(50000);
  _exit(0);
}

// The test process has threads of its own (the logging library's pool): a
// child forked from it could inherit a lock one of them held and hang before
// the watcher acts. Each death test starts the binary afresh instead.
class SignalWatcherDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalWatcherDeathTest, InterruptDuringFileWorkEndsAtOnce) {
  EXPECT_EXIT(
      {
        kiv::BlockEndingSignals();
        if (!kiv::WatchInterrupts()) _exit(2);
        // Within a command, where a first SIGINT outside file work only
        // asks the command to stop.
        kiv::NoteCommandStart();
        kiv::FileWorkScope fileWork;
        kill(getpid(), SIGINT);
        AwaitTheEnd();
      },
      testing::KilledBySignal(SIGINT), "");
}

// Outside file work, commands and scripts, a SIGINT ends the process too:
// there is nothing to interrupt.
TEST_F(SignalWatcherDeathTest, TerminationEndsBySignal) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          kiv::BlockEndingSignals();
          if (!kiv::WatchInterrupts()) _exit(2);
          kill(getpid(), signal);
          AwaitTheEnd();
        },
        testing::KilledBySignal(signal), "");
  }
}

}  // namespace
