// deze-scpi's program logic, callable in-process: options, the port, the listening
// socket, serving until the stop token is raised.
#pragma once

#include <cstdio>

#include "client/stop_token.h"

namespace deze::scpi {

// Exit codes: 0 after a clean stop, 2 for a usage error, 1 when the server cannot listen.
int RunDezeScpi(int argc, char** argv, client::StopToken& stop, FILE* out = stdout,
                FILE* err = stderr);

}  // namespace deze::scpi
