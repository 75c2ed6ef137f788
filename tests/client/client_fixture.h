// The simulated unit on a pty as COM4, with the laser on, and a front-end's unit link to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/stop_token.h"
#include "client/unit_link.h"
#include "pty_peer.h"
#include "simulator.h"

namespace deze::test {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = 921600;
    Configure(o);
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
    {
      auto m = simulator.Model();
      m->SetLaserOn(true);
      m->SetWavelengthPm(1310000);
    }
    client::PortSpec port;
    ASSERT_TRUE(client::ParsePort("COM4", 921600, &port, &err)) << err;
    stop = std::make_unique<client::StopToken>();  // a fresh one for each start of the fixture
    link = std::make_unique<client::UnitLink>(port, *stop, nullptr);
  }
  void TearDown() override {
    link.reset();
    simulator.Stop();
  }
  // A test's own unit set-up, before the simulator starts.
  virtual void Configure(sim::SimOptions&) {}

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const Bytes& r : simulator.Requests()) out.push_back(CodeOf(r.data(), r.size()));
    return out;
  }
  int Count(const std::string& code) const {
    int n = 0;
    for (const std::string& c : Codes()) n += c == code;
    return n;
  }

  TempConfigHome home;
  sim::Simulator simulator;
  std::unique_ptr<client::StopToken> stop;
  std::unique_ptr<client::UnitLink> link;
};

}  // namespace deze::test
