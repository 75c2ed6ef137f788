// What dezectl's exit status tells a script.
#pragma once

namespace deze::cli {

enum ExitCode : int {
  kExitOk = 0,
  kExitUnitError = 1,    // the unit answered with an error status
  kExitUsage = 2,        // bad command line or value refused before sending
  kExitLink = 3,         // port missing, in use, not permitted, or vanished
  kExitNoAnswer = 4,     // no answer (or sweep report) in time
  kExitFraming = 5,      // bad checksum, or an answer cut short
  kExitBadFirmware = 6,  // firmware image refused
  kExitInterrupted = 130,  // Ctrl-C: stopped cleanly (128 + SIGINT)
};

// For --help and the README.
constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  1    the unit answered with an error status\n"
    "  2    usage error (bad option or value; nothing was sent)\n"
    "  3    link error: port missing, in use, not permitted, or vanished\n"
    "  4    no answer in time\n"
    "  5    checksum or framing error (bad checksum, answer cut short)\n"
    "  6    bad firmware file\n"
    "  130  interrupted by Ctrl-C (sweep stopped / download ended without install)\n";

}  // namespace deze::cli
