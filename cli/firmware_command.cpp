// `fw check` and `fw flash`: the image is checked before anything is sent; the download
// itself is the shared flash runner on the window's worker, with the same rules (laser off
// first, every page confirmed, install only after the last one).
#include "client/firmware_flash.h"
#include "commands.h"
#include "exit_codes.h"

namespace deze::cli {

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

  // The laser goes off first, as the window does before a download; a download does not
  // start if the unit cannot be reached. No window dispatcher here: the retry question goes
  // to the prompter, which answers it by its policy (the terminal, or --retries).
  CliPrompter& prompter = c.Prompter();
  FlashHooks hooks;
  hooks.askRetry = [&prompter] { return prompter.AskDownloadRetry(); };
  ProgressView view(c, "firmware");
  hooks.progress = [&](const FlashProgress& p) {
    if (c.opts.json) {
      Json j = c.Result("fw flash");
      j["event"] = "progress";
      j["page"] = p.pagesConfirmed;
      j["pages"] = p.pageCount;
      j["pagesPerSecond"] = Round3(p.pagesPerSecond);
      if (p.remainingS >= 0) j["remainingS"] = Round3(p.remainingS);
      c.Emit(j);
    } else {
      char extra[32];
      std::snprintf(extra, sizeof extra, "%.1f pages/s", p.pagesPerSecond);
      view.Show(p.pagesConfirmed, p.pageCount, static_cast<double>(p.pagesConfirmed) / p.pageCount,
                p.remainingS, extra);
    }
  };
  const int pages = image.pageCount;
  const FlashOutcome result = FlashFirmware(c.Link(), std::move(image), hooks);
  view.Finish();

  switch (result.end) {
    case FlashOutcome::End::Completed:
      if (c.opts.json) {
        Json j = c.Result("fw flash");
        j["event"] = "done";
        j["pages"] = pages;
        j["elapsedS"] = Round3(result.elapsedS);
        c.Emit(j);
      } else {
        char line[128];
        std::snprintf(line, sizeof line, "firmware installed: %d pages in %.1f s", pages,
                      result.elapsedS);
        c.Line(line);
      }
      return kExitOk;
    case FlashOutcome::End::NotStarted:
      c.Note("interrupted before the download; nothing sent");
      return kExitInterrupted;
    case FlashOutcome::End::Interrupted:
      if (c.opts.json) {
        Json j = c.Result("fw flash");
        j["event"] = "interrupted";
        j["pagesConfirmed"] = result.pagesConfirmed;
        j["installSent"] = result.installSent;
        c.Emit(j);
      }
      c.Note("interrupted: " + FlashStopText(result));
      return kExitInterrupted;
    case FlashOutcome::End::Failed:
      break;
  }
  return c.Fail(*result.failure);
}

}  // namespace deze::cli
