// dezectl's command line: options and commands parsed, checked, and run.
#pragma once

#include <cstdio>

#include "client/stop_token.h"

namespace deze::cli {

// The shared client library's names (UnitLink, Failure, StopToken, ...).
using namespace ::deze::client;

// Returns the exit status (exit_codes.h). `stop` is raised by Ctrl-C.
int RunDezectl(int argc, const char* const* argv, StopToken& stop, FILE* out = stdout,
               FILE* err = stderr, int inFd = 0);

}  // namespace deze::cli
