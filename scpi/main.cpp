// deze-scpi: the DEZE-77 unit as a SCPI instrument on a TCP socket.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "deze_scpi.h"

int main(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM are blocked everywhere and taken by one
  // thread, which raises the stop token; a peer that closes mid-write is not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  deze::client::StopToken stop;
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&set, &sig);
    stop.Request();
  });
  const int code = deze::scpi::RunDezeScpi(argc, argv, stop);
  if (!stop.Requested()) pthread_kill(watcher.native_handle(), SIGTERM);  // ends its wait
  watcher.join();
  return code;
}
