// The driver on a real pseudo-terminal: the test plays the unit on the master side.
#include "link/serial_port.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "link/modem_lines.h"
#include "pty_peer.h"
#include "rerun_test.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred about once a millisecond. The deadline is looked at only after pred has come back
// false, so pred runs at least once, and a true result wins even when it comes late.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 3000ms) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What the receive thread hands on, kept in order.
class EventLog {
 public:
  // The sink keeps a pointer to this log, so the log must outlive the port's receive thread.
  // Attach before Open, while no thread is reading m_sink.
  void Attach(SerialPort& port) {
    port.m_sink = [this](RxEvent&& e) {
      {
        // The lock ends before notify_all, so a woken waiter does not run straight into a mutex
        // that is still held.
        std::lock_guard<std::mutex> lock(m_mu);
        m_events.push_back(std::move(e));
      }
      m_cv.notify_all();
    };
  }
  // Waits until n events have come; false at the timeout.
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
    // n counts from the start of the log, not from this call: events that came earlier count too,
    // and the wait then returns at once.
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, timeout, [&] { return m_events.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can index it while the receive thread goes on
  // appending.
  std::vector<RxEvent> All() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_events;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_events.size();
  }

 private:
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::vector<RxEvent> m_events;
};

class SerialPortTest : public ::testing::Test {
 protected:
  // portIndex counts from 0 and the COM names from 1, so index 3 goes with PortLink(4). The port
  // stays closed here, which lets each test change the settings before its own Open.
  void SetUp() override {
    peer.LinkAs(home.PortLink(4));
    port.m_settings.portIndex = 3;
    port.m_notifyCode = NotifyCodeAnswer;
    events.Attach(port);
  }

  EventLog events;
  test::TempConfigHome home;
  test::PtyPeer peer;
  SerialPort port;  // last: its receive thread ends before the log goes
};

TEST_F(SerialPortTest, RequestOutAnswerBackThroughReassembly) {
  ASSERT_TRUE(port.Open()) << port.LastError().text;
  // Until a receive mode is set, incoming bytes are held and no event comes, so the wait for the
  // answer below depends on this call.
  port.SetRxMode(RxModeFramed);
  const Bytes req = BuildGtwl();
  ASSERT_TRUE(port.Write(req.data(), req.size()));
  EXPECT_EQ(peer.ReadFrame(), req);

  const Bytes answer = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  peer.Send(answer);
  ASSERT_TRUE(events.WaitCount(1, 2s));
  const RxEvent e = events.All()[0];
  EXPECT_EQ(e.kind, RxEvent::Kind::Frame);
  EXPECT_EQ(e.frame.notifyCode, NotifyCodeAnswer);
  EXPECT_EQ(e.frame.bytes, answer);
  EXPECT_EQ(e.frame.seq, 1u);
}

TEST_F(SerialPortTest, ComNamesMapToLinksThenToTtyS) {
  struct Case {
    int32_t index;
    const char* name;
  } cases[] = {{3, "\\\\.\\COM4"}, {9, "\\\\.\\COM10"}, {0, "\\\\.\\COM1"}, {-1, "COM4"}};
  for (const auto& c : cases) EXPECT_EQ(ComDeviceName(c.index), c.name);

  // Index -1 gives "COM4" without the device prefix. It must lead to the same link that SetUp made
  // for index 3.
  port.m_settings.portIndex = -1;  // the plain name COM4
  ASSERT_TRUE(port.Open()) << port.LastError().text;
}

TEST_F(SerialPortTest, SecondHolderGetsInUse) {
  ASSERT_TRUE(port.Open());
  SerialPort other;
  // The same index leads through the same link to the slave that the fixture's port still holds
  // open.
  other.m_settings.portIndex = 3;
  EXPECT_FALSE(other.Open());
  EXPECT_EQ(other.LastError().kind, LinkError::InUse);
  EXPECT_NE(other.LastError().text.find("in use"), std::string::npos);
}

TEST_F(SerialPortTest, OpenWhileOpenFailsAndLeavesPortAsItWas) {
  ASSERT_TRUE(port.Open());
  EXPECT_FALSE(port.Open());
  EXPECT_TRUE(port.IsOpen());
  // The refused second Open must not have disturbed the descriptor in use, so a write still goes
  // through.
  const Bytes req = BuildSref();
  EXPECT_TRUE(port.Write(req.data(), req.size()));
}

