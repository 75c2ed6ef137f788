// The flash runner against the simulated unit, which checks every page it was sent against
// the image: how each download ends, what the hooks see, and what reaches the unit.
#include "client/firmware_flash.h"

#include <atomic>
#include <stdexcept>

#include "client_fixture.h"
#include "firmware_images.h"

namespace deze::test {
namespace {

using client::FailureKind;
using client::FlashHooks;
using client::FlashOutcome;
using client::FlashProgress;

// The simulator gets the same image that the tests flash, and gets it through Configure because
// the expected firmware has to be in the options before the base SetUp starts the unit.
class FirmwareFlashTest : public ClientTest {
 protected:
  void Configure(sim::SimOptions& o) override { o.expectedFirmware = MakeImage(kPages); }
  static FirmwareImage Image() {
    const Bytes bytes = MakeImage(kPages);
    FirmwareImage image;
    // A fatal assertion can only be used in a function that returns void, so a bad image is noted
    // here and the test goes on.
    EXPECT_EQ(CheckImage(bytes.data(), bytes.size(), &image), ImageVerdict::Ok);
    return image;
  }
  sim::FirmwareReport Report() { return simulator.Model()->Firmware(); }

  static constexpr int kPages = 3;
};

// The cases differ in the injected fault and the retries allowed. The DLFW fault spoils one
// answer: with one retry the page gets through on the second try, with none the same fault ends
// the download.
TEST_F(FirmwareFlashTest, DownloadEndsByTheUnitsAnswersAndTheRetryRule) {
  struct Case {
    const char* name;
    const char* fault;  // nullptr: none
    int retries;
    FlashOutcome::End end;
    FailureKind kind;  // of the failure, when Failed
    bool installed;
  };
  const Case cases[] = {
      {"clean", nullptr, 0, FlashOutcome::End::Completed, FailureKind::None, true},
      {"an error within the retries", "status:DLFW:2", 1, FlashOutcome::End::Completed,
       FailureKind::None, true},
      {"an error with no retries left", "status:DLFW:2", 0, FlashOutcome::End::Failed,
       FailureKind::UnitError, false},
      {"the laser does not go off", "timeout:LSOF", 3, FlashOutcome::End::Failed,
       FailureKind::NoAnswer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already started the unit once for this test, so it is taken down before each
    // new start. Every case needs its own request log and an empty firmware report, since the
    // checks below look at the first request and at counts over the whole log.
    TearDown();
    SetUp();
    if (c.fault) {
      ASSERT_TRUE(simulator.Inject(c.fault));
    }
    FlashHooks hooks;
    hooks.retries = c.retries;
    const FlashOutcome out = client::FlashFirmware(*link, Image(), hooks);
    EXPECT_EQ(out.end, c.end);
    // A failure is present exactly when the end is Failed, so a caller may read it on that end and
    // no other.
    EXPECT_EQ(out.failure.has_value(), c.end == FlashOutcome::End::Failed);
    if (out.failure) {
      EXPECT_EQ(out.failure->kind, c.kind) << out.failure->reason;
    }
    EXPECT_EQ(out.pageCount, kPages);
    // How many pages were confirmed is fixed only for a download that completed; a failed one may
    // have stopped at any page.
    if (c.installed) {
      EXPECT_EQ(out.pagesConfirmed, kPages);
    }
    EXPECT_EQ(Report().installed, c.installed) << Report().mismatch;
    EXPECT_EQ(out.installSent, c.installed);
    const auto codes = Codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.front(), "LSOF") << "the laser goes off first";
    // Only the LSOF timeout case has this kind. Its three retries must not lead to a page being
    // sent while the laser may still be on.
    if (c.kind == FailureKind::NoAnswer) {
      EXPECT_EQ(Count("DLFW"), 0) << "no page without the laser off";
    }
  }
}

TEST_F(FirmwareFlashTest, ProgressComesOnTheCallingThreadPageByPage) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<FlashProgress> seen;
  bool elsewhere = false;
  FlashHooks hooks;
  hooks.progress = [&](const FlashProgress& p) {
    // The result is gathered with |= so that a single call from another thread stays recorded,
    // whatever thread the later calls come on.
    elsewhere |= std::this_thread::get_id() != caller;
    seen.push_back(p);
  };
  const FlashOutcome out = client::FlashFirmware(*link, Image(), hooks);
  ASSERT_EQ(out.end, FlashOutcome::End::Completed);
  EXPECT_FALSE(elsewhere);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().pagesConfirmed, kPages);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].pageCount, kPages);
    // Strictly greater means that no count is reported twice: 1, 2, 3 passes, 1, 1, 2 does not. A
    // retried page must therefore not repeat a report.
    if (i > 0) {
      EXPECT_GT(seen[i].pagesConfirmed, seen[i - 1].pagesConfirmed);
    }
    EXPECT_GE(seen[i].remainingS, 0.0);
  }
}

