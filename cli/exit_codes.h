// What dezectl's exit status tells a script.
#pragma once

#include "client/unit_link.h"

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

// A failure's exit code.
constexpr int ExitCodeFor(client::FailureKind k) {
  switch (k) {
    case client::FailureKind::None: return kExitOk;
    case client::FailureKind::UnitError: return kExitUnitError;
    case client::FailureKind::Usage: return kExitUsage;
    case client::FailureKind::Link: return kExitLink;
    case client::FailureKind::NoAnswer: return kExitNoAnswer;
    case client::FailureKind::Framing: return kExitFraming;
    case client::FailureKind::BadFirmware: return kExitBadFirmware;
    case client::FailureKind::Interrupted: return kExitInterrupted;
  }
  return kExitLink;
}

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
