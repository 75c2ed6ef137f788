// The simulator behind Debian's ser2net, reached over tcp:// and rfc2217://: the request
// table, firmware with 0xFF-filled pages, a baud-rate change, a server killed mid-download
// and restarted, a second client refused and then kicking the first, and the open that
// does not wait for the DTR acknowledgement ser2net never sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>
#include <future>
#include <mutex>

#include "firmware_images.h"
#include "ops/firmware_download.h"
#include "request_cases.h"
#include "ser2net_server.h"
#include "sim_fixture.h"
#include "wire/answer_decoder.h"

namespace deze {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Ser2netTest : public test::SimFixture {
 protected:
  void SetUp() override {
    if (!test::Ser2net::Installed())
      GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
    SimFixture::SetUp();
    ASSERT_TRUE(server.Start(simulator.SlavePath())) << "ser2net did not start";
  }

  void Use(DeviceSession& s, const std::string& url, int baud = 115200) {
    LinkSettings l;
    l.path = url;
    l.baudRate = baud;
    s.SetLink(l);
  }

  FirmwareDownload::Result Download(const Bytes& bytes, std::function<void()> midway = {}) {
    simulator.Model()->SetExpectedImage(bytes);
    FirmwareImage image;
    EXPECT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
    FirmwareDownload fw{session};
    EXPECT_TRUE(fw.Start(image, QuestionPolicy::AnswerYes(0), nullptr, nullptr));
    if (midway) midway();
    fw.Join();
    return fw.LastResult().value_or(FirmwareDownload::Result{});
  }

