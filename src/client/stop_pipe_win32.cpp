// Nothing polls descriptors on Windows: there is no stop pipe.
#include "client/stop_pipe.h"

namespace deze::client::detail {

void OpenStopPipe(int fds[2]) { fds[0] = fds[1] = -1; }
void RaiseStopPipe(int) {}
void CloseStopPipe(int*) {}

}  // namespace deze::client::detail
