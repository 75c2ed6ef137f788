// Win32 serial device: overlapped I/O on "\\.\COMn", a pending WaitCommEvent beside a
// wake-up event for the receive thread, and the line settings in a DCB.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>

#include "link/device.h"
#include "link/port_names.h"

namespace deze {

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w, int len) {
  if (len <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's own text for an error code, in UTF-8, without the trailing full stop and
// line break.
std::string SystemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = len ? Narrow(buf, static_cast<int>(len)) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace

OsError MakeOsError(int code, const std::string& what) {
  LinkError kind = LinkError::Io;
  switch (static_cast<DWORD>(code)) {
    case 0:
      kind = LinkError::Io;
      break;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
    case ERROR_DEV_NOT_EXIST:
      kind = LinkError::NotFound;
      break;
    // Opening a port that another program holds fails with "access denied".
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
      kind = LinkError::InUse;
      break;
    case ERROR_PRIVILEGE_NOT_HELD:
      kind = LinkError::PermissionDenied;
      break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      kind = LinkError::BadSettings;
      break;
    // What a pulled USB adapter answers to the calls that follow.
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_IO_DEVICE:
    case ERROR_BROKEN_PIPE:
      kind = LinkError::Gone;
      break;
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
      kind = LinkError::TimedOut;
      break;
    default:
      kind = LinkError::Io;
      break;
  }
  return ComposeOsError(kind, code, what, code ? SystemMessage(static_cast<DWORD>(code)) : "");
}

namespace {

constexpr DWORD kQueueSize = 25000;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
constexpr DWORD kWriteTimeoutConstantMs = 10000;
constexpr BYTE kEventChar = 13;
constexpr DWORD kEventMask = EV_RXCHAR | EV_ERR | EV_BREAK;
// Bound on waiting for a cancelled operation to finish before its record is reused.
constexpr DWORD kCancelWaitMs = 2000;
// How long the one-byte read (see Open) waits before it is simply started again.
constexpr DWORD kReadWaitMs = 60000;

// The DCB's handshake fields for each flow-control choice (0 none, 1 XON/XOFF,
// 2 DTR/DSR, 3 RTS/CTS, 4 both). Mind choice 3: it toggles RTS around sending and does
// not watch CTS.
struct FlowRow {
  bool outxCtsFlow;
  bool outxDsrFlow;
  DWORD dtrControl;
  bool dsrSensitivity;
  bool txContinueOnXoff;
  bool outX;
  bool inX;
  DWORD rtsControl;
};
constexpr FlowRow kFlowRows[] = {
    {false, false, DTR_CONTROL_DISABLE, false, false, false, false, RTS_CONTROL_DISABLE},
    {false, false, DTR_CONTROL_ENABLE, false, true, true, true, RTS_CONTROL_ENABLE},
    {false, true, DTR_CONTROL_HANDSHAKE, true, false, false, false, RTS_CONTROL_ENABLE},
    {false, false, DTR_CONTROL_ENABLE, false, false, false, false, RTS_CONTROL_TOGGLE},
    {true, true, DTR_CONTROL_HANDSHAKE, true, true, true, true, RTS_CONTROL_HANDSHAKE},
};

// Fills the fields we own; fErrorChar, fAbortOnError, ErrorChar and the rest keep what
// the driver reported.
void FillDcb(const LinkSettings& s, DCB* d) {
  d->DCBlength = sizeof(DCB);
  d->BaudRate = static_cast<DWORD>(s.baudRate);
  d->ByteSize = s.dataBits;
  d->Parity = static_cast<BYTE>(s.parity);
  d->StopBits = static_cast<BYTE>(s.stopBits);
  d->fBinary = 1;
  d->fParity = 1;
  d->fNull = 0;
  d->XonLim = 100;
  d->XoffLim = 100;
  d->XonChar = 0x02;
  d->XoffChar = 0x0D;
  d->EofChar = static_cast<char>(kEventChar);
  d->EvtChar = static_cast<char>(kEventChar);
  d->wReserved = 0;
  const int flow = static_cast<int>(s.flowControl);
  const int row = flow >= 1 && flow <= 4 ? flow : 0;
  const FlowRow& f = kFlowRows[row];
  d->fOutxCtsFlow = f.outxCtsFlow;
  d->fOutxDsrFlow = f.outxDsrFlow;
  d->fDtrControl = f.dtrControl;
  d->fDsrSensitivity = f.dsrSensitivity;
  d->fTXContinueOnXoff = f.txContinueOnXoff;
  d->fOutX = f.outX;
  d->fInX = f.inX;
  d->fRtsControl = f.rtsControl;
}

// "COM12" alone names no device for CreateFileW beyond COM9; the "\\.\" form names all.
std::string DeviceNamespaceName(const std::string& name) {
  if (name.size() < 4) return name;
  for (std::size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return name;
  for (std::size_t i = 3; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return name;
  return "\\\\.\\" + name;
}

// Calls that fail this way mean the device behind the handle has gone away (adapter
// pulled, or the line it stood for closed).
bool IsVanished(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:
    case ERROR_IO_DEVICE:
    case ERROR_INVALID_HANDLE:
    case ERROR_BROKEN_PIPE:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// Wine's WaitCommEvent (Wine 8, on the pty that stands for its COM port) is no help to an
// event-driven reader: it ends at once with "aborted" when there is nothing to report,
// can stay pending with its event raised, and lets bytes that come to a quiet line go
// unnoticed. Under Wine the receive thread waits on a pending one-byte read instead.
bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class Win32Device final : public Device {
 public:
  Win32Device() {
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset: one Wake, one Wait
    for (OVERLAPPED* ov : {&m_ovRead, &m_ovWrite, &m_ovWait})
      ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Win32Device() override {
    RestoreAndClose();
    for (OVERLAPPED* ov : {&m_ovRead, &m_ovWrite, &m_ovWait})
      if (ov->hEvent) CloseHandle(ov->hEvent);
    if (m_wake) CloseHandle(m_wake);
  }

  bool Open(const std::string& path, OsError* err) override {
    if (path.empty()) {
      *err = MakeOsError(ERROR_FILE_NOT_FOUND, "no device name");
      return false;
    }
    if (!m_wake || !m_ovRead.hEvent || !m_ovWrite.hEvent || !m_ovWait.hEvent) {
      *err = MakeOsError(ERROR_NOT_ENOUGH_MEMORY, path + ": events");
      return false;
    }
    HANDLE h = CreateFileW(Widen(DeviceNamespaceName(path)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *err = MakeOsError(static_cast<int>(GetLastError()), path);
      return false;
    }
    SetupComm(h, kQueueSize, kQueueSize);
    PurgeComm(h, kPurgeAll);
    m_waitByRead = RunningUnderWine();
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    if (m_waitByRead) {
      // A read waits for its first byte, then returns with what is queued.
      t.ReadTotalTimeoutMultiplier = MAXDWORD;
      t.ReadTotalTimeoutConstant = kReadWaitMs;
    } else {
      // A read returns at once with what is queued; waiting is WaitCommEvent's job.
      t.ReadTotalTimeoutMultiplier = 0;
      t.ReadTotalTimeoutConstant = 0;
    }
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = kWriteTimeoutConstantMs;
    SetCommTimeouts(h, &t);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) {
      *err = MakeOsError(static_cast<int>(GetLastError()), path + " is not a serial device");
      CloseHandle(h);
      return false;
    }
    if (!SetCommMask(h, m_waitByRead ? 0 : kEventMask)) {
      *err = MakeOsError(static_cast<int>(GetLastError()), path + ": event mask");
      CloseHandle(h);
      return false;
    }
    m_saved = dcb;
    m_handle = h;
    m_path = path;
    m_waitPending = false;
    m_peeked = false;
    ResetEvent(m_wake);
    return true;
  }

  bool Configure(const LinkSettings& s, OsError* err) override {
    DCB dcb = m_saved;
    FillDcb(s, &dcb);
    if (!SetCommState(m_handle, &dcb)) {
      *err = MakeOsError(static_cast<int>(GetLastError()),
                         m_path + ": line settings (" + std::to_string(s.baudRate) + " baud)");
      return false;
    }
    return true;
  }

  bool SetDtr(bool on) override {
    if (EscapeCommFunction(m_handle, on ? SETDTR : CLRDTR)) return true;
    // Lines without modem signals (a pseudo-terminal behind Wine) refuse the call.
    const DWORD e = GetLastError();
    return e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED ||
           e == ERROR_INVALID_PARAMETER;
  }

  void Purge() override {
    if (m_handle != INVALID_HANDLE_VALUE) PurgeComm(m_handle, kPurgeAll);
  }

  void RestoreAndClose() override {
    if (m_handle == INVALID_HANDLE_VALUE) return;
    EndPendingWait();
    SetCommState(m_handle, &m_saved);
    EscapeCommFunction(m_handle, CLRDTR);
    PurgeComm(m_handle, kPurgeAll);
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
  }

  bool IsOpen() const override { return m_handle != INVALID_HANDLE_VALUE; }

  WaitResult Wait(int timeoutMs) override {
    if (m_peeked) return WaitResult::Readable;
    if (!m_waitPending) {
      if (const auto now = m_waitByRead ? StartByteWait() : StartEventWait()) return *now;
    }
    HANDLE handles[2] = {m_ovWait.hEvent, m_wake};
    const DWORD r = WaitForMultipleObjects(
        2, handles, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (r == WAIT_OBJECT_0 + 1) return WaitResult::Woken;
    if (r == WAIT_TIMEOUT) return WaitResult::Timeout;
    if (r != WAIT_OBJECT_0) return WaitResult::Error;
    DWORD n = 0;
    if (!GetOverlappedResult(m_handle, &m_ovWait, &n, FALSE)) {
      const DWORD e = GetLastError();
      if (e == ERROR_IO_INCOMPLETE) {
        // The event without the result (Wine's WaitCommEvent on a pty does this), after
        // which the wait may never end: it is given up and armed afresh by the next call.
        AbandonWait();
        return m_peeked ? WaitResult::Readable : WaitResult::Woken;
      }
      m_waitPending = false;
      return AfterFailedWait(e);
    }
    m_waitPending = false;
    return m_waitByRead ? AfterByte(n) : AfterEvent();
  }

  void Wake() override {
    if (m_wake) SetEvent(m_wake);
  }

  long ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) override {
    if (n == 0) return 0;
    std::size_t done = 0;
    if (m_peeked) {
      buf[done++] = m_peek;
      m_peeked = false;
    }
    for (int attempt = 0;; ++attempt) {
      // Only what is queued is asked for, so a read never waits.
      const long queued = QueuedBytes();
      if (queued < 0) {
        if (done) return static_cast<long>(done);
        *err = IoFailure(GetLastError(), "read");
        err->kind = LinkError::Gone;
        return -1;
      }
      const DWORD want =
          static_cast<DWORD>(std::min<std::size_t>(n - done, static_cast<std::size_t>(queued)));
      if (want == 0) return static_cast<long>(done);
      DWORD got = 0;
      if (ReadFile(m_handle, buf + done, want, &got, &m_ovRead)) return static_cast<long>(done + got);
      DWORD e = GetLastError();
      if (e == ERROR_IO_PENDING) {
        if (GetOverlappedResult(m_handle, &m_ovRead, &got, TRUE)) return static_cast<long>(done + got);
        e = GetLastError();
      }
      // A line error aborts reads until it is cleared (fAbortOnError); a device that is
      // gone fails the clearing as well.
      if (e == ERROR_OPERATION_ABORTED && attempt == 0 && ClearCommError(m_handle, nullptr, nullptr))
        continue;
      if (done) return static_cast<long>(done);
      *err = IoFailure(e, "read");
      return -1;
    }
  }

  bool WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t done = 0;
    while (done < n) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - done, kQueueSize));
      DWORD wrote = 0;
      if (!WriteFile(m_handle, p + done, chunk, &wrote, &m_ovWrite)) {
        const DWORD e = GetLastError();
        if (e != ERROR_IO_PENDING) {
          ClearCommError(m_handle, nullptr, nullptr);
          *err = IoFailure(e, "write");
          return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (WaitForSingleObject(m_ovWrite.hEvent, static_cast<DWORD>(std::max<long long>(0, left))) !=
            WAIT_OBJECT_0) {
          CancelIoEx(m_handle, &m_ovWrite);
          WaitForSingleObject(m_ovWrite.hEvent, kCancelWaitMs);
          *err = MakeOsError(ERROR_TIMEOUT, m_path + ": write");
          return false;
        }
        if (!GetOverlappedResult(m_handle, &m_ovWrite, &wrote, FALSE)) {
          const DWORD e2 = GetLastError();
          ClearCommError(m_handle, nullptr, nullptr);
          *err = IoFailure(e2, "write");
          return false;
        }
      }
      done += wrote;
      // The driver's own write time-out ends a write short; ours decides when to stop.
      if (done < n && Clock::now() >= deadline) {
        *err = MakeOsError(ERROR_TIMEOUT, m_path + ": write");
        return false;
      }
    }
    return true;
  }

 private:
  // Bytes in the input queue, or -1 when the device no longer answers.
  long QueuedBytes() {
    COMSTAT st{};
    DWORD errors = 0;
    if (!ClearCommError(m_handle, &errors, &st)) return -1;
    return static_cast<long>(st.cbInQue);
  }

  // Arms WaitCommEvent: nothing when the caller is to wait for it, or what is known at once.
  std::optional<WaitResult> StartEventWait() {
    m_mask = 0;
    if (WaitCommEvent(m_handle, &m_mask, &m_ovWait)) return AfterEvent();
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return AfterFailedWait(e);
    m_waitPending = true;
    // Bytes that came before the wait was armed raise no event of their own.
    const long queued = QueuedBytes();
    if (queued < 0) return WaitResult::Hangup;
    if (queued > 0) return WaitResult::Readable;
    return std::nullopt;
  }

  // Starts the one-byte read that stands for EV_RXCHAR where comm events do not work.
  std::optional<WaitResult> StartByteWait() {
    DWORD got = 0;
    if (ReadFile(m_handle, &m_peek, 1, &got, &m_ovWait)) return AfterByte(got);
    const DWORD e = GetLastError();
    if (e != ERROR_IO_PENDING) return AfterFailedWait(e);
    m_waitPending = true;
    return std::nullopt;
  }

  WaitResult AfterEvent() {
    if (m_mask & (EV_ERR | EV_BREAK)) ClearCommError(m_handle, nullptr, nullptr);
    if (m_mask & EV_RXCHAR) return WaitResult::Readable;
    const long queued = QueuedBytes();
    if (queued < 0) return WaitResult::Hangup;
    return queued > 0 ? WaitResult::Readable : WaitResult::Woken;
  }

  WaitResult AfterByte(DWORD got) {
    m_peeked = got == 1;
    return m_peeked ? WaitResult::Readable : WaitResult::Woken;  // none: the read timed out
  }

  // A failed wait is either a vanished device (its status cannot be read any more) or a
  // line event the driver reports as an error; in the latter case a read tells which.
  WaitResult AfterFailedWait(DWORD code) {
    const long queued = QueuedBytes();
    if (queued < 0) return WaitResult::Hangup;
    if (queued > 0 || IsVanished(code)) return WaitResult::Readable;
    return WaitResult::Error;
  }

  // Cancels the pending wait and lets it finish, so that its record can be used again. A
  // byte that the one-byte read took all the same is kept.
  void AbandonWait() {
    if (!m_waitPending) return;
    ResetEvent(m_ovWait.hEvent);
    CancelIoEx(m_handle, &m_ovWait);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
    while (!HasOverlappedIoCompleted(&m_ovWait) && std::chrono::steady_clock::now() < deadline)
      WaitForSingleObject(m_ovWait.hEvent, 10);
    DWORD n = 0;
    if (m_waitByRead && GetOverlappedResult(m_handle, &m_ovWait, &n, FALSE) && n == 1) m_peeked = true;
    m_waitPending = false;
  }

  // Ends a wait left pending by the receive thread before the handle goes.
  void EndPendingWait() {
    if (!m_waitByRead && m_waitPending) SetCommMask(m_handle, 0);  // ends the wait with an empty mask
    AbandonWait();
    m_peeked = false;
  }

  OsError IoFailure(DWORD code, const char* op) {
    OsError e = MakeOsError(static_cast<int>(code), m_path + ": " + op);
    if (IsVanished(code)) e.kind = LinkError::Gone;
    return e;
  }

  HANDLE m_handle = INVALID_HANDLE_VALUE;
  HANDLE m_wake = nullptr;
  OVERLAPPED m_ovRead{};
  OVERLAPPED m_ovWrite{};
  OVERLAPPED m_ovWait{};  // the pending WaitCommEvent, or the one-byte read
  bool m_waitByRead = false;
  bool m_waitPending = false;
  DWORD m_mask = 0;
  uint8_t m_peek = 0;     // the byte the one-byte read took
  bool m_peeked = false;  // m_peek holds a byte not yet handed out
  DCB m_saved{};
  std::string m_path;
};

}  // namespace

std::unique_ptr<Device> MakeDevice() { return std::make_unique<Win32Device>(); }

namespace {

// Network ports are not built for Windows: a device whose open says so.
class NoNetDevice final : public Device {
 public:
  bool Open(const std::string& path, OsError* err) override {
    *err = ComposeOsError(LinkError::NotFound, 0,
                          path + ": network ports (tcp://, rfc2217://) are not supported on Windows",
                          "");
    return false;
  }
  bool Configure(const LinkSettings&, OsError*) override { return false; }
  bool SetDtr(bool) override { return false; }
  void Purge() override {}
  void RestoreAndClose() override {}
  bool IsOpen() const override { return false; }
  WaitResult Wait(int) override { return WaitResult::Error; }
  void Wake() override {}
  long ReadAvailable(uint8_t*, std::size_t, OsError*) override { return -1; }
  bool WriteAll(const uint8_t*, std::size_t, int, OsError*) override { return false; }
};

}  // namespace

std::unique_ptr<Device> MakeDeviceFor(const std::string& target) {
  if (IsNetUrl(target)) return std::make_unique<NoNetDevice>();
  return MakeDevice();
}

// Windows opens COM names itself; anything else is a device path already.
}  // namespace deze
