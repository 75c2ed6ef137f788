// The simulated unit on a pty, reachable as COM4 from a dezectl child (which inherits the
// private XDG_CONFIG_HOME), and helpers to look at what the unit was sent.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_process.h"
#include "wire/frame.h"
#include "pty_peer.h"
#include "simulator.h"

namespace deze::test {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!m_startInSetUp) return;
    sim::SimOptions o;
    o.unit.fixedPower = true;  // most commands are checked against a flat 6 dBm
    StartSim(o);
  }

  void StartSim(sim::SimOptions o) {
    o.link = "COM4";
    o.baud = 921600;
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
  }

  // The unit as most commands expect it: laser on at 1310 nm, no sweep.
  void LaserOn(int32_t pm = 1310000) {
    auto m = simulator.Model();
    m->SetLaserOn(true);
    m->SetWavelengthPm(pm);
  }

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const Bytes& r : simulator.Requests()) out.push_back(CodeOf(r.data(), r.size()));
    return out;
  }
  std::string LastRequestHex() const {
    const auto r = simulator.Requests();
    return r.empty() ? std::string() : ToHex(r.back());
  }

  // Each line of stdout parsed as JSON; a line that is not JSON fails the test.
  static std::vector<Json> JsonLines(const std::string& out) {
    std::vector<Json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json j = Json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
      objects.push_back(j);
    }
    return objects;
  }

  std::string TempFile(const std::string& name, const Bytes& bytes) {
    const std::string path = home.dir() + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  bool m_startInSetUp = true;
  TempConfigHome home;
  sim::Simulator simulator;
};

// A firmware image of `pages` pages with recognisable contents.
inline Bytes MakeFirmware(int pages) {
  Bytes img(static_cast<std::size_t>(pages) * kPageSize);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>((i * 13 + i / 1024) & 0xFF);
  const char magic[] = "VIZUZU";
  std::copy(magic, magic + 6, img.begin());
  img[8] = static_cast<uint8_t>(pages >> 8);
  img[9] = static_cast<uint8_t>(pages & 0xFF);
  return img;
}

}  // namespace deze::test
