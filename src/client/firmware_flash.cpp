/*
 * Sends a firmware image to the unit while the calling thread waits and reports progress. The
 * laser is switched off first, then a FirmwareDownload worker sends the pages and posts its page
 * count and end into a Shared block. The caller's loop reads that block, runs the hooks on its own
 * thread and may ask for a stop. The worker is joined before its result is turned into a
 * FlashOutcome.
 */
#include "client/firmware_flash.h"

#include <condition_variable>
#include <mutex>

namespace deze::client {

namespace {

using Clock = std::chrono::steady_clock;

// What the worker hands over to the calling thread.
struct Shared {
  // Guards `confirmed` and `finished`, which the worker's callbacks write and the calling thread
  // reads.
  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;
  bool finished = false;
};

}  // namespace

FlashOutcome FlashFirmware(UnitLink& link, FirmwareImage image, const FlashHooks& hooks) {
  FlashOutcome out;
  out.pageCount = image.pageCount;
  const ExchangeResult off = link.Exchange(BuildLsof());
  if (off.failure) {
    out.failure = off.failure;
    return out;
  }
  // A stop asked for by now ends the run before any page is sent, though the laser is already off.
  if (link.StopRequested() || (hooks.keepGoing && !hooks.keepGoing())) {
    out.end = FlashOutcome::End::NotStarted;
    return out;
  }

  Shared shared;
  // Taken before `image` is moved into Start below.
  const int pages = image.pageCount;
  const QuestionPolicy policy = hooks.askRetry ? QuestionPolicy::Ask(hooks.askRetry)
                                               : QuestionPolicy::AnswerYes(hooks.retries);
  FirmwareDownload fw(link.Session());
  const auto t0 = Clock::now();
  // Both callbacks refer to `shared` on this stack frame, so no path may leave the function with
  // the worker running.
  const bool started = fw.Start(
      std::move(image), policy,
      [&shared](const FirmwareDownload::Progress& p) {
        {
          std::lock_guard<std::mutex> lock(shared.mu);
          shared.confirmed = p.pagesConfirmed;
        }
        shared.cv.notify_all();
      },
      [&shared](const FirmwareDownload::Result&) {
        {
          std::lock_guard<std::mutex> lock(shared.mu);
          shared.finished = true;
        }
        shared.cv.notify_all();
      });
  if (!started) {
    out.failure = Failure{FailureKind::Link, "cannot start the download worker"};
    return out;
  }
  // A stop request wakes the wait below at once.
  const StopToken::Subscription onStop = link.Token().OnStop([&shared] {
    { std::lock_guard<std::mutex> lock(shared.mu); }
    shared.cv.notify_all();
  });

  bool stopped = false;
  int shown = 0;
  try {
    for (bool done = false; !done;) {
      int now;
      {
        std::unique_lock<std::mutex> lock(shared.mu);
        shared.cv.wait_for(lock, hooks.tick,
                           [&] { return shared.confirmed != shown || shared.finished; });
        now = shared.confirmed;
        // The end counts once the last page number has been shown. With 9 shown, 10 confirmed and
        // the worker finished, this pass reports 10 and the next one ends the loop.
        done = shared.finished && now == shown;
      }
      if (now != shown) {
        shown = now;
        if (hooks.progress) {
          FlashProgress p;
          p.pagesConfirmed = now;
          p.pageCount = pages;
          p.elapsedS = std::chrono::duration<double>(Clock::now() - t0).count();
          p.pagesPerSecond = p.elapsedS > 0 ? now / p.elapsedS : 0.0;
          // With 10 of 40 pages after 5 s the rate is 2 pages/s and 15 s remain. At rate 0 the
          // field keeps its default.
          if (p.pagesPerSecond > 0) p.remainingS = (pages - now) / p.pagesPerSecond;
          hooks.progress(p);
        }
      }
      if (!done && (link.StopRequested() || (hooks.keepGoing && !hooks.keepGoing()))) {
        // Ends the download without INFW; the worker finishes the exchange it is in.
        fw.RequestStop();
        stopped = true;
        break;
      }
    }
  } catch (...) {
    // A hook may throw; the worker is stopped and joined before `shared` is unwound.
    fw.RequestStop();
    fw.Join();
    throw;
  }
  fw.Join();
  out.elapsedS = std::chrono::duration<double>(Clock::now() - t0).count();
  const FirmwareDownload::Result result = *fw.LastResult();
  out.pagesConfirmed = result.pagesConfirmed;
  out.installSent = result.installSent;
  // Tested before `stopped`, since a stop can be asked for when the download has already
  // completed.
  if (result.outcome == FirmwareDownload::Outcome::Completed) {
    out.end = FlashOutcome::End::Completed;
  } else if (stopped || result.outcome == FirmwareDownload::Outcome::Stopped) {
    out.end = FlashOutcome::End::Interrupted;
  } else {
    out.end = FlashOutcome::End::Failed;
    out.failure = link.DownloadFailure(result);
  }
  return out;
}

std::string FlashStopText(const FlashOutcome& o) {
  return "download stopped after " + std::to_string(o.pagesConfirmed) + " of " +
         std::to_string(o.pageCount) + " pages; " +
         (o.installSent ? "the install request had already gone out" : "install not sent");
}

}  // namespace deze::client
