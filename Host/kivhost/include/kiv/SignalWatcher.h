// kivhost's answer to SIGINT, SIGTERM and SIGHUP. Every thread but one
// blocks them; that one, the watcher, acts on them, so that a busy thread
// (a long write, say) neither delays nor merges them.
//
// SIGINT while a command runs raises the cancellation request (one the
// command ends before seeing interrupts the script instead), and a second
// one within that command ends the process; while plain Lua code runs it
// interrupts the script with "interrupted!" (a hook, as the stand-alone
// interpreter sets), and a second one before the hook ran ends the process.
// SIGTERM, SIGHUP and a SIGINT during file work end the process at once.
// Ending removes the cancellation sets this process created and dies by the
// signal, so the parent sees 128+N.
#ifndef KIV_KIVHOST_SIGNALWATCHER_H
#define KIV_KIVHOST_SIGNALWATCHER_H

#include <signal.h>

#include <lua.hpp>

namespace kiv {

// The signals the watcher handles.
sigset_t EndingSignals();

// Blocks them in the calling thread, and so in every thread it starts
// later. Call first thing in main.
void BlockEndingSignals();

// Starts the watcher. Call once, after BlockEndingSignals.
bool WatchInterrupts();

// Restores the default actions and ends the watcher thread.
void StopWatchingInterrupts();

// The state whose script a SIGINT interrupts, set from the thread that runs
// it; null before the state is closed.
void SetInterruptibleState(lua_State* L);

// Tell the watcher that a command of the plug-in starts or ends (they may
// nest). Called around every command call, never skipped.
void NoteCommandStart();
void NoteCommandEnd();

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
