// dezectl: the DEZE-77 unit from the command line.
#include "client/signal_watcher.h"
#include "dezectl.h"

int main(int argc, char** argv) {
  // Before any thread exists: Ctrl-C becomes a clean stop, and a closed output pipe an
  // error on write rather than the end of the process with the port left configured.
  deze::client::StopToken stop;
  deze::client::SignalWatcher watcher(stop);
  return deze::cli::RunDezectl(argc, argv, stop);
}
