// What the programs' command lines share: GNU-style usage errors, the
// option getopt_long stopped at, the version lines.
#ifndef KIV_COMMANDLINE_COMMANDLINE_H
#define KIV_COMMANDLINE_COMMANDLINE_H

#include <string>

namespace kiv {

// Writes "<program>: <message> '<value>'" (without the value when it is
// null), then `usage` when it is not null, then "Try '<program> --help' for
// more information." to standard error; kExitUsage.
int UsageError(const char* program, const std::string& message, const char* value,
               const char* usage);

// The option getopt_long stopped at, as the user wrote it: a short one by
// its letter (it may be bundled with others), a long one without any
// "=value" (so "--quiet=3" is named "--quiet", not by its letter).
// `before` is optind as it was before that call of getopt_long.
std::string OptionAtFault(char** argv, int before);

// The option whose value getopt_long has just returned in optarg, as the
// user wrote it: a long one without any "=value", a short one (`letter`,
// getopt_long's result) by its letter.
std::string OptionWithValue(char** argv, int letter);

// Writes "<program> <version>" and the Lua the programs are built with to
// standard output; kExitOk.
int PrintVersion(const char* program);

}  // namespace kiv

#endif
