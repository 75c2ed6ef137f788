// Installing unit firmware: a worker sends every page of an image (DLFW), each waiting for
// its answer, then asks the unit to install it (INFW).
//
// A page counts as delivered only when the unit's answer to it has status 0, a good
// checksum and echoes the page's index. Unconfirmed pages are sent again a few times, then
// the question policy decides. An answer with an error status goes to the question policy
// at once. INFW goes out only once every page is confirmed, and only once unless the unit
// answers it with an error status and the policy says to send it again.
//
// The object is driven through its methods only: start it with an image, a question
// policy and two callbacks; it reports progress and, at the end, one result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ops/firmware_image.h"
#include "ops/prompter.h"
#include "wire/answer_decoder.h"
#include "session/device_session.h"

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
// After INFW went out but the unit's answer to it was missing, corrupt or given up.
constexpr const char* kFwInstallUnconfirmedText =
    "DEZE did not confirm the FW install !\n\nPlease check its FW version with Read DEZE "
    "Information before using it.";

// Least time between the end of one exchange and the start of the next.
constexpr auto kFwExchangeSpacing = std::chrono::milliseconds(100);
// Sends of one page before the question policy is asked.
constexpr int kFwMaxAttempts = 3;

// The file dialog, reading and checking, with the boxes for a file that cannot be read or
// is refused. Empty when cancelled or refused.
std::optional<FirmwareImage> LoadFirmwareImage(Prompter& prompter);

// What to do when the unit reports an error, or does not confirm a page: send it again
// (true) or end the download (false).
struct QuestionPolicy {
  // Asks the operator; any thread. Empty: answer Yes `yesCount` times, then No.
  std::function<bool()> ask;
  int yesCount = 0;

  static QuestionPolicy Ask(std::function<bool()> ask) { return {std::move(ask), 0}; }
  static QuestionPolicy AnswerYes(int times) { return {nullptr, times}; }
};

class FirmwareDownload {
 public:
  enum class Outcome {
    Completed,           // every page and the installation confirmed
    Stopped,             // RequestStop (the window closed, Ctrl-C)
    Declined,            // the question was answered No
    LinkFailed,          // a page or INFW could not be exchanged: `cause`
    InstallUnconfirmed,  // INFW went out; its answer was missing, bad or short
  };

  struct Result {
    Outcome outcome = Outcome::Stopped;
    int pagesConfirmed = 0;
    int pageCount = 0;
    bool installSent = false;
    // LinkFailed: the sender held the request back (Exchanger), so nothing went out.
    bool heldBack = false;
    // The exchange that ended the download (the last one for Completed): how the
    // transaction went, and its answer decoded when one came.
    TxResult cause;
    std::optional<DecodedAnswer> answer;
  };

  struct Progress {
    int pagesConfirmed = 0;
    int pageCount = 0;
  };

  // Sends one request of the download, only on the link of `generation`
  // (DeviceSession::RequestOn), and waits for its answer. Empty when the sender held the
  // request back: nothing was sent, and the download ends as a link failure.
  using Exchanger = std::function<std::optional<TxResult>(uint64_t generation, const Bytes& frame)>;

  // Sends straight through the session unless SetExchanger says otherwise.
  explicit FirmwareDownload(DeviceSession& session);
  // Stops the worker and waits for it. From the worker's own onFinished it lets the worker
  // run out instead (nothing of this object is used after that callback); from onProgress,
  // while the worker still needs the object, it aborts with a message.
  ~FirmwareDownload();
  FirmwareDownload(const FirmwareDownload&) = delete;
  FirmwareDownload& operator=(const FirmwareDownload&) = delete;

  // Starts the worker. onProgress (after each confirmed page) and onFinished (once, last)
  // run on the worker and must not wait for the thread that calls Join. False when a
  // download is already under way or the thread cannot start.
  bool Start(FirmwareImage image, QuestionPolicy policy,
             std::function<void(const Progress&)> onProgress,
             std::function<void(const Result&)> onFinished);

  // Ends the download after the exchange it is in, without INFW; does not wait.
  void RequestStop();
  // Waits for the worker to end.
  void Join();
  // A download is under way (its answers' errors are the worker's to handle).
  bool Active() const { return m_fwDownloadActive.load() != 0; }
  bool Running() const { return m_fwThreadRunning.load() != 0; }
  int PageCount() const { return m_fwPageCount.load(); }
  // Error answers of this download that came while a question was open and so counted
  // towards it instead of asking again.
  int ErrorsJoinedToQuestion() const;
  // The last download's result (after Join).
  std::optional<Result> LastResult() const;

  // An error answer during the download that is not the worker's own (another request's):
  // the question is asked here, and No ends the download. While a download question is
  // open already (the worker's or an earlier one of these) it returns at once: the error
  // counts towards that question, whose answer decides for both. Never blocks on a
  // question shown elsewhere, so the thread that shows the questions may call it.
  void QuestionFromAnswer();

  // Sends through `exchange` (a front-end's own rules around the session). Set while no
  // download runs.
  void SetExchanger(Exchanger exchange) { m_exchange = std::move(exchange); }

  // Test seam: called on the worker thread before it does anything. Set before Start.
  void SetWorkerStartHook(std::function<void()> hook) { m_workerStartHook = std::move(hook); }

 private:
  std::function<void()> m_workerStartHook;
  enum class Step { Confirmed, Again, Stop, Declined, LinkFailed, Unconfirmed };

  void FirmwareDownloadThread();
  Result RunFirmwareDownload();
  // One exchange up to its confirmation. `resendUnconfirmed`: an unconfirmed answer sends
  // the frame again (pages) or ends the download (INFW).
  Step Exchange(const Bytes& frame, const std::function<bool(const DecodedAnswer&)>& confirms,
                bool resendUnconfirmed, int* attempts, Result* result);
  // The download question. `joinOpen`: when one is open already, wait for its answer and
  // take it (the worker); otherwise return nothing at once (another request's error).
  std::optional<bool> Ask(bool joinOpen);
  // The worker's question after a refused or unconfirmed exchange.
  Step AskToSendAgain();
  void PauseUntil(std::chrono::steady_clock::time_point t);

  DeviceSession& m_session;
  Exchanger m_exchange;
  std::thread m_worker;
  QuestionPolicy m_policy;
  std::function<void(const Progress&)> m_onProgress;
  std::function<void(const Result&)> m_onFinished;
  FirmwareImage m_fwImage;  // written only while no worker runs
  uint64_t m_linkGeneration = 0;  // the session's link at Start (LinkGeneration)
  std::chrono::steady_clock::time_point m_lastExchangeEnd{};

  std::atomic<int> m_fwDownloadActive{0};
  std::atomic<int> m_fwThreadRunning{0};
  std::atomic<int> m_fwStop{1};
  std::atomic<int> m_fwPageCount{0};

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  int m_yesGiven = 0;               // under m_mu
  bool m_declinedByAnswer = false;  // under m_mu
  // One question at a time, asked with no lock held: it may be shown on another thread,
  // which may itself come here with an error answer while the question is open.
  bool m_questionOpen = false;      // under m_mu
  uint64_t m_questionsDecided = 0;  // under m_mu
  bool m_lastDecision = false;      // under m_mu: the answer of the question decided last
  int m_errorsJoined = 0;           // under m_mu
  std::optional<Result> m_result;   // under m_mu
};

}  // namespace deze
