// The simulator on a pty, linked as COM4 in a private config home, with a session on it.
#pragma once

#include <gtest/gtest.h>

#include "session/device_session.h"
#include "pty_peer.h"
#include "received_frames.h"
#include "recording_prompter.h"
#include "simulator.h"

namespace deze::test {

inline sim::TimePoint In(std::chrono::milliseconds ms) { return sim::Clock::now() + ms; }

class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(int baud = 921600) : m_baud(baud) {
    frames.Attach(session);
    wire.AttachTap(session);
  }

  void SetUp() override {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = m_baud;
    Configure(o);
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
  }

  // A fixture's own unit set-up, before the simulator starts.
  virtual void Configure(sim::SimOptions&) {}

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const Bytes& r : simulator.Requests()) out.push_back(CodeOf(r.data(), r.size()));
    return out;
  }

  int m_baud;
  TempConfigHome home;
  sim::Simulator simulator;
  RecordingPrompter prompter;
  // Before the session: its receive thread feeds them.
  ReceivedFrames frames;  // what no transaction took (the sink)
  ReceivedFrames wire;    // every frame received, answers included (the receive tap)
  DeviceSession session;
};

}  // namespace deze::test
