// `fw check` and `fw flash`: the image is checked before anything is sent; the download
// itself is the window's worker, with the same rules (laser off first, every page
// confirmed, install only after the last one).
#include <condition_variable>
#include <mutex>

#include "commands.h"
#include "exit_codes.h"
#include "ops/firmware_download.h"

namespace deze::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait for the worker looks whether it has ended on its own.
constexpr auto kWorkerLook = std::chrono::milliseconds(100);

std::string ImageProblem(ImageVerdict v, const std::string& osReason) {
  if (v == ImageVerdict::CannotOpen && !osReason.empty()) return "cannot read the firmware file: " + osReason;
  return "invalid firmware image: " + VerdictReason(v);
}

// Why the unit did not confirm the download, from the last page or install answer.
Failure UnconfirmedFailure(UnitLink& link, uint64_t from, int pagesDone) {
  std::optional<Bytes> last;
  for (;;) {
    auto f = link.Frames().WaitFor(&from, "", Clock::now(), false);
    if (!f) break;
    const std::string code = CodeOf(f->data(), f->size());
    if (code == "DLFW" || code == "INFW") last = std::move(f);
  }
  const std::string tail = "; download ended without install";
  if (!last) return {kExitFraming, "the unit's answers to page " + std::to_string(pagesDone) + " were cut short" + tail};
  const DecodedAnswer a = DecodeAnswer(*last);
  if (auto f = UnitLink::AnswerFailure(a)) return {f->exitCode, f->reason + tail};
  if (a.kind == AnswerKind::FwPage && a.pageIndex != pagesDone)
    return {kExitFraming, "the unit confirmed page " + std::to_string(a.pageIndex) + " for page " +
                              std::to_string(pagesDone) + tail};
  return {kExitFraming, "the unit did not confirm page " + std::to_string(pagesDone) + tail};
}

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
  FirmwareDownload fw(link.Session());
  fw.m_workerAsksOnError = true;  // no window dispatcher: the worker asks through the prompter
  fw.m_onProgress = [&](int done, int) {
    {
      std::lock_guard<std::mutex> lock(mu);
      confirmed = done;
      changed = true;
    }
    cv.notify_all();
  };
  const auto onStop = c.stop.OnStop([&] {
    { std::lock_guard<std::mutex> lock(mu); }
    cv.notify_all();
  });
  if (fw.LoadImageFrom(o.file, &why) != ImageVerdict::Ok)  // changed since the check
    return c.FailAbout(o.file, kExitBadFirmware, "the firmware file changed while loading");

  const int pages = fw.m_fwPageCount.load();
  const uint64_t answersFrom = link.Frames().End();
  const auto t0 = Clock::now();
  fw.m_fwDownloadActive = 1;
  if (!fw.StartFirmwareDownload()) return c.Fail({kExitLink, "cannot start the download worker"});

  ProgressView view(c, "firmware");
  bool interrupted = false;
  int shown = 0;
  for (;;) {
    int done;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, kWorkerLook, [&] { return changed || c.stop.Requested(); });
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
    if (!fw.Running()) break;
  }
  fw.Join();
  view.Finish();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();

  const FirmwareDownload::Result result = fw.LastResult();
  if (result == FirmwareDownload::Result::Completed) {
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
  if (interrupted) {
    const bool installSent = link.SentCount("INFW") > 0;
    if (c.opts.json) {
      Json j = c.Result("fw flash");
      j["event"] = "interrupted";
      j["pagesConfirmed"] = shown;
      j["installSent"] = installSent;
      c.Emit(j);
    }
    c.Note("interrupted: download stopped after " + std::to_string(shown) + " of " +
           std::to_string(pages) + " pages; " +
           (installSent ? "the install request had already gone out" : "install not sent"));
    return kExitInterrupted;
  }
  if (result == FirmwareDownload::Result::LinkFailed) {
    if (link.Lost()) return c.Fail(link.LostFailure());
    const std::optional<BoxRequest> box = c.Prompter().LastBox();
    const std::string what = shown < pages ? "page " + std::to_string(shown) : "the install request";
    if (box && box->text == kBoxTimeout)
      return c.Fail({kExitNoAnswer, "no answer to " + what + " in time; download ended without install"});
    return c.Fail({kExitLink, "cannot send " + what + (box && !box->detail.empty() ? ": " + box->detail : "") +
                                  "; download ended without install"});
  }
  return c.Fail(UnconfirmedFailure(link, answersFrom, shown));
}

}  // namespace deze::cli
