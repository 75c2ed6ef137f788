// deze-scpi: the DEZE-77 unit as a SCPI instrument on a TCP socket.
#include "client/signal_watcher.h"
#include "deze_scpi.h"

int main(int argc, char** argv) {
  // Before any thread exists: SIGINT and SIGTERM become a stop request taken by one
  // thread, and a peer that closes mid-write is an error on write, not a signal.
  deze::client::StopToken stop;
  deze::client::SignalWatcher watcher(stop);
  return deze::scpi::RunDezeScpi(argc, argv, stop);
}
