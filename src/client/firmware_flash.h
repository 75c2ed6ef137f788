// Installing firmware from a front-end without a window: the laser goes off first (as the
// window does), the download worker sends the pages, and the caller's thread gets the
// progress, answers the retry question through its hook and can end the download at any
// time (a stop request, or its own hook). One outcome at the end, in the client's terms.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "client/unit_link.h"
#include "ops/firmware_download.h"

namespace deze::client {

struct FlashProgress {
  int pagesConfirmed = 0;
  int pageCount = 0;
  double elapsedS = 0.0;
  double pagesPerSecond = 0.0;
  double remainingS = -1.0;  // -1 while no page is confirmed
};

struct FlashHooks {
  // On the calling thread, after each change in the confirmed pages.
  std::function<void(const FlashProgress&)> progress;
  // The unit reported an error or did not confirm an exchange: send it again? On the
  // download worker. Empty: yes `retries` times, then no.
  std::function<bool()> askRetry;
  int retries = 3;
  // On the calling thread at least every `tick` while the download runs; false ends it
  // as a stop request does (a front-end's own interrupt check).
  std::function<bool()> keepGoing;
  std::chrono::milliseconds tick{100};
};

struct FlashOutcome {
  enum class End {
    Completed,    // every page and the installation confirmed
    NotStarted,   // stopped after the laser went off, before any page went out
    Interrupted,  // stopped during the download: install not sent, or see installSent
    Failed,       // failure says why
  };
  End end = End::Failed;
  int pagesConfirmed = 0;
  int pageCount = 0;
  bool installSent = false;
  double elapsedS = 0.0;
  std::optional<Failure> failure;
};

// How far a download that was stopped got: "download stopped after 3 of 40 pages; install
// not sent".
std::string FlashStopText(const FlashOutcome& o);

// Sends LSOF, then downloads the image, the calling thread waiting until the download
// ends. Exceptions from the hooks stop the worker, wait for it and go on. A stop request
// of the link's token ends the download after the exchange in progress, without INFW.
FlashOutcome FlashFirmware(UnitLink& link, FirmwareImage image, const FlashHooks& hooks);

}  // namespace deze::client