  test::Ser2net server;
};

TEST_F(Ser2netTest, EveryRequestAnsweredOverBothUrlKinds) {
  // The raw port first: an RFC 2217 open asks again while the server still holds the
  // device for the connection just closed; a raw port has no opening exchange to do so.
  for (const std::string& url : {server.TcpUrl(), server.Rfc2217Url()}) {
    Use(session, url);
    const TxResult on = session.Request(BuildLson(), true);
    ASSERT_EQ(on.outcome, SendOutcome::Answered) << url << ": " << on.error.text;
    for (const auto& c : test::PlainRequestCases()) {
      const TxResult r = session.Request(c.request, true);
      ASSERT_EQ(r.outcome, SendOutcome::Answered) << url << " " << ToHex(c.request) << r.error.text;
      EXPECT_EQ(DecodeAnswer(r.answer.bytes).kind, c.kind) << url << " " << ToHex(c.request);
    }
    session.Close();
  }
}

TEST_F(Ser2netTest, FirmwareOfPagesFullOf0xFFArrivesIntactOverRfc2217) {
  Use(session, server.Rfc2217Url());
  // Every data page 0xFF, but for a few bytes that would show a shifted or doubled byte.
  Bytes bytes = test::MakeImage(6);
  std::fill(bytes.begin() + kPageSize, bytes.end(), 0xFF);
  for (std::size_t p = 1; p < 6; ++p) bytes[p * kPageSize + p * 7] = static_cast<uint8_t>(p);
  const auto r = Download(bytes);
  EXPECT_EQ(r.outcome, FirmwareDownload::Outcome::Completed);
  // The unit compared every installed page with the image: no byte lost, doubled or moved.
  const auto fw = simulator.Model()->Firmware();
  EXPECT_TRUE(fw.installed) << fw.mismatch;
  EXPECT_EQ(fw.mismatch, "");
  EXPECT_TRUE(fw.errors.empty());
}

TEST_F(Ser2netTest, BaudRateChangeReachesTheServersLine) {
  auto lineSpeed = [this] {
    // ser2net holds the pty's slave; its settings show through another descriptor.
    const int fd = open(simulator.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(fd, &t);
    close(fd);
    return cfgetospeed(&t);
  };
  Use(session, server.Rfc2217Url(), 115200);
  ASSERT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  EXPECT_EQ(lineSpeed(), B115200);
  LinkSettings l = session.Link();
  l.baudRate = 57600;
  OsError err;
  ASSERT_TRUE(session.Reopen(l, &err)) << err.text;
  EXPECT_EQ(lineSpeed(), B57600);
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
}

TEST_F(Ser2netTest, ServerKilledMidDownloadThenRestartedServesTheNextRequest) {
  Use(session, server.Rfc2217Url());
  Bytes bytes = test::MakeImage(40);
  const auto r = Download(bytes, [&] {
    ASSERT_TRUE(simulator.WaitForCode("DLFW", test::In(10s), 4));
    server.Kill();
  });
  EXPECT_EQ(r.outcome, FirmwareDownload::Outcome::LinkFailed);
  EXPECT_FALSE(r.installSent);
  // The kill lands while a page waits (the connection is seen gone) or between two pages
  // (the next page finds no server to connect to): a lost link either way.
  const OsError& lost = r.cause.error;
  EXPECT_TRUE(lost.kind == LinkError::Gone ||
              lost.text.find("Connection refused") != std::string::npos)
      << int(r.cause.outcome) << " " << int(lost.kind) << " " << lost.text;
  EXPECT_EQ(simulator.Model()->Firmware().installRequests, 0);

  // While the server is down the port cannot open; once it is back, it can.
  TxResult down = session.Request(BuildGtwl(), true);
  EXPECT_EQ(down.outcome, SendOutcome::OpenFailed);
  EXPECT_NE(down.error.text.find("Connection refused"), std::string::npos) << down.error.text;
  ASSERT_TRUE(server.Restart());
  const TxResult back = session.Request(BuildGtwl(), true);
  EXPECT_EQ(back.outcome, SendOutcome::Answered) << back.error.text;
}

TEST_F(Ser2netTest, ASecondClientIsRefusedAsInUseUnlessTheServerKicksTheFirst) {
  Use(session, server.Rfc2217Url());
  ASSERT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);

  // The same port, and another port of the server on the same device.
  for (const std::string& url : {server.Rfc2217Url(), server.TcpUrl()}) {
    DeviceSession second;
    Use(second, url);
    const auto t0 = Clock::now();
    const TxResult r = second.Request(BuildGtwl(), true);
    // Refused while opening, or just after: before the request went out or while it waited.
    EXPECT_TRUE(r.outcome == SendOutcome::OpenFailed || r.outcome == SendOutcome::WriteFailed ||
                r.outcome == SendOutcome::TimedOut)
        << url << ": " << int(r.outcome) << " " << ToHex(r.answer.bytes);
    EXPECT_EQ(r.error.kind, LinkError::InUse) << url << ": " << r.error.text;
    EXPECT_NE(r.error.text.find("in use"), std::string::npos) << r.error.text;
    EXPECT_LT(Clock::now() - t0, kAnswerTimeout) << url;  // refused, not timed out
  }
  EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
  session.Close();

  // With kickolduser the newcomer takes the port and the first client loses it.
  std::promise<OsError> lost;
  DeviceSession first;
  std::once_flag once;
  first.SetLostHook([&](const OsError& e) { std::call_once(once, [&] { lost.set_value(e); }); });
  Use(first, server.KickUrl());
  const TxResult one = first.Request(BuildGtwl(), true);
  ASSERT_EQ(one.outcome, SendOutcome::Answered) << one.error.text;
  DeviceSession second;
  Use(second, server.KickUrl());
  const TxResult r = second.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::Answered) << r.error.text;
  auto f = lost.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get().kind, LinkError::Gone);
}

TEST_F(Ser2netTest, AServerThatCannotOpenItsDeviceIsReportedAsSuch) {
  Use(session, server.BrokenUrl());
  const auto t0 = Clock::now();
  const TxResult r = session.Request(BuildGtwl(), true);
  EXPECT_EQ(r.outcome, SendOutcome::OpenFailed);
  EXPECT_EQ(r.error.kind, LinkError::NotFound) << r.error.text;
  EXPECT_NE(r.error.text.find("the server cannot open its serial port (\"Device open failure"),
            std::string::npos)
      << r.error.text;
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(Ser2netTest, TheNeverAcknowledgedDtrDoesNotHoldUpTheOpen) {
  Use(session, server.Rfc2217Url());
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    OsError err;
    ASSERT_TRUE(session.OpenLink(&err)) << err.text;
    // Negotiation, settings and purge are acknowledged at once on loopback; a wait for the
    // DTR acknowledgement would take the whole bounded wait.
    EXPECT_LT(Clock::now() - t0, 400ms);
    EXPECT_EQ(session.Request(BuildGtwl(), true).outcome, SendOutcome::Answered);
    session.Close();
  }
}

}  // namespace
}  // namespace deze
