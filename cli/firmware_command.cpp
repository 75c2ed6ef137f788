// `fw check` and `fw flash`: the image is checked before anything is sent; the download
// itself is the window's worker, with the same rules (laser off first, every page
// confirmed, install only after the last one).
#include <condition_variable>
#include <mutex>

#include "commands.h"
#include "exit_codes.h"
#include "ops/firmware_download.h"
#include "ops/request_boxes.h"

namespace deze::cli {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int RunFwCheck(Context& c, const std::string& file) {
  FirmwareImage image;
  std::string why;
  const ImageVerdict v = ReadImageFile(file, &image, &why);
  if (c.opts.json) {
    Json j;
    j["command"] = "fw check";
    j["file"] = file;
    j["valid"] = v == ImageVerdict::Ok;
    if (v == ImageVerdict::Ok) {
      j["pages"] = image.pageCount;
      j["bytes"] = image.bytes.size();
    } else {
      j["reason"] = VerdictReason(v);
    }
    c.Emit(j);
  }
  if (v != ImageVerdict::Ok) return c.FailAbout(file, kExitBadFirmware, ImageProblem(v, why));
  if (!c.opts.json)
    c.Line(file + ": valid firmware image, " + std::to_string(image.pageCount) + " pages (" +
           std::to_string(image.bytes.size()) + " bytes)");
  return kExitOk;
}

int RunFwFlash(Context& c, const FlashOptions& o) {
  if (o.retries < 0) return c.Usage("--retries must be 0 or more");
  // Nothing goes to the unit before the file has passed.
  FirmwareImage image;
  std::string why;
  const ImageVerdict v = ReadImageFile(o.file, &image, &why);
  if (v != ImageVerdict::Ok) return c.FailAbout(o.file, kExitBadFirmware, ImageProblem(v, why));

  AskPolicy policy;
  policy.interactive = c.inIsTty && !o.yes;
  policy.assumeYes = o.yes;
  policy.retryBudget = o.retries;
  c.Prompter().SetPolicy(policy);
  if (!o.yes) {
    if (!c.inIsTty) return c.Usage("fw flash needs --yes when there is no terminal to confirm on");
    const std::string question = "Install " + o.file + " (" + std::to_string(image.pageCount) +
                                 " pages) on the unit at " + c.opts.port +
                                 "? Do not interrupt the unit during the upgrade.";
    if (!c.Prompter().Ask(question, false)) {
      if (c.stop.Requested()) return kExitInterrupted;
      c.Note("firmware download declined; nothing sent");
      return kExitUsage;
    }
  }

  UnitLink& link = c.Link();
  // The window switches the laser off before a download; so do we, and a download does
  // not start if the unit cannot be reached.
  const ExchangeResult off = link.Exchange(BuildLsof());
  if (off.failure) return c.Fail(*off.failure);
  if (c.stop.Requested()) {
    c.Note("interrupted before the download; nothing sent");
    return kExitInterrupted;
  }

  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;
  bool changed = false;
  bool finished = false;
  const auto onStop = c.stop.OnStop([&] {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  });
  const int pages = image.pageCount;
  const auto t0 = Clock::now();
  FirmwareDownload fw(link.Session());
  // No window dispatcher here: the download question goes to the prompter, which answers
  // it by its policy (the terminal, or --retries).
  CliPrompter& prompter = c.Prompter();
  const bool started = fw.Start(
      std::move(image), QuestionPolicy::Ask([&prompter] {
        return prompter.ShowBox({kBoxFwDownloadQuestion, "", BoxIcon::Exclamation,
                                 BoxButtons::YesNo}) == BoxResult::Yes;
      }),
      [&](const FirmwareDownload::Progress& p) {
        {
          std::lock_guard<std::mutex> lock(mu);
          confirmed = p.pagesConfirmed;
          changed = true;
        }
        cv.notify_all();
      },
      [&](const FirmwareDownload::Result&) {
        {
          std::lock_guard<std::mutex> lock(mu);
          finished = true;
        }
        cv.notify_all();
      });
  if (!started) return c.Fail({client::FailureKind::Link, "cannot start the download worker"});

  ProgressView view(c, "firmware");
  bool interrupted = false;
  int shown = 0;
  for (;;) {
    int done;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return changed || finished || c.stop.Requested(); });
      changed = false;
      done = confirmed;
    }
    if (done != shown) {
      shown = done;
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      const double rate = elapsed > 0 ? done / elapsed : 0.0;
      const double remaining = rate > 0 ? (pages - done) / rate : -1.0;
      if (c.opts.json) {
        Json j = c.Result("fw flash");
        j["event"] = "progress";
        j["page"] = done;
        j["pages"] = pages;
        j["pagesPerSecond"] = Round3(rate);
        if (remaining >= 0) j["remainingS"] = Round3(remaining);
        c.Emit(j);
      } else {
        char extra[32];
        std::snprintf(extra, sizeof extra, "%.1f pages/s", rate);
        view.Show(done, pages, static_cast<double>(done) / pages, remaining, extra);
      }
    }
    if (c.stop.Requested()) {
      // Ends the download without INFW; the worker finishes the exchange it is in.
      fw.RequestStop();
      interrupted = true;
      break;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (finished && !changed) break;
  }
  fw.Join();
  view.Finish();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  const FirmwareDownload::Result result = *fw.LastResult();
  if (result.outcome == FirmwareDownload::Outcome::Completed) {
    if (c.opts.json) {
      Json j = c.Result("fw flash");
      j["event"] = "done";
      j["pages"] = pages;
      j["elapsedS"] = Round3(elapsed);
      c.Emit(j);
    } else {
      char line[128];
      std::snprintf(line, sizeof line, "firmware installed: %d pages in %.1f s", pages, elapsed);
      c.Line(line);
    }
    return kExitOk;
  }
  if (interrupted || result.outcome == FirmwareDownload::Outcome::Stopped) {
    if (c.opts.json) {
      Json j = c.Result("fw flash");
      j["event"] = "interrupted";
      j["pagesConfirmed"] = result.pagesConfirmed;
      j["installSent"] = result.installSent;
      c.Emit(j);
    }
    c.Note("interrupted: download stopped after " + std::to_string(result.pagesConfirmed) +
           " of " + std::to_string(pages) + " pages; " +
           (result.installSent ? "the install request had already gone out" : "install not sent"));
    return kExitInterrupted;
  }
  return c.Fail(link.DownloadFailure(result));
}

}  // namespace deze::cli