TEST_F(SerialPortTest, FailedOpenIsLatchedUntilClose) {
  port.m_settings.portIndex = 6;  // COM7: no link, /dev/ttyS6 absent or not ours
  std::filesystem::remove(home.PortLink(7));
  peer.LinkAs(home.PortLink(7) + ".later");
  const std::string missing = home.PortLink(7);
  port.m_settings.path = missing;
  ASSERT_FALSE(port.Open());
  EXPECT_EQ(port.LastError().kind, LinkError::NotFound);
  EXPECT_NE(port.LastError().text.find(missing), std::string::npos);
  peer.LinkAs(missing);       // the device appears
  // The path now exists, so this refusal can come only from the remembered failure and not from
  // the device.
  EXPECT_FALSE(port.Open());  // but the failed state holds
  // Close clears the failure even though nothing was ever opened.
  port.Close();
  EXPECT_TRUE(port.Open()) << port.LastError().text;
}

constexpr const char* kUnprivilegedEnv = "DEZE_TEST_UNPRIVILEGED";

TEST_F(SerialPortTest, NotPermittedNamesTheDialoutGroup) {
  // Root opens anything: a copy of the test program gives up root and tries the device,
  // which no one may open, and reports what the driver made of the refusal.
  if (const char* device = std::getenv("DEZE_TEST_DEVICE"); std::getenv(kUnprivilegedEnv)) {
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. When the tests do not run as root there is nothing to drop. Exit code 3 makes the
    // parent's status check fail.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    SerialPort p;
    p.m_settings.path = device ? device : "";
    const bool opened = p.Open();
    const OsError e = p.LastError();
    // One line for the outcome, one for the kind as a number, then the text. The parent reads the
    // first two by line and searches the whole report for the wording.
    const std::string report = std::string(opened ? "opened" : "refused") + "\n" +
                               std::to_string(static_cast<int>(e.kind)) + "\n" + e.text;
    if (write(test::kRerunReportFd, report.data(), report.size()) < 0) _exit(4);
    return;
  }
  // With no permission bits at all, even the owner is refused, so the test also holds when it is
  // run without root.
  ASSERT_EQ(chmod(peer.slave().c_str(), 0), 0);
  test::RerunOptions o;
  o.envName = kUnprivilegedEnv;
  // The copy must try this very slave, whose mode was just cleared, so the path is handed to it in
  // the environment.
  o.extraEnv = {"DEZE_TEST_DEVICE=" + peer.slave()};
  const test::RerunResult r = test::RerunThisTest(o);
  ASSERT_TRUE(r.ended) << "the unprivileged open did not end";
  // WEXITSTATUS means something only after WIFEXITED. A failed drop of root (3) or a failed report
  // write (4) stops the test here, before the report is read.
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.report;
  std::istringstream in(r.report);
  std::string outcome, kind;
  std::getline(in, outcome);
  std::getline(in, kind);
  ASSERT_EQ(outcome, "refused") << "the open did not fail as it should: " << r.report;
  EXPECT_EQ(kind, std::to_string(static_cast<int>(LinkError::PermissionDenied)));
  EXPECT_NE(r.report.find("Permission denied"), std::string::npos) << r.report;
  EXPECT_NE(r.report.find("dialout"), std::string::npos) << r.report;
}

TEST_F(SerialPortTest, NotATerminalIsRefused) {
  // The file exists and belongs to the test, so neither a missing path nor missing rights can
  // explain the refusal.
  const std::string path = home.dir() + "/plain-file";
  { std::ofstream(path) << "x"; }
  port.m_settings.path = path;
  EXPECT_FALSE(port.Open());
  EXPECT_NE(port.LastError().text.find("not a serial device"), std::string::npos);
}

TEST_F(SerialPortTest, EveryDialogBaudRateApplies) {
  for (int baud : {1200, 2400, 4800, 9600, 14400, 19200, 38400, 115200, 230400, 460800, 921600}) {
    port.m_settings.baudRate = baud;
    EXPECT_TRUE(port.Open()) << baud << ": " << port.LastError().text;
    // Close is needed for the next rate, since Open on an open port fails. It also clears a failed
    // Open, so one bad rate does not take the following ones down with it.
    port.Close();
  }
  port.m_settings.baudRate = 0;
  EXPECT_FALSE(port.Open());
  EXPECT_EQ(port.LastError().kind, LinkError::BadSettings);
}

