// The simulated power meter: the device under test's shapes, the meter's fault switches, its
// SCPI answers to the laser's light, and the server on loopback following the simulated
// laser's wavelength.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "meter_server.h"

namespace deze::sim {
namespace {

// Checks a simulated optical power meter at three levels: how device strings are parsed and what
// they transmit, how the SCPI model replies to a given light, and how a TCP server answers with
// the light of a running simulated laser. The model tests pass the light by hand with each Handle
// call, so they need neither sockets nor waiting. The loopback tests start a Simulator, give
// LightOf(sim) to a MeterServer and ask through LineClient. Dut parses a device string for them
// and marks the test failed if the string is refused.
DeviceUnderTest Dut(const std::string& text) {
  DeviceUnderTest d;
  std::string error;
  EXPECT_TRUE(ParseDeviceUnderTest(text, &d, &error)) << error;
  return d;
}

TEST(DeviceUnderTestShape, NotchCombAndEdgeAtTheirMarks) {
  struct Case {
    const char* dut;
    double nm;
    double db;
    double tolerance;
  };
  // A 20 dB notch takes 0.99 of the light at its centre and 0.99 / (1 + (2 * offset / FWHM)^2)
  // elsewhere, so 10 nm away with FWHM 0.2 it takes 0.99 / 10001. The comb repeats such a dip at
  // whole multiples of its spacing; 1310.425 lies 0.025 nm, half the 0.05 width, from the tooth at
  // 1310.4. The edge rows keep a floor of 1e-4 under the blocked share, which gives 0.9 + 0.1e-4
  // at 1299.
  const Case cases[] = {
      {"none", 1310.0, 0.0, 1e-12},
      {"notch:1310.5:0.2:20", 1310.5, -20.0, 1e-9},
      // Half the light that the notch takes at its centre, at FWHM/2 either side.
      {"notch:1310.5:0.2:20", 1310.4, 10.0 * std::log10(1.0 - 0.99 / 2.0), 1e-9},
      {"notch:1310.5:0.2:20", 1310.6, 10.0 * std::log10(1.0 - 0.99 / 2.0), 1e-9},
      {"notch:1310.5:0.2:20", 1320.5, 10.0 * std::log10(1.0 - 0.99 / 10001.0), 1e-9},
      {"comb:0.8:0.05:15", 1310.4, -15.0, 1e-9},  // 1638 * 0.8
      {"comb:0.8:0.05:15", 1311.2, -15.0, 1e-9},
      {"comb:0.8:0.05:15", 1310.425, 10.0 * std::log10(1.0 - (1.0 - std::pow(10.0, -1.5)) / 2.0),
       1e-9},
      {"edge:1300:2", 1290.0, 0.0, 1e-3},
      {"edge:1300:2", 1300.0, 10.0 * std::log10(0.5 + 0.5e-4), 1e-9},
      {"edge:1300:2", 1299.0, 10.0 * std::log10(0.9 + 0.1e-4), 1e-6},  // 90 % at -width/2
      {"edge:1300:2", 1301.0, 10.0 * std::log10(0.1 + 0.9e-4), 1e-6},  // 10 % at +width/2
      {"edge:1300:2", 1400.0, -kEdgeBlockDb, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dut) + " at " + std::to_string(c.nm));
    EXPECT_NEAR(TransmissionDb(Dut(c.dut), c.nm), c.db, c.tolerance);
  }
}

TEST(DeviceUnderTestShape, MalformedDevicesAreRefused) {
  for (const char* text : {"", "notch", "notch:1310:0.2", "notch:1310:0:20", "notch:a:0.2:20",
                           "comb:0:0.1:10", "edge:1300", "edge:1300:-1", "none:1", "filter:1:2"}) {
    SCOPED_TRACE(text);
    DeviceUnderTest d;
    std::string error;
    // A refusal must also leave a message, because callers such as Dut print it as the reason.
    EXPECT_FALSE(ParseDeviceUnderTest(text, &d, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The text is a kind, a delay in milliseconds for late only, and an optional @N naming the first
// query hit. N counts from 1 and is 1 when left out, so silent@0 is refused.
TEST(MeterFaults, SyntaxAndFromWhichQuery) {
  struct Case {
    const char* text;
    bool ok;
    MeterFault::Kind kind;
    uint64_t from;
    int delayMs;
  };
  const Case cases[] = {
      {"silent", true, MeterFault::Kind::Silent, 1, 0},
      {"garbage@12", true, MeterFault::Kind::Garbage, 12, 0},
      {"late:800@3", true, MeterFault::Kind::Late, 3, 800},
      {"late", false, {}, 0, 0},
      {"late:-5", false, {}, 0, 0},
      {"silent@0", false, {}, 0, 0},
      {"silent@x", false, {}, 0, 0},
      {"noisy", false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MeterFault f;
    std::string error;
    ASSERT_EQ(ParseMeterFault(c.text, &f, &error), c.ok) << error;
    // After a refusal the fault's fields are not compared, so the {} kinds in the table are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.fromQuery, c.from);
    EXPECT_EQ(f.delay.count(), c.delayMs);
  }
}

// Power is in thousandths of a dBm and wavelength in picometres: Light(6000, 1310500) is 6 dBm at
// 1310.5 nm. Raising tunes tells the model that the laser was tuned again, even to the same
// wavelength.
LaserLight Light(double mdbm, int32_t pm, uint64_t tunes = 1) {
  return LaserLight{mdbm, pm, tunes};
}

TEST(MeterModel, ReadsTheLaserThroughTheDeviceInEitherUnit) {
  MeterConfig c;
  c.device = Dut("notch:1310.5:0.2:20");
  c.noiseMdb = 0;
  PowerMeterModel m(c);
  EXPECT_EQ(m.Handle("*IDN?", Light(0, 0))->line, PowerMeterModel::kIdentity);
  // 6 dBm less the 20 dB at the notch centre gives -14. Noise is set to 0 above, so exact strings
  // can be compared.
  EXPECT_EQ(m.Handle("READ:POW?", Light(6000, 1310500))->line, "-14.0000");
  // 9.5 nm off centre the notch takes 0.99 / 9026 of the light, about 0.0005 dB, hence 5.9995 and
  // not 6. The lower-case header also shows that case does not matter.
  EXPECT_EQ(m.Handle("read:pow?", Light(6000, 1320000))->line.substr(0, 6), "5.9995");
  EXPECT_EQ(m.Handle("FETC:POW?", Light(0, 0))->line.substr(0, 6), "5.9995")
      << "FETCh gives the last reading again";
  EXPECT_EQ(m.Handle("READ:POW?", {std::nullopt, 1310500, 1})->line, "-9.900000E+37")
      << "nothing while the laser is off";

  // A command without a question mark gets no line back; the query that follows confirms that the
  // unit changed.
  EXPECT_FALSE(m.Handle("SENS:POW:UNIT W", Light(0, 0)).has_value());
  EXPECT_EQ(m.Handle("SENS:POW:UNIT?", Light(0, 0))->line, "W");
  // 0 dBm is 1 mW, and 20 dB less is 10 uW, or 1E-05 W. With the laser off the watt reading is a
  // plain zero, while dBm needs the -9.9E+37 marker because zero power has no logarithm.
  EXPECT_EQ(m.Handle("READ:POW?", Light(0, 1310500))->line, "1.000000E-05") << "-20 dBm";
  EXPECT_EQ(m.Handle("READ:POW?", {std::nullopt, 1310500, 1})->line, "0.000000E+00");

  EXPECT_FALSE(m.Handle("SENS:POW:UNIT PARSEC", Light(0, 0)).has_value());
  EXPECT_FALSE(m.Handle("FROB?", Light(0, 0)).has_value()) << "an unknown query has no answer";
  // Errors queue up and each SYST:ERR? takes out the oldest, so the bad unit is reported before
  // the unknown header, and then the queue is empty.
  EXPECT_EQ(m.Handle("SYST:ERR?", Light(0, 0))->line, "-224,\"Illegal parameter value\"");
  EXPECT_EQ(m.Handle("SYST:ERR?", Light(0, 0))->line, "-113,\"Undefined header\"");
  EXPECT_EQ(m.Handle("SYST:ERR?", Light(0, 0))->line, "0,\"No error\"");
}

TEST(MeterModel, NoiseIsSeededAndStartsAgainAtEachTune) {
  MeterConfig c;
  c.noiseSeed = 7;
  PowerMeterModel a(c), b(c);
  std::string first[3];
  for (std::string& s : first) s = a.Handle("READ:POW?", Light(0, 1310000, 1))->line;
  // Two equal readings in a row are allowed, since rounding to four decimals can make them match;
  // only three equal ones fail.
  EXPECT_FALSE(first[0] == first[1] && first[1] == first[2]) << "the readings vary";
  for (const std::string& s : first) {
    EXPECT_NEAR(std::stod(s), 0.0, 0.005 + 1e-9);
    // b has the same seed and sees the same queries in the same order, so it must repeat a's
    // readings one by one.
    EXPECT_EQ(b.Handle("READ:POW?", Light(0, 1310000, 1))->line, s);
  }
  EXPECT_EQ(a.Handle("READ:POW?", Light(0, 1310000, 2))->line, first[0])
      << "a new tune to the same wavelength gives the same first reading";
}

TEST(MeterModel, FaultsHitFromTheirQueryOn) {
  MeterConfig c;
  // Passing nullptr for the error is accepted here because the text is valid.
  ASSERT_TRUE(ParseMeterFault("silent@3", &c.fault, nullptr));
  PowerMeterModel silent(c);
  EXPECT_TRUE(silent.Handle("*IDN?", Light(0, 0)).has_value());
  EXPECT_TRUE(silent.Handle("READ:POW?", Light(0, 1310000)).has_value());
  // The *IDN? counts as query 1 and the first reading as query 2, so this third query is the first
  // without an answer, and the fourth stays silent too.
  EXPECT_FALSE(silent.Handle("READ:POW?", Light(0, 1310000)).has_value());
  EXPECT_FALSE(silent.Handle("*IDN?", Light(0, 0)).has_value());

  // c.fault still holds silent@3 here, so parsing must also set the first query back to 1 for this
  // very first *IDN? to be late.
  ASSERT_TRUE(ParseMeterFault("late:250", &c.fault, nullptr));
  EXPECT_EQ(PowerMeterModel(c).Handle("*IDN?", Light(0, 0))->delay.count(), 250);

  ASSERT_TRUE(ParseMeterFault("garbage@2", &c.fault, nullptr));
  PowerMeterModel garbage(c);
  EXPECT_EQ(garbage.Handle("*IDN?", Light(0, 0))->line, PowerMeterModel::kIdentity);
  const std::string g = garbage.Handle("READ:POW?", Light(0, 1310000))->line;
  // Garbage has no digits at all, so a client cannot mistake it for a reading.
  EXPECT_EQ(g.find_first_of("0123456789"), std::string::npos) << g;
}

// A blocking loopback client with bounded waits.
class LineClient {
 public:
  explicit LineClient(int port) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // A constructor cannot use ASSERT, which returns a value-less failure, so a failed connect is
    // only recorded and the test runs on.
    EXPECT_EQ(connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~LineClient() { close(m_fd); }
  // Sends one line and returns the first line that comes back, or a marker in brackets. An answer
  // arriving after the timeout stays in the socket and is what the next Ask returns.
  std::string Ask(const std::string& line, int timeoutMs = 5000) {
    const std::string out = line + "\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    EXPECT_EQ(send(m_fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    std::string in;
    // One deadline covers the whole line, so an answer trickling in piece by piece cannot stretch
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (in.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{m_fd, POLLIN, 0};
      // The left <= 0 test has to come first, because poll takes a negative timeout as no limit.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "(no answer)";
      char buf[256];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) return "(closed)";
      in.append(buf, static_cast<std::size_t>(n));
    }
    return in.substr(0, in.find('\n'));
  }

 private:
  int m_fd = -1;
};

TEST(MeterServerOnLoopback, FollowsTheSimulatedLaser) {
  SimOptions o;
  o.link.clear();
  o.unit.fixedPower = true;
  o.unit.powerNoiseMdbm = 0;
  Simulator sim;
  std::string error;
  ASSERT_TRUE(sim.Start(o, &error)) << error;
  MeterConfig c;
  c.device = Dut("notch:1310.5:0.2:20");
  c.noiseMdb = 0;
  MeterServer server;
  // Port 0 lets the kernel pick a free port, which Port() then reports.
  ASSERT_TRUE(server.Start("127.0.0.1:0", c, LightOf(sim), &error)) << error;
  ASSERT_GT(server.Port(), 0);

  LineClient client(server.Port());
  EXPECT_EQ(client.Ask("*IDN?"), PowerMeterModel::kIdentity);
  EXPECT_EQ(client.Ask("READ:POW?"), "-9.900000E+37") << "the laser starts off";
  {
    // The model handle lives only in this block, so it is released before the next Ask makes the
    // server look at the laser.
    auto m = sim.Model();
    m->SetLaserOn(true);
    m->SetWavelengthPm(1310500);
  }
  EXPECT_EQ(client.Ask("READ:POW?"), "-14.0000") << "6 dBm out, 20 dB down in the notch";
  {
    auto m = sim.Model();
    m->SetWavelengthPm(1310400);
  }
  // 6 dBm + 10 * log10(1 - 0.495) = 6 - 2.9671 = 3.0329.
  EXPECT_EQ(client.Ask("READ:POW?"), "3.0329") << "half the light taken at FWHM/2";
  // The server goes first because it takes its light from the simulator.
  server.Stop();
  sim.Stop();
}

TEST(MeterServerOnLoopback, ALateAnswerComesLateAndASilentMeterSaysNothing) {
  SimOptions o;
  o.link.clear();
  Simulator sim;
  std::string error;
  ASSERT_TRUE(sim.Start(o, &error)) << error;
  MeterConfig c;
  ASSERT_TRUE(ParseMeterFault("late:300@2", &c.fault, &error)) << error;
  MeterServer late;
  ASSERT_TRUE(late.Start("127.0.0.1:0", c, LightOf(sim), &error)) << error;
  LineClient client(late.Port());
  EXPECT_EQ(client.Ask("*IDN?"), PowerMeterModel::kIdentity);
  // The answer is due after 300 ms, so a 100 ms wait gives up and leaves it on its way to the next
  // Ask.
  EXPECT_EQ(client.Ask("*IDN?", 100), "(no answer)") << "not yet";
  EXPECT_EQ(client.Ask("SYST:ERR?"), PowerMeterModel::kIdentity) << "the late one, then";

  ASSERT_TRUE(ParseMeterFault("silent", &c.fault, &error)) << error;
  MeterServer silent;
  ASSERT_TRUE(silent.Start("127.0.0.1:0", c, LightOf(sim), &error)) << error;
  LineClient quiet(silent.Port());
  EXPECT_EQ(quiet.Ask("*IDN?", 300), "(no answer)");

  MeterServer taken;
  // The silent server still holds its port, so a second bind must fail. The next Start shows that
  // a host name is refused too: the address has to be numeric IPv4.
  EXPECT_FALSE(taken.Start("127.0.0.1:" + std::to_string(silent.Port()), c, LightOf(sim), &error));
  EXPECT_FALSE(taken.Start("localhost:5025", c, LightOf(sim), &error));
  EXPECT_NE(error.find("IPV4:PORT"), std::string::npos) << error;
}

}  // namespace
}  // namespace deze::sim