TEST_F(FirmwareFlashTest, TheRetryQuestionGoesToTheHook) {
  ASSERT_TRUE(simulator.Inject("status:DLFW:2"));
  std::atomic<int> asked{0};
  FlashHooks hooks;
  hooks.retries = 0;  // not used: the hook answers
  hooks.askRetry = [&] {
    ++asked;
    return true;
  };
  const FlashOutcome out = client::FlashFirmware(*link, Image(), hooks);
  EXPECT_EQ(out.end, FlashOutcome::End::Completed);
  // One spoiled answer leads to one question. With retries at 0, completing at all shows that the
  // hook's yes was what allowed the second try.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(Report().installed);
}

TEST_F(FirmwareFlashTest, EndingEarlyNeverSendsTheInstallRequest) {
  struct Case {
    const char* name;
    bool byStopToken;  // else by the keepGoing hook
  };
  for (const Case c : {Case{"stop request", true}, Case{"keepGoing hook", false}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    bool stopNow = false;
    FlashHooks hooks;
    // A report with no page confirmed yet is passed over. The stop is thus asked for after the
    // first of the three pages, when the download is under way but the install request is not yet
    // due.
    hooks.progress = [&](const FlashProgress& p) {
      if (p.pagesConfirmed < 1) return;
      if (c.byStopToken) stop->Request();
      stopNow = true;
    };
    hooks.keepGoing = [&] { return !stopNow; };
    const FlashOutcome out = client::FlashFirmware(*link, Image(), hooks);
    EXPECT_EQ(out.end, FlashOutcome::End::Interrupted);
    // Being interrupted is an end of its own and carries no failure, so a front-end need not show
    // an error for a stop it asked for.
    EXPECT_FALSE(out.failure.has_value());
    EXPECT_FALSE(out.installSent);
    EXPECT_EQ(Count("INFW"), 0);
    EXPECT_FALSE(Report().installed);
  }
}

// The hook refuses from its first call, yet LSOF is still sent, so the laser is off even when no
// page follows. The end is NotStarted and not Interrupted, which tells the caller that the unit
// received no part of the image.
TEST_F(FirmwareFlashTest, AStopBeforeTheFirstPageSendsNoPage) {
  FlashHooks hooks;
  hooks.keepGoing = [] { return false; };
  const FlashOutcome out = client::FlashFirmware(*link, Image(), hooks);
  EXPECT_EQ(out.end, FlashOutcome::End::NotStarted);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"LSOF"}));
}

TEST_F(FirmwareFlashTest, AnExceptionFromAHookEndsTheDownloadAndGoesOn) {
  FlashHooks hooks;
  // The hook throws at the first report it gets, which comes before the install request, so the
  // half-sent image must stay uninstalled.
  hooks.progress = [](const FlashProgress&) { throw std::runtime_error("from the hook"); };
  // The exception has to reach the caller with its own type; turning it into a failed outcome
  // would hide an error of the front-end's own code.
  EXPECT_THROW(client::FlashFirmware(*link, Image(), hooks), std::runtime_error);
  EXPECT_EQ(Count("INFW"), 0);
  EXPECT_FALSE(Report().installed);
}

}  // namespace
}  // namespace deze::test
