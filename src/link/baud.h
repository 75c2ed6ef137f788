// Setting any baud rate on a POSIX serial device, kept apart because the Linux
// termios2 header clashes with <termios.h>.
#pragma once

namespace deze {

// 0 on success, an errno value otherwise.
int SetBaudRate(int fd, int baud);

}  // namespace deze
