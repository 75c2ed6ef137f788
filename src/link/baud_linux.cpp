/*
 * Sets a numeric line speed through termios2, leaving the device's other settings as read.
 */
#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

#include "link/baud.h"

namespace deze {

int SetBaudRate(int fd, int baud) {
  if (baud <= 0) return EINVAL;
  struct termios2 t {};
  if (ioctl(fd, TCGETS2, &t) != 0) return errno;
  t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
  // The input rate has its own selector bits, shifted by IBSHIFT.
  t.c_cflag &= ~(CBAUD << IBSHIFT);
  t.c_cflag |= BOTHER << IBSHIFT;
  t.c_ispeed = static_cast<speed_t>(baud);
  t.c_ospeed = static_cast<speed_t>(baud);
  if (ioctl(fd, TCSETS2, &t) != 0) return errno;
  return 0;
}

}  // namespace deze
