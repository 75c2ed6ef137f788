// SIGTERM and SIGINT sent to the process become a stop request.
#include "client/signal_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace deze::test {
namespace {

using namespace std::chrono_literals;

TEST(SignalWatcherTest, EachSignalBecomesAStopRequest) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    client::StopToken stop;
    // Made before any other thread of this test exists: the signal is blocked everywhere
    // and only the watcher takes it.
    client::SignalWatcher watcher(stop);
    ASSERT_TRUE(watcher.Watching());
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_TRUE(stop.WaitUntil(std::chrono::steady_clock::now() + 10s));
  }
}

}  // namespace
}  // namespace deze::test
