// The window on a unit behind ser2net: its COM list stays, and COM4 maps to an rfc2217://
// URL through a one-line file in the mapping folder.
#include <fstream>

#include "gui_support.h"
#include "ser2net_server.h"

namespace deze::test {
namespace {

class WindowNetworkTest : public WindowTest {};

TEST_F(WindowNetworkTest, ComNameMappedToARfc2217UrlDrivesTheUnitThroughSer2net) {
  if (!Ser2net::Installed()) GTEST_SKIP() << "ser2net is not installed (scripts/install-deps.sh)";
  StartSimulator();
  Ser2net server;
  ASSERT_TRUE(server.Start(simulator.SlavePath()));
  std::filesystem::remove(home.PortLink(4));  // the simulator's link: a URL instead
  std::ofstream(home.PortLink(4)) << server.Rfc2217Url() << "\n";

  OpenWindow();
  ConfigureAndLaserOn();
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(RequestCodes().back(), "LSON");
  EXPECT_EQ(app->State().devicePath, server.Rfc2217Url());
}

}  // namespace
}  // namespace deze::test