TEST_F(SerialPortTest, LineSettingsPutBackAtClose) {
  // Terminal settings belong to the device, not to a descriptor, so this second descriptor sees
  // what the driver sets and what it restores. O_NOCTTY keeps the slave from becoming the
  // controlling terminal.
  int fd = open(peer.slave().c_str(), O_RDWR | O_NOCTTY);
  termios before{};
  tcgetattr(fd, &before);
  // Line mode, echo and 9600 baud all differ from what the driver sets, so a missing restore would
  // show.
  before.c_lflag |= ICANON | ECHO;
  cfsetspeed(&before, B9600);
  tcsetattr(fd, TCSANOW, &before);
  // Read back, because tcsetattr reports success even if only some of the changes took. The later
  // comparison needs what the device really holds.
  tcgetattr(fd, &before);

  ASSERT_TRUE(port.Open());
  termios during{};
  tcgetattr(fd, &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
  port.Close();

  termios after{};
  tcgetattr(fd, &after);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  close(fd);
}

TEST_F(SerialPortTest, IncompleteAnswerGivenUpAfterAboutOnePointOneFiveSeconds) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  const Bytes first = BuildFrame("LSPW", {0, 0, 0, 0, 0x10, 0});
  peer.Send(first);
  // The whole frame takes up event 0, so the given-up one is event 1 below.
  ASSERT_TRUE(events.WaitCount(1, 2s));

  const Bytes f = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  const auto t0 = Clock::now();
  // Only the first nine bytes go out: enough for the code GTWL to be read from them, but the rest
  // never follows.
  peer.Send(Bytes(f.begin(), f.begin() + 9));
  ASSERT_TRUE(events.WaitCount(2, 3s));
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, FrameReassembler::kGiveUp - 50ms);  // the header may be taken late
  const RxEvent e = events.All()[1];
  EXPECT_EQ(e.kind, RxEvent::Kind::GaveUp);  // nothing passed on as a frame
  EXPECT_EQ(CodeOf(e.frame.bytes.data(), e.frame.bytes.size()), "GTWL");  // whose it was
}

TEST_F(SerialPortTest, BytesBeforeTheFirstRequestWaitForReception) {
  ASSERT_TRUE(port.Open());
  const Bytes early = BuildFrame("SWDN", {0, 0, 1, 1, 0, 1, 0, 4});
  peer.Send(early);
  // Here the timeout is the passing result. The same bytes must then arrive once the mode is set,
  // which shows they were kept and not dropped.
  EXPECT_FALSE(events.WaitCount(1, 200ms));  // receive mode not yet set
  port.SetRxMode(RxModeFramed);
  ASSERT_TRUE(events.WaitCount(1, 2s));
  EXPECT_EQ(events.All()[0].frame.bytes, early);
}

TEST_F(SerialPortTest, TwoAnswersInOneBurstNotifyTwice) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  Bytes both = BuildFrame("LSPW", {0, 0, 0, 0, 0x10, 0});
  const Bytes second = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  both.insert(both.end(), second.begin(), second.end());
  // Both frames go out in one send, so the receiver has to find the boundary itself and number
  // them 1 and 2.
  peer.Send(both);
  ASSERT_TRUE(events.WaitCount(2, 2s));
  const auto all = events.All();
  EXPECT_EQ(all[1].frame.bytes, second);
  EXPECT_EQ(all[0].frame.seq, 1u);
  EXPECT_EQ(all[1].frame.seq, 2u);
}

TEST_F(SerialPortTest, BadSyncGivesNoAnswer) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  Bytes f = BuildGtwl();
  // Only the first byte is spoiled and the rest stays as built, so the sync byte alone decides.
  f[0] = 0x55;
  peer.Send(f);
  EXPECT_FALSE(events.WaitCount(1, 300ms));  // nothing is handed on
}

TEST_F(SerialPortTest, IdleOpenPortSleeps) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  const uint64_t before = port.RxWakeups();
  std::this_thread::sleep_for(500ms);  // measuring the absence of activity
  // One wakeup is tolerated. A thread polling every 10 ms would add about 50 in this half second.
  EXPECT_LE(port.RxWakeups() - before, 1u);
}

TEST_F(SerialPortTest, VanishedDeviceStopsTheThreadAndFailsWrites) {
  ASSERT_TRUE(port.Open());
  port.SetRxMode(RxModeFramed);
  peer.HangUp();
  ASSERT_TRUE(WaitFor([&] { return !port.IsOpen(); }));
  EXPECT_EQ(port.LastError().kind, LinkError::Gone);
  // Waited for separately, because the port may already read as closed before the Lost event has
  // reached the log.
  ASSERT_TRUE(events.WaitCount(1, 2s));
  EXPECT_EQ(events.All()[0].kind, RxEvent::Kind::Lost);
  EXPECT_EQ(events.All()[0].error.kind, LinkError::Gone);
  const uint64_t wakeups = port.RxWakeups();
  std::this_thread::sleep_for(100ms);  // a spinning thread would count thousands here
  EXPECT_EQ(port.RxWakeups(), wakeups);
  const Bytes req = BuildGtwl();
  EXPECT_FALSE(port.Write(req.data(), req.size()));

  // Back again: the same name opens the new device.
  test::PtyPeer back;
  back.LinkAs(home.PortLink(4));
  // No Close comes first: unlike a failed Open, a lost device does not block the next Open.
  EXPECT_TRUE(port.Open()) << port.LastError().text;
  EXPECT_TRUE(port.Write(req.data(), req.size()));
  EXPECT_EQ(back.ReadFrame(), req);
}

