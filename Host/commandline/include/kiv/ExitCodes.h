// The exit statuses both programs end with, each meaning one thing.
#ifndef KIV_COMMANDLINE_EXITCODES_H
#define KIV_COMMANDLINE_EXITCODES_H

namespace kiv {

const int kExitOk = 0;
// The work failed (a script error, a photo not balanced).
const int kExitFailure = 1;
// The command line was wrong; nothing was done.
const int kExitUsage = 2;
// Ended by Ctrl-C (128 + SIGINT), as a shell reports it.
const int kExitInterrupted = 130;

// What the programs' option parsers return when the program is to go on;
// any other value is the status to exit with.
const int kOptionsUsable = -1;

}  // namespace kiv

#endif
