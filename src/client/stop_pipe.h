// The stop token's wake-up pipe, one file per OS: a pipe whose read end becomes readable
// at a stop, for poll() beside other descriptors. Both ends -1 where there is none.
#pragma once

namespace deze::client::detail {

void OpenStopPipe(int fds[2]);
void RaiseStopPipe(int writeFd);
void CloseStopPipe(int fds[2]);

}  // namespace deze::client::detail
