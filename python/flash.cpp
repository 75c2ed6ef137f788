#include "flash.h"

#include <optional>
#include <utility>

#include "client/firmware_flash.h"
#include "exceptions.h"
#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;
using client::FlashOutcome;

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
  // Nothing goes to the unit before the file has passed.
  FirmwareImage image = ReadImageOrRaise(path.string());
  const int pages = image.pageCount;
  unit.RequireOpen();

  // The download waits without the GIL; its hooks take it for Python's signal handlers
  // and for on_progress.
  std::optional<py::error_already_set> interrupted;
  client::FlashHooks hooks;
  hooks.retries = retries;
  hooks.tick = kSignalSlice;
  hooks.keepGoing = [&] {
    return WithGil([&] {
      if (!SignalRaised()) return true;
      interrupted.emplace();  // takes the exception out while the download ends
      return false;
    });
  };
  if (onProgress) {
    hooks.progress = [&](const client::FlashProgress& p) {
      WithGil([&] { onProgress(ProgressRecord(p.pagesConfirmed, p.pageCount, p.elapsedS)); });
    };
  }
  FlashOutcome out;
  try {
    out = WithoutGil([&] { return client::FlashFirmware(unit.Link(), std::move(image), hooks); });
  } catch (py::error_already_set& e) {
    // The download is over (without the install request). Ctrl-C that landed in the
    // callback is Ctrl-C all the same: a download cut short leaves the unit mid-image.
    if (e.matches(PyExc_KeyboardInterrupt)) unit.Close();
    throw;
  }
  if (interrupted) {
    if (out.end != FlashOutcome::End::NotStarted) unit.Close();
    throw std::move(*interrupted);
  }
  // Ended because another thread (or on_progress) closed the unit.
  unit.RequireOpen();
  switch (out.end) {
    case FlashOutcome::End::Completed:
      return pages;
    case FlashOutcome::End::NotStarted:
    case FlashOutcome::End::Interrupted:
      // A stop request of the link's token without a close: nothing makes one today.
      Raise(Failure{FailureKind::None, client::FlashStopText(out)}, unit.Port());
    case FlashOutcome::End::Failed:
      break;
  }
  Raise(*out.failure, unit.Port());
}

}  // namespace deze::python
