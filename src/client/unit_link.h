// One port to the unit for one front-end (a dezectl run, a Python Unit): the shared
// transaction underneath, the frames no request took kept for the caller (sweep reports),
// the optional trace of every frame, and the translation of what went wrong into a failure
// kind and one line of text. The front-end turns the kind into its own words: an exit code,
// an exception.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "client/frame_queue.h"
#include "client/trace.h"
#include "ops/firmware_download.h"
#include "session/device_session.h"
#include "wire/answer_decoder.h"

namespace deze::client {

// Where --port leads: a COM name (COM4: index 3), a device path or a network URL.
struct PortSpec {
  std::string name;  // as the operator wrote it, for messages
  LinkSettings link;
};
// "COM4"/"com4" -> COM index; "ttyUSB0" -> /dev/ttyUSB0 when that exists; a tcp:// or
// rfc2217:// URL as it is; else a path. False with *error set for a name that cannot be a
// port ("COM0", "", a malformed URL or one whose port is outside 1 to 65535).
bool ParsePort(const std::string& arg, int baud, PortSpec* out, std::string* error);

// What kind of failure ended a request, as every front-end tells them apart.
enum class FailureKind {
  None,         // no failure
  UnitError,    // the unit answered with an error status
  Usage,        // a value refused before anything was sent
  Link,         // port missing, in use, not permitted, closed or vanished
  NoAnswer,     // no answer (or sweep report) in time
  Framing,      // bad checksum, or an answer cut short
  BadFirmware,  // the firmware image was refused
  Interrupted,  // cancelled (Ctrl-C): stopped cleanly
};

// Why a request failed: its kind and the reason (without the front-end's "PORT: "), with
// what a front-end that tells failures apart by more than the kind needs.
struct Failure {
  Failure() = default;
  Failure(FailureKind k, std::string why, LinkError linkKind = LinkError::None)
      : kind(k), reason(std::move(why)), link(linkKind) {}

  FailureKind kind = FailureKind::None;
  std::string reason;
  LinkError link = LinkError::None;  // a link failure's kind (Gone: the port vanished)
  bool portMissing = false;          // a link failure: the port could not be opened at all
  uint16_t status = 0;               // a unit error's status word
  std::string statusText;            // and the unit's text for it
};

struct ExchangeResult {
  std::optional<Failure> failure;  // empty: a good answer of the expected code
  Bytes frame;                     // the answer, when one came
  DecodedAnswer answer;            // decoded, when one came
};

// Why a firmware file was refused, for messages.
std::string ImageProblem(ImageVerdict v, const std::string& osReason);

class UnitLink {
 public:
  UnitLink(const PortSpec& port, StopToken& stop, Trace* trace);
  ~UnitLink();  // closes the port, restoring its line settings

  // Sends a request and returns the unit's answer with the same code, waiting at most
  // AnswerWait(). Requests the window sends without waiting (LSPW) are awaited here by the
  // same rule. Ctrl-C ends the wait only when `interruptible`.
  ExchangeResult Exchange(const Bytes& request, bool interruptible = true);

  // Total time a command waits for an answer (at least kAnswerTimeout).
  void SetAnswerWait(std::chrono::milliseconds w);
  std::chrono::milliseconds AnswerWait() const { return m_answerWait; }

  // The failure for a transaction that did not succeed (link, time-out, incomplete
  // answer), from its result.
  Failure OutcomeFailure(const TxResult& r) const;
  // The failure for an answer that is not good (status, checksum, too short); empty when
  // it is good.
  static std::optional<Failure> AnswerFailure(const DecodedAnswer& a);
  // The device vanished under the open port.
  bool Lost() const;
  Failure LostFailure() const;
  static Failure LostFailure(const OsError& e);
  // Why a firmware download ended without the unit's confirmation, from the exchange
  // that ended it (outcomes other than Completed and Stopped).
  Failure DownloadFailure(const FirmwareDownload::Result& r) const;

  // A stop (Ctrl-C) was requested of this link's token.
  bool StopRequested() const { return m_stop.Requested(); }
  StopToken& Token() { return m_stop; }

  DeviceSession& Session() { return m_session; }
  FrameQueue& Frames() { return m_frames; }
  const std::string& PortName() const { return m_port.name; }
  // Where a remark of the link goes (once per remark): a network server's choice of line
  // settings. Set before the first exchange.
  std::function<void(const std::string&)> m_remarkSink;

  void Close();

 private:
  PortSpec m_port;
  StopToken& m_stop;
  Trace* m_trace;
  FrameQueue m_frames;
  DeviceSession m_session;
  std::chrono::milliseconds m_answerWait{
      std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerTimeout)};
  // The last remark passed on. Exchanges may end on several threads at once (Python's
  // threads share a unit): the check and the update are one step under the lock.
  std::mutex m_remarkMutex;
  std::string m_remarked;
  std::atomic<bool> m_interruptible{false};  // Ctrl-C ends the wait now in progress
  StopToken::Subscription m_onStop;          // last: removed before the rest goes away
};

}  // namespace deze::client
