// Installing unit firmware: the Download FW command, the image held for the worker, and
// the worker that sends every page (DLFW), then the install request (INFW).
//
// A page counts as delivered only when the unit's answer to it has status 0, a good
// checksum and echoes the page's index. Unconfirmed pages are sent again a few times,
// then the operator is asked; INFW goes out only once every page is confirmed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ops/firmware_image.h"
#include "protocol/device_session.h"

namespace deze {

constexpr const char* kFwConfirmText =
    "Are you sure to upgrade DEZE FW ?\n\nNote: Please select correct FW BIN file, \nand do not "
    "interrupt DEZE during FW upgrade.";
constexpr const char* kFwOpenFailedText = "Failed to Open FW BIN File. \nCan't Load FW BIN File.";
constexpr const char* kFwInvalidText = "Invalid FW BIN File. \nCan't Load FW BIN file. ";
constexpr const char* kFwStartFailedText = "Failed to start DEZE FW Download !";
constexpr const char* kFwDoneText = "DEZE FW downloaded OK !";
constexpr const char* kFwBusyText = "A DEZE FW download is already running.";
constexpr const char* kFwFileFilter = "FW Bin File (*.Bin)|*.Bin;|All Files (*.*)|*.*||";
constexpr const char* kFwDefaultExtension = "*.Bin";
constexpr const char* kFwPageLineFormat = "DL FW Page No.[%d] of %d";
constexpr const char* kFwInstalledLine = "FW is Installed sucessfully !";

// Least time between the end of one exchange and the start of the next.
constexpr auto kFwExchangeSpacing = std::chrono::milliseconds(100);
// Sends of one page (or of the install request) before the operator is asked.
constexpr int kFwMaxAttempts = 3;

class FirmwareDownload {
 public:
  enum class Result {
    None,              // no download has ended yet
    Completed,         // every page and the installation confirmed
    Stopped,           // the operator said No, or the window closed
    LinkFailed,        // a request failed (its box was shown) or was dropped
    Unconfirmed,       // pages or the installation never confirmed; operator gave up
  };

  explicit FirmwareDownload(DeviceSession& session);
  ~FirmwareDownload();  // stops the worker and waits for it

  // The Download FW command. laserOff sends the laser-off request and waits for it.
  void OnDownloadFirmware(const std::function<void()>& laserOff);
  // File dialog, reading and checking; boxes for a file that cannot be read or is refused.
  bool LoadFirmwareImage();
  // Loads a file without the dialog (command line).
  ImageVerdict LoadImageFrom(const std::string& path, std::string* osReason = nullptr);
  bool StartFirmwareDownload();

  // What closing the window does: ask the worker to stop; does not wait.
  void RequestStop();
  // Waits for the worker to end (before the link and the window go away).
  void Join();
  bool Running() const { return m_fwThreadRunning.load() != 0; }
  Result LastResult() const { return m_result.load(); }

  // The dispatcher's side. Every dispatched answer's sequence number is reported, so the
  // worker goes on as soon as its page's answer has been handled.
  void AnswerHandled(uint64_t seq);
  // An error answer during a download: raises m_fwErrorPending (then the dispatcher asks
  // the download question and calls Decide).
  void BeginQuestion(uint64_t seq);
  void Decide(bool retry);

  // With no dispatcher to ask (the command-line client), the worker asks the download
  // question itself on an error status.
  bool m_workerAsksOnError = false;
  // Progress: pages confirmed so far and the page count; called on the worker.
  std::function<void(int confirmed, int pageCount)> m_onProgress;

  std::atomic<int> m_fwDownloadActive{0};
  std::atomic<int> m_fwThreadRunning{0};
  std::atomic<int> m_fwStop{1};
  std::atomic<int> m_fwErrorPending{0};
  std::atomic<int> m_fwRetryPage{0};
  std::atomic<int> m_fwPageCount{0};
  FirmwareImage m_fwImage;  // written only while no worker runs

 private:
  enum class Step { Confirmed, Again, Stop, GaveUp, LinkFailed };

  void FirmwareDownloadThread();
  Result RunFirmwareDownload();
  // One exchange (a page or the install request) up to its confirmation.
  Step Exchange(const Bytes& frame, const std::function<bool(const Bytes&)>& confirms,
                int* attempts);
  bool AskQuestion();
  void PauseUntil(std::chrono::steady_clock::time_point t);
  void WaitHandled(uint64_t seq);
  void WaitDecision();
  void Notify();

  DeviceSession& m_session;
  std::thread m_worker;
  std::atomic<Result> m_result{Result::None};
  std::chrono::steady_clock::time_point m_lastExchangeEnd{};

  std::mutex m_mu;
  std::condition_variable m_cv;
  uint64_t m_handledSeq = 0;
};

}  // namespace deze
