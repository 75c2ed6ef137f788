// How the POSIX serial device raises and drops its modem lines (DTR, RTS): an ioctl, or a
// test's recorder in its place, since a pty has no modem lines to look at.
#pragma once

namespace deze {

// request: TIOCMBIS or TIOCMBIC; bits: TIOCM_DTR, TIOCM_RTS. Returns 0 or -1 with errno.
using ModemLineCall = int (*)(int fd, unsigned long request, int bits);
// nullptr puts the ioctl back.
void SetModemLineCallForTest(ModemLineCall call);

}  // namespace deze