TEST_F(SerialPortTest, CloseFromItsOwnReceiveThreadStopsIt) {
  // A callback that closes the port on the first frame, as a front-end might on a loss.
  std::atomic<int> frames{0};
  std::atomic<bool> closed{false};
  // Takes the place of the event log's sink. It runs on the receive thread, so the Close inside is
  // called by the very thread it has to stop, and a thread cannot join itself.
  port.m_sink = [&](RxEvent&& e) {
    if (e.kind != RxEvent::Kind::Frame) return;
    ++frames;
    // Only the first frame closes the port. The frame after the reopening must leave it open.
    if (!closed.load()) {
      port.Close();
      // Set after Close has returned. The test thread waits for this flag before it touches the
      // port, so the two never use it at the same time.
      closed = true;  // the port is the test's again
    }
  };
  ASSERT_TRUE(port.Open()) << port.LastError().text;
  port.SetRxMode(RxModeFramed);
  const Bytes answer = BuildFrame("GTWL", {0, 0, 0x00, 0x17, 0xA6, 0xB0});
  Bytes two = answer;
  two.insert(two.end(), answer.begin(), answer.end());
  // The second frame is sent along with the first, so it may already be received when the callback
  // closes the port. It still must not be counted.
  peer.Send(two);
  ASSERT_TRUE(WaitFor([&] { return closed.load(); }));
  EXPECT_FALSE(port.IsOpen());
  // Nothing more is handed on from the closed port, and it opens again as usual.
  ASSERT_TRUE(port.Open()) << port.LastError().text;
  EXPECT_EQ(frames.load(), 1);
  peer.Send(answer);
  ASSERT_TRUE(WaitFor([&] { return frames.load() == 2; }));
}

std::mutex g_modemMu;
// Global because the hook is a plain function pointer and cannot carry a capture.
std::vector<std::pair<unsigned long, int>> g_modemCalls;

// Stands in for the modem line call: it notes request and bits in order, ignores the descriptor
// and reports success with 0.
int RecordModemLine(int, unsigned long request, int bits) {
  std::lock_guard<std::mutex> lock(g_modemMu);
  g_modemCalls.emplace_back(request, bits);
  return 0;
}

TEST_F(SerialPortTest, OpenSetsTheModemLinesForTheFlowControl) {
  using Calls = std::vector<std::pair<unsigned long, int>>;
  const std::pair<unsigned long, int> dtrOn{TIOCMBIS, TIOCM_DTR}, rtsOn{TIOCMBIS, TIOCM_RTS},
      rtsOff{TIOCMBIC, TIOCM_RTS};
  struct Case {
    FlowControl flow;
    Calls atOpen;
  };
  // The lists are compared in order, so RTS must be settled before DTR is raised. TIOCMBIS sets
  // the given bits and TIOCMBIC clears them.
  const Case cases[] = {
      {FlowControl::None, {rtsOff, dtrOn}},
      {FlowControl::XonXoff, {rtsOn, dtrOn}},
      {FlowControl::DtrDsr, {rtsOn, dtrOn}},
      {FlowControl::RtsCts, {dtrOn}},  // RTS is the kernel's
  };
  SetModemLineCallForTest(&RecordModemLine);
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(g_modemMu);
      // Drops whatever the previous round's Close recorded, so only the calls made by this Open
      // are compared.
      g_modemCalls.clear();
    }
    port.m_settings.flowControl = c.flow;
    ASSERT_TRUE(port.Open()) << port.LastError().text;
    {
      std::lock_guard<std::mutex> lock(g_modemMu);
      EXPECT_EQ(g_modemCalls, c.atOpen) << static_cast<int>(c.flow);
    }
    port.Close();
  }
  // The hook is not part of the port, so it would outlast this fixture and reach later tests.
  SetModemLineCallForTest(nullptr);
}

}  // namespace
}  // namespace deze

namespace deze {
namespace {

// Needs no device, since the error codes are passed in directly. Each text is searched for a
// fragment only, so the wording around it may change. EACCES and EPERM must give the same kind and
// the same hint.
TEST(OsErrors, KindsAndTextsOfOpenFailures) {
  struct Case {
    int code;
    LinkError kind;
    const char* mustSay;
  } cases[] = {
      {ENOENT, LinkError::NotFound, "No such file"},
      {EACCES, LinkError::PermissionDenied, "dialout"},
      {EPERM, LinkError::PermissionDenied, "dialout"},
      {EBUSY, LinkError::InUse, "in use by another program"},
      {EIO, LinkError::Gone, "Input/output error"},
      {ENOTTY, LinkError::BadSettings, "/dev/x"},
  };
  for (const auto& c : cases) {
    const OsError e = MakeOsError(c.code, "/dev/x");
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_NE(e.text.find(c.mustSay), std::string::npos) << e.text;
  }
}

}  // namespace
}  // namespace deze
