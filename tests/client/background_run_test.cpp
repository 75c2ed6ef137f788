// A job on its own thread: items reach the caller in order through a bounded queue, the
// caller is told of each and of the end, and a cancel ends the job and keeps what it
// measured. Then a real scan and monitor that way.
#include "client/background_run.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/scan_job.h"
#include "client_fixture.h"
#include "ops/scan.h"

namespace deze::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IntRun = client::BackgroundRun<int, std::string>;

TEST(BackgroundRunTest, ItemsArriveInOrderAndTheResultAfterThem) {
  IntRun run(4, nullptr);
  run.Start([](const IntRun::Push& push) {
    for (int i = 0; i < 10; ++i) push(i);
    return std::string("done");
  });
  std::vector<int> taken;
  while (taken.size() < 10) {
    const auto item = run.Take(Clock::now() + 10s);
    ASSERT_TRUE(item.has_value());
    taken.push_back(*item);
  }
  run.Join();
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(run.Ended());
  EXPECT_FALSE(run.Take(Clock::now() + 10s).has_value()) << "nothing after the end";
  EXPECT_EQ(run.ResultIfEnded(), "done");
}

TEST(BackgroundRunTest, TheJobWaitsWhileTheQueueIsFull) {
  std::mutex mu;
  std::condition_variable cv;
  int attempts = 0;  // pushes begun
  IntRun run(2, nullptr);
  run.Start([&](const IntRun::Push& push) {
    for (int i = 0; i < 3; ++i) {
      {
        std::lock_guard<std::mutex> lock(mu);
        ++attempts;
      }
      cv.notify_all();
      push(i);
    }
    return std::string("done");
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return attempts == 3; }));
  }
  // The third push has begun, and the queue holds only the first two.
  EXPECT_FALSE(run.ResultIfEnded().has_value()) << "the job is held at the third item";
  const auto rest = run.TakeRest();
  EXPECT_EQ(std::vector<int>(rest.begin(), rest.end()), (std::vector<int>{0, 1}));
  EXPECT_EQ(run.Take(Clock::now() + 10s), 2);
  run.Join();
  EXPECT_EQ(run.ResultIfEnded(), "done");
}

TEST(BackgroundRunTest, CancelEndsTheJobAndKeepsWhatItHanded) {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  int cancels = 0;
  IntRun run(8, [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
      ++cancels;
    }
    cv.notify_all();
  });
  run.Start([&](const IntRun::Push& push) {
    push(7);
    std::unique_lock<std::mutex> lock(mu);
    // Bounded, but far longer than any run of the test: only the cancel ends it in time.
    const bool ended = cv.wait_for(lock, 60s, [&] { return cancelled; });
    return std::string(ended ? "cancelled" : "timed out");
  });
  EXPECT_EQ(run.Take(Clock::now() + 10s), 7);
  const auto t0 = Clock::now();
  run.CancelAndJoin();
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_EQ(run.ResultIfEnded(), "cancelled");
  EXPECT_GE(cancels, 1);
}

TEST(BackgroundRunTest, TheCallerIsToldOfEachItemAndOfTheEndOnTheJobsThread) {
  // In lock step: each notification waits until the caller has taken what it announced,
  // which the caller can only do while the run's lock is free.
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  int handled = 0;
  bool heldTheLock = false;
  std::thread::id jobThread;
  std::vector<std::thread::id> toldOn;
  IntRun run(4, nullptr, [&] {
    std::unique_lock<std::mutex> lock(mu);
    toldOn.push_back(std::this_thread::get_id());
    const int n = ++told;
    cv.notify_all();
    if (!cv.wait_for(lock, 10s, [&] { return handled == n; })) heldTheLock = true;
  });
  run.Start([&](const IntRun::Push& push) {
    {
      std::lock_guard<std::mutex> lock(mu);
      jobThread = std::this_thread::get_id();
    }
    for (int i = 0; i < 3; ++i) push(i);
    return std::string("done");
  });
  // What each notification found: the items queued and whether the job had ended.
  std::vector<std::vector<int>> items;
  std::vector<std::optional<std::string>> ends;
  for (int n = 1; n <= 4; ++n) {
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return told == n; })) << "notification " << n;
    }
    // The result first: once it is there, every item is in the queue.
    ends.push_back(run.ResultIfEnded());
    const auto rest = run.TakeRest();
    items.emplace_back(rest.begin(), rest.end());
    {
      std::lock_guard<std::mutex> lock(mu);
      handled = n;
    }
    cv.notify_all();
  }
  run.Join();
  EXPECT_EQ(items, (std::vector<std::vector<int>>{{0}, {1}, {2}, {}}));
  EXPECT_EQ(ends, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                           std::string("done")}));
  EXPECT_FALSE(heldTheLock) << "a notification came with the run's lock held";
  EXPECT_EQ(told, 4) << "one per item and one for the end";
  EXPECT_EQ(toldOn, std::vector<std::thread::id>(4, jobThread));
}

class ScanJobTest : public ClientTest {};

TEST_F(ScanJobTest, AScanHandsItsPointsOverAndEndsCompleted) {
  ScanSettings s;
  s.startNm = 1300;
  s.stopNm = 1302;
  s.stepNm = 1;
  client::ScanJob job(*link,
                      [s](client::ScanLink& l, const ScanPointSink& sink, std::string* message) {
                        ScanCancel& cancel = l.Cancel();
                        const ScanResult r = RunScan(s, l.Exchange(), cancel, sink);
                        *message = r.message;
                        return r.end;
                      });
  std::vector<double> setNm;
  while (!job.Ended()) {
    if (const auto p = job.Take(Clock::now() + 10s)) setNm.push_back(p->setNm);
    ASSERT_FALSE(setNm.size() > 3);
  }
  job.Join();
  EXPECT_EQ(setNm, (std::vector<double>{1300, 1301, 1302}));
  const auto end = job.End();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->end, ScanEnd::Completed);
  EXPECT_FALSE(end->failure.has_value());
}

TEST_F(ScanJobTest, ACancelledMonitorEndsStoppedWithItsPoints) {
  MonitorSettings s;
  s.intervalS = 3600;  // the second point is never due: only the cancel ends the run
  client::ScanJob job(*link,
                      [s](client::ScanLink& l, const ScanPointSink& sink, std::string* message) {
                        const MonitorResult r = RunMonitor(s, l.Exchange(), l.Cancel(), sink);
                        *message = r.message;
                        return r.end;
                      });
  const auto first = job.Take(Clock::now() + 10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->index, 0);
  job.CancelAndJoin();
  const auto end = job.End();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->end, ScanEnd::Stopped);
  ASSERT_TRUE(end->failure.has_value());
  EXPECT_EQ(end->failure->kind, client::FailureKind::Interrupted);
}

}  // namespace
}  // namespace deze::test
