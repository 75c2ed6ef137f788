#include "flash.h"

#include <condition_variable>
#include <mutex>

#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;

FirmwareImage ReadImageOrRaise(const std::string& path) {
  FirmwareImage image;
  std::string why;
  const ImageVerdict v = WithoutGil([&] { return ReadImageFile(path, &image, &why); });
  if (v != ImageVerdict::Ok) RaiseBadImage(path, v, why);
  return image;
}

int Flash(Unit& unit, const std::filesystem::path& path,
          const std::function<void(py::object)>& onProgress, int retries) {
  if (retries < 0) throw py::value_error("retries must be 0 or more");
  // Nothing goes to the unit before the file has passed; the laser goes off first, as
  // the window does before a download.
  FirmwareImage image = ReadImageOrRaise(path.string());
  const int pages = image.pageCount;
  unit.Ask(BuildLsof());

  std::mutex mu;
  std::condition_variable cv;
  int confirmed = 0;
  bool finished = false;
  FirmwareDownload fw(unit.Link().Session());
  const auto t0 = Clock::now();
  const bool started = fw.Start(
      std::move(image), QuestionPolicy::AnswerYes(retries),
      [&](const FirmwareDownload::Progress& p) {
        {
          std::lock_guard<std::mutex> lock(mu);
          confirmed = p.pagesConfirmed;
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
  if (!started) Raise(Failure{FailureKind::Link, "cannot start the download worker"}, unit.Port());

  // Stops the worker without the install request and waits for it: for Ctrl-C and for an
  // exception from the progress callback.
  auto stopWorker = [&fw] {
    fw.RequestStop();
    fw.Join();
  };
  int shown = 0;
  for (bool done = false; !done;) {
    const int now = WithoutGil([&] {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, kSignalSlice, [&] { return confirmed != shown || finished; });
      done = finished && confirmed == shown;
      return confirmed;
    });
    if (SignalRaised()) unit.Interrupted(stopWorker, true);
    if (now != shown && onProgress) {
      shown = now;
      try {
        onProgress(ProgressRecord(now, pages, Clock::now() - t0));
      } catch (py::error_already_set& e) {
        // Ctrl-C that landed in the callback is Ctrl-C all the same.
        if (e.matches(PyExc_KeyboardInterrupt)) {
          unit.StopAndClose(stopWorker);
        } else {
          WithoutGil(stopWorker);
        }
        throw;
      }
    }
    shown = now;
  }
  WithoutGil([&] { fw.Join(); });
  const FirmwareDownload::Result result = *fw.LastResult();
  if (result.outcome == FirmwareDownload::Outcome::Completed) return pages;
  if (result.outcome == FirmwareDownload::Outcome::Stopped)
    Raise(Failure{FailureKind::None, "download stopped after " +
                                         std::to_string(result.pagesConfirmed) + " of " +
                                         std::to_string(pages) + " pages; install not sent"},
          unit.Port());
  Raise(unit.Link().DownloadFailure(result), unit.Port());
}

}  // namespace deze::python
