// dezectl: the DEZE-77 unit from the command line.
#include "dezectl.h"
#include "os.h"

int main(int argc, char** argv) {
  // Before any thread exists: Ctrl-C becomes a clean stop, and a closed output pipe an
  // error on write rather than the end of the process with the port left configured.
  deze::cli::StopToken stop;
  deze::cli::SignalWatcher watcher(stop);
  return deze::cli::RunDezectl(argc, argv, stop);
}
