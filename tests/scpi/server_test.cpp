// The SCPI server in-process on loopback, in front of the simulated unit on a pty: the
// commands end to end, the error queue, bad input and the line limit, the connection limit,
// clients that go or fall silent, a unit that vanishes, a client that never reads, a sweep
// seen from two clients, and stopping.
#include "server.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "instrument.h"
#include "pty_peer.h"
#include "scpi_client.h"
#include "simulator.h"
#include "wire/answer_decoder.h"

namespace deze::test {
namespace {

using namespace std::chrono_literals;
using scpi::Instrument;
using scpi::Server;

class ScpiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimOptions o;
    o.link = "COM4";
    o.baud = 921600;
    o.unit.powerNoiseMdbm = 0;
    std::string err;
    ASSERT_TRUE(simulator.Start(o, &err)) << err;
    {
      auto m = simulator.Model();
      m->SetLaserOn(true);
      m->SetWavelengthPm(1310000);
    }
    client::PortSpec port;
    ASSERT_TRUE(client::ParsePort("COM4", 115200, &port, &err)) << err;
    instrument = std::make_unique<Instrument>(port, stop);
    server = std::make_unique<Server>(*instrument, stop);
    server->SetLogSink([this](const std::string& note) {
      {
        std::lock_guard<std::mutex> lock(m_notesMutex);
        m_notes.push_back(note);
      }
      m_notesCv.notify_all();
    });
    server->SetIdleTimeout(m_idleTimeout);
    ASSERT_TRUE(server->Listen("127.0.0.1:0", &err)) << err;
    const std::string address = server->Address();
    ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    m_port = std::stoi(address.substr(address.rfind(':') + 1));
    ASSERT_GT(m_port, 0);
    runner = std::thread([this] { server->Run(); });
  }

  void TearDown() override {
    stop.Request();
    if (runner.joinable()) runner.join();
    server.reset();
    instrument.reset();
    simulator.Stop();
  }

  std::unique_ptr<ScpiClient> Connect(int receiveBuffer = 0) {
    auto c = std::make_unique<ScpiClient>(m_port, receiveBuffer);
    EXPECT_TRUE(c->Connected());
    return c;
  }

  std::vector<std::string> Codes() const {
    std::vector<std::string> out;
    for (const Bytes& r : simulator.Requests()) out.push_back(CodeOf(r.data(), r.size()));
    return out;
  }

  // Waits until the server counts at most `n` connections.
  bool WaitActiveAtMost(std::size_t n, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (server->ActiveConnections() > n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);  // a count kept by other threads: looked at, not waited on
    }
    return true;
  }

  // The first note of the server's log that contains `text`; empty at the deadline.
  std::string WaitForNote(const std::string& text, std::chrono::milliseconds within = 5s) {
    std::unique_lock<std::mutex> lock(m_notesMutex);
    std::string found;
    m_notesCv.wait_for(lock, within, [&] {
      for (const std::string& n : m_notes)
        if (n.find(text) != std::string::npos) return !(found = n).empty();
      return false;
    });
    return found;
  }

  // "127.0.0.1:PORT" of a client's own end, as the server names it.
  static std::string LocalAddress(const ScpiClient& c) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  std::chrono::milliseconds m_idleTimeout{0};  // set before SetUp by a fixture that wants one
  std::mutex m_notesMutex;
  std::condition_variable m_notesCv;
  std::vector<std::string> m_notes;
  TempConfigHome home;
  sim::Simulator simulator;
  client::StopToken stop;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<Server> server;
  std::thread runner;
  int m_port = 0;
};

TEST_F(ScpiServerTest, CommandsReachTheUnitAndAnswerInOrder) {
  auto c = Connect();
  struct Step {
    const char* line;
    const char* answer;    // "" for a line that queries nothing
    int32_t wavelengthPm;  // the unit's wavelength afterwards; 0: not looked at
  } steps[] = {
      {"*IDN?", "Vizuzu,DEZE-77,SIM-000001,V2.05", 0},
      {"WAV?", "+1.310000000E-06", 0},
      {"wavelength:cw 1310.125NM;:SOUR:WAV?", "+1.310125000E-06", 1310125},
      // Whole picometres, rounded: not truncated by the conversion to nanometres.
      {"WAV 1.300001E-6", "", 1300001},
      {"WAV 1300002 PM", "", 1300002},
      {"WAV 1260.072NM", "", 1260072},  // 1260.072e-9 m * 1e12 is just below 1260072
      {"WAV 1.300003UM", "", 1300003},
      {"WAV 1.3101 E-6", "", 1310100},  // a blank before the exponent
      {"WAV MAX;:WAV?", "+1.360000000E-06", 1360000},
      {"WAV? MIN;:WAV? MAX", "+1.260000000E-06;+1.360000000E-06", 0},
      {"WAV 1310NM;:WAV:STEP 5PM;:WAV UP;:WAV?;:WAV:STEP?", "+1.310005000E-06;+5.000000000E-12",
       1310005},
      {"WAV DOWN;:WAV?", "+1.310000000E-06", 1310000},
      {"OUTP OFF;:OUTP?", "0", 0},
      {"OUTP:STAT ON;:OUTP?", "1", 0},
      // The one source and output by number, and booleans as numbers rounded.
      {"OUTP1 0.4;:OUTP1?;:OUTP -1;:OUTP?;:SOUR1:WAV?", "0;1;+1.310000000E-06", 0},
      {"MEAS:POW?;:UNIT:POW?", "+6.000000000E+00;DBM", 0},
      {"UNIT:POW W;:MEAS:POW?;:UNIT:POW?;:UNIT:POW DBM", "+3.981071706E-03;W", 0},
      {"SYST:TEMP?;:SYST:VERS?;*TST?", "+3.520000000E+01;1999.0;0", 0},
      // Hexadecimal, octal and binary numbers.
      {"*ESE #H10;*ESE?;*ESE #q17;*ESE?;*ESE #B1010;*ESE?;*ESE 0", "16;15;10", 0},
      {"WAV:SWE:MODE CONT;SPE 50;CYCL 3;STAR 1300NM;STOP 1.32UM;MODE?;SPE?;CYCL?;STAR?;STOP?",
       "CONT;50;3;+1.300000000E-06;+1.320000000E-06", 0},
      {"WAV:SWE:MODE STEP;STEP 2NM;DWEL 150MS;STEP?;DWEL?;:WAV:SWE:DWEL 2;DWEL?",
       "+2.000000000E-09;+1.500000000E-01;+2.000000000E+00", 0},
      {"WAV:SWE:SPE MAX;SPE?;SPE MIN;SPE?;CYCL DEF;CYCL?", "400;50;1", 0},
      {"SOUR:POW:REF:SCAN;:SYST:ERR?;:SYST:ERR:COUN?", "0,\"No error\";0", 0},
      {"*RST;:OUTP?;:WAV:SWE:MODE?;STAR?;STOP?;STEP?;CYCL?;DWEL?;SPE?",
       "0;MAN;+1.260000000E-06;+1.340000000E-06;+5.000000000E-09;1;+2.000000000E-01;400", 0},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(c->Send(s.line));
    if (*s.answer) {
      EXPECT_EQ(c->ReadLine(), std::optional<std::string>(s.answer)) << s.line;
    }
    if (s.wavelengthPm) {
      // The set request was answered before the line's end: the unit already has it.
      EXPECT_EQ(c->Query("*OPC?"), "1");
      EXPECT_EQ(simulator.Model()->WavelengthPm(), s.wavelengthPm) << s.line;
    }
  }
  EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"") << "no step left an error";
}

TEST_F(ScpiServerTest, RefusedCommandsQueueTheirErrorAndSendNothing) {
  struct Case {
    const char* line;
    const char* error;  // what SYST:ERR? then says (its start)
    int esr;            // *ESR? afterwards
  } cases[] = {
      {"WAV 2000NM", "-222,\"Data out of range; outside the unit's range", 16},
      {"WAV 1.2E-6", "-222,", 16},
      {"WAV 1310KM", "-131,\"Invalid suffix", 32},
      {"WAV 200MS", "-131,", 32},
      {"WAV", "-109,\"Missing parameter\"", 32},
      {"WAV 1,2", "-108,\"Parameter not allowed\"", 32},
      {"*IDN? 1", "-108,", 32},
      {"WAV 'x'", "-104,\"Data type error", 32},
      {"WAV:STEP 0", "-222,", 16},
      {"WAV:STEP 65536PM", "-222,", 16},
      {"OUTP 1E99999", "-222,", 16},
      {"WAV INF", "-222,", 16},
      {"WAV:SWE:CYCL NINF", "-222,", 16},
      {"OUTP NAN", "-222,", 16},
      {"*ESE #H1FF", "-222,", 16},
      {"*ESE #Q8", "-121,\"Invalid character in number", 32},
      // Checked before any conversion to whole picometres: no overflowed number in the text.
      {"WAV:STEP 1E300", "-222,\"Data out of range; the step is 1 to 65535 pm\"", 16},
      {"WAV 1E300", "-222,\"Data out of range; outside the unit's range 1260.000 to 1360.000 nm\"",
       16},
      {"WAV:SWE:STEP -1E300", "-222,\"Data out of range; step must be 0.001 to 80.000 nm\"", 16},
      {"SOUR2:WAV?", "-114,\"Header suffix out of range", 32},
      {"WAV:SWE:SPE 123", "-222,\"Data out of range; speed must be one of 400, 300", 16},
      {"WAV:SWE:SPE 400.5", "-222,", 16},
      {"WAV:SWE:CYCL 1.5", "-222,", 16},
      {"WAV:SWE:CYCL 70000", "-222,", 16},
      {"WAV:SWE:DWEL 66S", "-222,", 16},
      {"WAV:SWE:STAR 1500NM", "-222,", 16},
      {"WAV:SWE:MODE MAN;STAT START", "-221,\"Settings conflict; the sweep mode is MANual\"", 16},
      {"NOPE?", "-113,\"Undefined header\"", 32},
      {"MEAS:POW", "-113,", 32},  // a query-only header used as a setting
      {"SYST:VERS 1", "-113,", 32},
  };
  auto c = Connect();
  ASSERT_EQ(c->Query("*IDN?").value_or("").rfind("Vizuzu", 0), 0u);  // identity read beforehand
  for (const Case& k : cases) {
    const std::size_t sent = simulator.Requests().size();
    ASSERT_TRUE(c->Send(k.line));
    const auto answer = c->Query(":SYST:ERR?");
    ASSERT_TRUE(answer) << k.line;
    EXPECT_EQ(answer->rfind(k.error, 0), 0u) << k.line << " -> " << *answer;
    EXPECT_EQ(c->Query("*ESR?"), std::to_string(k.esr)) << k.line;
    EXPECT_EQ(simulator.Requests().size(), sent) << k.line << " sent something to the unit";
  }
}

TEST_F(ScpiServerTest, AFailedQueryAnswersNotANumberInItsPlaceAndQueuesItsError) {
  struct Case {
    const char* name;
    const char* fault;  // injected into the unit first; null: none
    bool laserOn;
    const char* line;
    const char* answer;  // at once: every query answers, the failed one 9.91E37
    const char* error;   // the first entry of the queue afterwards
  } cases[] = {
      // The unit's own error status: a positive number with the program's text for it.
      {"unit error", "status:3:GTWL", true, "SYST:VERS?;:WAV?;:SYST:VERS?", "1999.0;9.91E37;1999.0",
       "3,\"Requested data is NOT available !\""},
      {"laser off", nullptr, false, "MEAS:POW?;:WAV?", "9.91E37;+1.310000000E-06", "3,"},
      {"only query of its line", "status:3:GTWL", true, "WAV?", "9.91E37", "3,"},
      // The first request for the identity (no earlier case asked for it) fails.
      {"no identity", "status:3:SNFV", true, "*IDN?;:SYST:VERS?", "Vizuzu,DEZE-77,0,0;1999.0",
       "3,"},
      {"a setting's failure answers nothing", nullptr, false, "WAV:SWE:MODE CONT;STAT START;:WAV?",
       "+1.310000000E-06", "2,"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    simulator.Model()->SetLaserOn(k.laserOn);
    auto c = Connect();
    if (k.fault) {
      ASSERT_TRUE(simulator.Inject(k.fault));
    }
    EXPECT_EQ(c->Query(k.line), k.answer);
    const auto error = c->Query("SYST:ERR?");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind(k.error, 0), 0u) << *error;
    EXPECT_EQ(c->Query("SYST:ERR:COUN?"), "0");
  }
}

TEST_F(ScpiServerTest, NoAnswerFromTheUnitIsAHardwareError) {
  auto c = Connect();
  ASSERT_TRUE(simulator.Inject("timeout:LSPW"));
  EXPECT_EQ(c->Query("MEAS:POW?;:SYST:ERR?", 10s),
            "9.91E37;-240,\"Hardware error; no answer to LSPW within 2.3 s\"");
  EXPECT_EQ(c->Query("MEAS:POW?"), "+6.000000000E+00") << "the next command is served";
}

TEST_F(ScpiServerTest, CommandErrorDropsTheRestOfTheLineExecutionErrorDoesNot) {
  struct Case {
    const char* line;
    const char* outputAfter;
    const char* error;
  } cases[] = {
      {"OUTP OFF;NOPE;:OUTP ON", "0", "-113,"},
      {"OUTP OFF;:WAV 1,2;:OUTP ON", "0", "-108,"},
      {"OUTP OFF;:WAV 1310KM;:OUTP ON", "0", "-131,"},
      {"OUTP OFF;:WAV 1.3.1;:OUTP ON", "0", "-102,"},
      {"OUTP OFF;:WAV 2000NM;:OUTP ON", "1", "-222,"},
      {"OUTP OFF;:WAV:SWE:SPE 7;:OUTP ON", "1", "-222,"},
      {"OUTP OFF;:WAV 1e99999;:OUTP ON", "1", "-222,"},
      {"OUTP OFF;:WAV NINF;:OUTP ON", "1", "-222,"},
      {"OUTP OFF;:WAV #B2;:OUTP ON", "0", "-121,"},
  };
  auto c = Connect();
  for (const Case& k : cases) {
    ASSERT_TRUE(c->Send(k.line));
    EXPECT_EQ(c->Query("OUTP?"), k.outputAfter) << k.line;
    const auto error = c->Query("SYST:ERR?");
    ASSERT_TRUE(error) << k.line;
    EXPECT_EQ(error->rfind(k.error, 0), 0u) << k.line << " -> " << *error;
    EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"") << k.line;
  }
}

TEST_F(ScpiServerTest, SweepSettingsAreCheckedWhenGivenAndARefusedOneIsNotKept) {
  struct Case {
    const char* line;
    const char* error;  // SYST:ERR? afterwards (its start)
  } cases[] = {
      {"WAV:SWE:CYCL 0", "-222,\"Data out of range; cycles must be 1 to 65535\""},
      {"WAV:SWE:DWEL 0", "-222,\"Data out of range; dwell must be 1 to 65535 ms\""},
      {"WAV:SWE:DWEL 0.4MS", "-222,"},  // 0 ms once rounded
      {"WAV:SWE:STAR 1340NM", "-222,\"Data out of range; sweep start and stop must differ\""},
      {"WAV:SWE:STOP 1.2600004UM", "-222,\"Data out of range; sweep start and stop must differ\""},
      {"WAV:SWE:STEP 100NM", "-222,\"Data out of range; step must be 0.001 to 80.000 nm\""},
      {"WAV:SWE:STEP 0.4PM", "-222,"},
  };
  auto c = Connect();
  const std::string settings = "WAV:SWE:CYCL?;DWEL?;STAR?;STOP?;STEP?";
  const auto before = c->Query(settings);
  ASSERT_TRUE(before);
  for (const Case& k : cases) {
    ASSERT_TRUE(c->Send(k.line));
    const auto error = c->Query("SYST:ERR?");
    ASSERT_TRUE(error) << k.line;
    EXPECT_EQ(error->rfind(k.error, 0), 0u) << k.line << " -> " << *error;
    EXPECT_EQ(c->Query(settings), before) << k.line << " was kept";
  }
  // The edges are taken.
  EXPECT_EQ(c->Query("WAV:SWE:STEP 80NM;CYCL 65535;DWEL 1MS;STEP?;CYCL?;DWEL?"),
            "+8.000000000E-08;65535;+1.000000000E-03");
  // A span shorter than the step is the step's fault, not the stop's: refused at START.
  EXPECT_EQ(c->Query("WAV:SWE:STOP 1265NM;STOP?;:SYST:ERR?"), "+1.265000000E-06;0,\"No error\"");
  ASSERT_TRUE(c->Send("WAV:SWE:MODE STEP;STAT START"));
  EXPECT_EQ(c->Query("SYST:ERR?"),
            "-222,\"Data out of range; step must not exceed the sweep's span, 5.000 nm\"");
  EXPECT_EQ(c->Query("WAV:SWE?"), "0");
  EXPECT_EQ(simulator.Model()->Sweeping(), false);
}

TEST_F(ScpiServerTest, ClientThatStopsSendingGetsEveryAnswerButAHalfLineIsDiscarded) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("WAV:SWE:CYCL 3"));
  // The last line without its LF (the client meant 25): the end of the input drops it.
  ASSERT_TRUE(c->SendRaw("WAV?\n*IDN?\nWAV:SWE:CYCL 2"));
  ::shutdown(c->fd(), SHUT_WR);
  EXPECT_EQ(c->ReadLine(), "+1.310000000E-06");
  EXPECT_EQ(c->ReadLine(), "Vizuzu,DEZE-77,SIM-000001,V2.05");
  EXPECT_TRUE(c->WaitClosed(5s));
  auto other = Connect();
  EXPECT_EQ(other->Query("WAV:SWE:CYCL?;:SYST:ERR?"), "3;0,\"No error\"");
}

TEST_F(ScpiServerTest, FailedOnOffLeavesTheStateToTheUnitsNextAnswer) {
  struct Case {
    const char* fault;
    bool on;  // OUTP ON (else OUTP OFF); the unit carries it out either way
  } cases[] = {
      {"badsum:LSON", true},     {"truncate:LSON", true}, {"short:LSON", true},
      {"late:LSON:3000", true},  {"badsum:LSOF", false},  {"short:LSOF", false},
      {"late:LSOF:3000", false},
  };
  auto c = Connect();
  for (const Case& k : cases) {
    ASSERT_EQ(c->Query(k.on ? "OUTP OFF;:OUTP?" : "OUTP ON;:OUTP?"), k.on ? "0" : "1") << k.fault;
    ASSERT_TRUE(simulator.Inject(k.fault)) << k.fault;
    ASSERT_TRUE(c->Send(k.on ? "OUTP ON" : "OUTP OFF"));
    const auto error = c->Query("SYST:ERR?", 10s);
    ASSERT_TRUE(error) << k.fault;
    EXPECT_EQ(error->rfind("-240,", 0), 0u) << k.fault << " -> " << *error;
    ASSERT_EQ(simulator.Model()->LaserOn(), k.on) << k.fault;
    // A late answer may still be on its way: the state comes from the unit's state answer.
    EXPECT_EQ(c->Query("OUTP?", 10s), k.on ? "1" : "0") << k.fault;
    EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"") << k.fault;
  }
}

TEST_F(ScpiServerTest, LinesAreAtomicAcrossConnections) {
  constexpr int kLines = 150;
  std::atomic<int> foreign{0};
  auto writer = [&](int basePm) {
    ScpiClient c(m_port);
    if (!c.Connected()) {
      foreign += kLines;
      return;
    }
    for (int i = 0; i < kLines; ++i) {
      const long long pm = basePm + i;
      const auto answer =
          c.Query("WAV " + std::to_string(pm) + "PM;:WAV?", 10s).value_or("(nothing)");
      char expected[32];
      std::snprintf(expected, sizeof expected, "%+.9E", static_cast<double>(pm) * 1e-12);
      if (answer != expected) ++foreign;
    }
  };
  std::thread a(writer, 1300000), b(writer, 1320000);
  a.join();
  b.join();
  EXPECT_EQ(foreign.load(), 0) << "read-backs that were not the writer's own";
}

TEST_F(ScpiServerTest, BadInputIsReportedAndTheConnectionStays) {
  const std::string tooLong(scpi::kMaxLine + 100, 'A');
  std::string manyQueries;
  while (manyQueries.size() <= scpi::kMaxLine) manyQueries += "*IDN?;";
  struct Case {
    const char* name;
    std::string bytes;  // sent as they are, LF included
    const char* error;  // start of SYST:ERR?'s answer
  } cases[] = {
      {"binary garbage", std::string("\x00\xff\x13\x80\xaa\x55 WAV?\n", 12),
       "-101,\"Invalid character\""},
      {"NUL inside a header", std::string("*ID\0N?\n", 7), "-101,"},
      {"bytes above ASCII", "WAV \xc3\xa9\n", "-101,"},
      {"unterminated quote", "WAV:SWE:MODE 'CONT\n",
       "-102,\"Syntax error; unterminated quoted string\""},
      {"unknown header", "FOO:BAR?\n", "-113,\"Undefined header\""},
      {"line over 64 KiB", tooLong + "\n", "-223,\"Too much data"},
      // Its queries are never run: the whole line is dropped, not its first 64 KiB run.
      {"queries over 64 KiB", manyQueries + "\n", "-223,"},
  };
  for (const Case& k : cases) {
    auto c = Connect();
    ASSERT_TRUE(c->SendRaw(k.bytes)) << k.name;
    const auto answer = c->Query("SYST:ERR?");
    ASSERT_TRUE(answer) << k.name;
    EXPECT_EQ(answer->rfind(k.error, 0), 0u) << k.name << " -> " << *answer;
    EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"") << k.name << ": one error for one line";
    EXPECT_EQ(c->Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05") << k.name;
  }
}

TEST_F(ScpiServerTest, LineLimitDoesNotDependOnHowTheLineArrives) {
  // A message of exactly the limit and one byte over it, its CR LF not counted.
  std::string atLimit = "*IDN?";
  atLimit.resize(scpi::kMaxLine, ' ');
  const std::string overLimit = atLimit + " ";
  struct Split {
    const char* name;
    std::size_t fromEnd;  // the second write holds this many bytes of the end; 0: one write
  } splits[] = {{"one write", 0}, {"before CR", 2}, {"between CR and LF", 1}, {"mid-line", 100}};
  for (const bool over : {false, true}) {
    const std::string bytes = (over ? overLimit : atLimit) + "\r\n";
    for (const Split& k : splits) {
      SCOPED_TRACE(std::string(k.name) + (over ? ", over the limit" : ", at the limit"));
      auto c = Connect();
      ASSERT_EQ(c->Query("*STB?"), "0");
      const std::size_t first = bytes.size() - k.fromEnd;
      const uint64_t before = server->ReceivedBytes();
      ASSERT_TRUE(c->SendRaw(bytes.substr(0, first)));
      if (k.fromEnd > 0) {
        // The server holds the first part before the rest is sent: it reads them apart.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (server->ReceivedBytes() < before + first &&
               std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(1ms);  // a count kept by the connection's thread
        ASSERT_GE(server->ReceivedBytes(), before + first);
        ASSERT_TRUE(c->SendRaw(bytes.substr(first)));
      }
      if (over) {
        EXPECT_EQ(c->Query("SYST:ERR?").value_or("").rfind("-223,", 0), 0u);
      } else {
        EXPECT_EQ(c->ReadLine(), "Vizuzu,DEZE-77,SIM-000001,V2.05");
      }
      EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"");
    }
  }
}

TEST_F(ScpiServerTest, ErrorQueueIsPerConnectionAndOverflows) {
  auto a = Connect();
  auto b = Connect();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(a->Send("NOPE"));
  EXPECT_EQ(a->Query("SYST:ERR:COUN?"), "32");
  EXPECT_EQ(b->Query("SYST:ERR:COUN?"), "0");
  for (int i = 0; i < 31; ++i) ASSERT_EQ(a->Query("SYST:ERR?"), "-113,\"Undefined header\"") << i;
  EXPECT_EQ(a->Query("SYST:ERR?"), "-350,\"Queue overflow\"");
  EXPECT_EQ(a->Query("SYST:ERR?"), "0,\"No error\"");
}

TEST_F(ScpiServerTest, SeventeenthConnectionIsClosedWithoutAWordAndLogged) {
  std::vector<std::unique_ptr<ScpiClient>> clients;
  for (std::size_t i = 0; i < scpi::kMaxConnections; ++i) {
    clients.push_back(Connect());
    ASSERT_EQ(clients.back()->Query("*STB?"), "0") << i;
  }
  // Nothing that its first query would take for the answer: the connection just ends.
  auto extra = Connect();
  EXPECT_EQ(extra->Query("*IDN?"), std::nullopt);
  EXPECT_TRUE(extra->WaitClosed(5s)) << "closed, not left waiting";
  const std::string refused = WaitForNote("refused " + LocalAddress(*extra));
  ASSERT_NE(refused, "");
  EXPECT_NE(refused.find("all 16 connections are taken, by "), std::string::npos) << refused;
  for (const auto& c : clients)
    EXPECT_NE(refused.find(LocalAddress(*c)), std::string::npos) << "holders named: " << refused;
  // The same holders are not listed again for the next one.
  auto again = Connect();
  EXPECT_TRUE(again->WaitClosed(5s));
  const std::string repeated = WaitForNote("refused " + LocalAddress(*again));
  EXPECT_NE(repeated.find("by the same peers as before"), std::string::npos) << repeated;

  clients.front()->Close();
  ASSERT_TRUE(WaitActiveAtMost(scpi::kMaxConnections - 1, 5s));
  auto next = Connect();
  EXPECT_EQ(next->Query("*STB?"), "0") << "a freed place is served again";
}

TEST_F(ScpiServerTest, ClientsThatCloseWhileOpcWaitsFreeTheirPlacesAtOnce) {
  {
    auto starter = Connect();
    ASSERT_EQ(starter->Query("WAV:SWE:MODE CONT;SPE 50;STAR 1260NM;STOP 1360NM;CYCL 100;"
                             "STAT START;:WAV:SWE?"),
              "1");
  }
  ASSERT_TRUE(WaitActiveAtMost(0, 5s));
  // As VISA sessions do after their time-out: ask for the end of the sweep, then close.
  std::vector<std::unique_ptr<ScpiClient>> waiting;
  for (std::size_t i = 0; i < scpi::kMaxConnections; ++i) {
    waiting.push_back(Connect());
    ASSERT_EQ(waiting.back()->Query("*STB?"), "0") << i;
    ASSERT_TRUE(waiting.back()->Send("*OPC?")) << i;
  }
  const std::string firstAddress = LocalAddress(*waiting.front());
  for (auto& c : waiting) c->Close();
  ASSERT_TRUE(WaitActiveAtMost(scpi::kMaxConnections - 1, 1s)) << "a place is free within 1 s";
  auto late = Connect();
  EXPECT_EQ(late->Query("*STB?"), "0");
  EXPECT_TRUE(WaitActiveAtMost(1, 5s)) << "every closed client's place came free";
  EXPECT_NE(WaitForNote("closed " + firstAddress + ": it went while *OPC? or *WAI waited"), "");
  EXPECT_TRUE(simulator.Model()->Sweeping()) << "the sweep is the instrument's: it goes on";
}

TEST_F(ScpiServerTest, ConnectionsProbeTheirPeerWhileQuiet) {
  auto c = Connect();
  ASSERT_EQ(c->Query("*STB?"), "0");  // served: its options are set
  // The server runs in this process: its end of the connection is one of our descriptors.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  int serverEnd = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    if (fd != c->fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port) {
      serverEnd = fd;
      break;
    }
  }
  ASSERT_GE(serverEnd, 0) << "the server's end of the connection";
  auto option = [serverEnd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(serverEnd, level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // A peer that vanished is found within two minutes, a quiet one is not probed every second.
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int found = idle + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
  EXPECT_GE(idle, 10);
  EXPECT_LE(found, 120);
}

TEST_F(ScpiServerTest, ManyShortConnectionsLeaveNothingBehind) {
  for (int i = 0; i < 2000; ++i) {
    ScpiClient c(m_port);
    ASSERT_TRUE(c.Connected()) << i;
    if (i % 100 == 0) {
      // Served, or refused (closed) while earlier connections are still being wound up.
      const auto answer = c.Query("*STB?");
      EXPECT_TRUE(answer == "0" || (!answer && c.WaitClosed(1s)))
          << i << ": " << answer.value_or("(nothing)");
    }
  }
  // Every connection taken in and wound up: one still queued in the listen backlog would
  // take a place the moment it is accepted.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server->AcceptedConnections() < 2000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);  // a count kept by the accepting thread: looked at
  ASSERT_EQ(server->AcceptedConnections(), 2000u);
  EXPECT_TRUE(WaitActiveAtMost(0, 10s));
  auto c = Connect();
  EXPECT_EQ(c->Query("*STB?"), "0");
}

TEST_F(ScpiServerTest, UnitThatVanishesGivesHardwareErrorsAndIsReopened) {
  auto c = Connect();
  ASSERT_EQ(c->Query("WAV?"), "+1.310000000E-06");
  const unsigned generation = simulator.Generation();
  // The unit goes while a request waits for its answer.
  ASSERT_TRUE(simulator.Inject("timeout:GTWL"));
  const std::size_t before = simulator.Requests().size();
  ASSERT_TRUE(c->Send("WAV?;:SYST:ERR?"));
  ASSERT_TRUE(simulator.WaitForRequests(before + 1, sim::Clock::now() + 5s));
  simulator.HangUp(1500ms);
  const auto vanished = c->ReadLine();
  ASSERT_TRUE(vanished);
  EXPECT_EQ(vanished->rfind("9.91E37;-240,\"Hardware error; the port vanished", 0), 0u)
      << *vanished;
  // Until it is back the port cannot be opened.
  const auto missing = c->Query("WAV?;:SYST:ERR?");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("9.91E37;-241,\"Hardware missing; cannot open the port", 0), 0u)
      << *missing;
  ASSERT_TRUE(simulator.WaitForGeneration(generation + 1, sim::Clock::now() + 10s));
  EXPECT_EQ(c->Query("WAV?;:SYST:ERR?"), "+1.310000000E-06;0,\"No error\"")
      << "the next command opens the port again";
  EXPECT_EQ(c->Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05");
}

TEST_F(ScpiServerTest, UnitThatVanishedBetweenCommandsIsToldOnceThenReopened) {
  auto c = Connect();
  ASSERT_EQ(c->Query("WAV?"), "+1.310000000E-06");
  simulator.Stop();  // the pty and its link go away
  const auto vanished = c->Query("WAV?;:SYST:ERR?");
  ASSERT_TRUE(vanished);
  EXPECT_EQ(vanished->rfind("9.91E37;-240,\"Hardware error; the port vanished", 0), 0u)
      << *vanished;
  // The next command tries the port again: nothing is there.
  const auto missing = c->Query("WAV?;:SYST:ERR?");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("9.91E37;-241,\"Hardware missing; cannot open the port", 0), 0u)
      << *missing;
  // A unit at the same link again is found by the next command.
  sim::Simulator again;
  sim::SimOptions o;
  o.link = "COM4";
  o.baud = 921600;
  std::string err;
  ASSERT_TRUE(again.Start(o, &err)) << err;
  EXPECT_EQ(c->Query("WAV?;:SYST:ERR?"), "+1.310000000E-06;0,\"No error\"");
  EXPECT_EQ(c->Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05");
}

TEST_F(ScpiServerTest, PortMissingAtFirstIsFoundOnceTheUnitIsThere) {
  simulator.Stop();  // before anything opened the port
  auto c = Connect();
  for (int i = 0; i < 2; ++i) {
    const auto missing = c->Query("*IDN?;:SYST:ERR?");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->rfind("Vizuzu,DEZE-77,0,0;-241,\"Hardware missing; cannot open the port", 0),
              0u)
        << *missing;
  }
  sim::Simulator late;
  sim::SimOptions o;
  o.link = "COM4";
  o.baud = 921600;
  std::string err;
  ASSERT_TRUE(late.Start(o, &err)) << err;
  EXPECT_EQ(c->Query("*IDN?;:SYST:ERR?"), "Vizuzu,DEZE-77,SIM-000001,V2.05;0,\"No error\"");
}

TEST_F(ScpiServerTest, ClientThatNeverReadsIsDroppedWhileOthersAreServed) {
  auto hog = Connect(4096);
  // Lines whose answers are many times their size; the hog reads none of them.
  std::string line;
  while (line.size() < 60000) line += "*IDN?;";
  line += "\n";
  ASSERT_EQ(hog->Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05");
  bool blocked = false;
  for (int i = 0; i < 400 && !blocked; ++i) blocked = !hog->SendRaw(line, 500ms);
  EXPECT_TRUE(blocked) << "the server kept reading a client that reads nothing";
  // Another client is not held up by it.
  auto other = Connect();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(other->Query("*IDN?"), "Vizuzu,DEZE-77,SIM-000001,V2.05");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The hog is reset once its answer has waited kWriteTimeout.
  // Bounded generously: under a sanitizer on a loaded machine the hog's backlog of lines
  // takes a while to run into the blocked write.
  ASSERT_TRUE(WaitActiveAtMost(1, scpi::kWriteTimeout + 60s));
  pollfd p{hog->fd(), 0, 0};  // no events asked: wakes on an error or hang-up only
  ASSERT_GT(::poll(&p, 1, 5000), 0);
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << "reset, not left to linger";
}

TEST_F(ScpiServerTest, SweepIsSharedAndOpcWaitsForItsEnd) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(a->Query("WAV:SWE:MODE STEP;STAR 1300NM;STOP 1305NM;STEP 1NM;DWEL 200MS;CYCL 1;*OPC?"),
            "1");
  EXPECT_EQ(b->Query("WAV:SWE:MODE?;STAR?;:SYST:ERR?"), "STEP;+1.300000000E-06;0,\"No error\"")
      << "the set-up is the instrument's, not the connection's";
  ASSERT_TRUE(a->Send("NOPE"));
  ASSERT_EQ(a->Query("WAV:SWE START;:WAV:SWE?"), "1");
  EXPECT_EQ(b->Query("WAV:SWE?"), "1");
  EXPECT_EQ(b->Query("SYST:ERR?"), "0,\"No error\"") << "a's error is not b's";
  EXPECT_EQ(a->Query("*OPC?;:WAV:SWE?;:WAV:SWE:PROG?", 20s), "1;0;100");
  EXPECT_EQ(b->Query("WAV:SWE?"), "0");
  const auto codes = Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "SWST"), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "SWSP"), 0) << "the sweep ran to its end";
  // *OPC sets the operation-complete bit at the end of the sweep, without waiting.
  ASSERT_TRUE(a->Send("WAV:SWE:STAT 1;*OPC"));
  EXPECT_EQ(a->Query("*ESR?"), "32") << "the command error of NOPE; no OPC while the sweep runs";
  ASSERT_TRUE(a->Send("*WAI"));
  EXPECT_EQ(a->Query("*ESR?", 20s), "1");
}

TEST_F(ScpiServerTest, OpcDoesNotClaimCompletionOfASweepThatWasLost) {
  auto c = Connect();
  ASSERT_EQ(c->Query("WAV:SWE:MODE STEP;STAR 1300NM;STOP 1305NM;STEP 1NM;DWEL 100MS;*OPC?"), "1");
  // Reports that stop coming: the sweep is given up after the reports' silence limit.
  ASSERT_TRUE(simulator.Inject("timeout:SWDN:always"));
  ASSERT_TRUE(c->Send("WAV:SWE START;*OPC;*OPC?;:SYST:ERR?"));
  EXPECT_EQ(c->ReadLine(15s), "9.91E37;-240,\"Hardware error; no sweep report for 5100 ms\"");
  EXPECT_EQ(c->Query("WAV:SWE?;*ESR?"), "0;16") << "an execution error, and no completion";
}

TEST_F(ScpiServerTest, SweepStartWhoseAnswerWasLostIsFollowedByItsReports) {
  struct Case {
    const char* fault;
    bool sweeps;               // the unit carries the start out
    const char* afterTheWait;  // *OPC?;:WAV:SWE?;:WAV:SWE:PROG?
  } cases[] = {
      {"late:SWST:3000", true, "1;0;100"},
      {"timeout:SWST", false, "1;0;0"},  // swallowed: no report comes, given up quietly
  };
  auto c = Connect();
  ASSERT_TRUE(c->Send("WAV:SWE:MODE STEP;STAR 1300NM;STOP 1310NM;STEP 1NM;DWEL 500MS"));
  for (const Case& k : cases) {
    ASSERT_TRUE(simulator.Inject(k.fault)) << k.fault;
    ASSERT_TRUE(c->Send("WAV:SWE START"));
    const auto error = c->Query("SYST:ERR?", 10s);
    ASSERT_TRUE(error) << k.fault;
    EXPECT_EQ(error->rfind("-240,", 0), 0u) << k.fault << " -> " << *error;
    EXPECT_EQ(simulator.Model()->Sweeping(), k.sweeps) << k.fault;
    EXPECT_EQ(c->Query("WAV:SWE?"), "1") << k.fault << ": in doubt, followed";
    EXPECT_EQ(c->Query("*OPC?;:WAV:SWE?;:WAV:SWE:PROG?", 20s), k.afterTheWait) << k.fault;
    EXPECT_FALSE(simulator.Model()->Sweeping()) << k.fault;
    EXPECT_EQ(c->Query("SYST:ERR?"), "0,\"No error\"") << k.fault;
  }
}

TEST_F(ScpiServerTest, StatusPollingClientSeesTheSweepComplete) {
  auto c = Connect();
  ASSERT_EQ(c->Query("*ESE 1;*SRE 32;:WAV:SWE:MODE STEP;STAR 1300NM;STOP 1305NM;STEP 1NM;"
                     "DWEL 200MS;CYCL 1;STAT START;*OPC;*SRE?"),
            "32");
  // While the sweep runs the status byte has no event summary: a status byte read before a
  // condition that still says "sweeping" cannot have it.
  const auto early = c->Query("*STB?;:STAT:OPER:COND?");
  ASSERT_TRUE(early);
  if (*early != "32;0" && *early != "96;0") {
    EXPECT_EQ(*early, "0;8");
  }
  // A driver polling the status byte sees completion without reading *ESR?.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<std::string> stb;
  while ((stb = c->Query("*STB?")) && (std::stoi(*stb) & 32) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);  // a register polled as a driver does
  EXPECT_EQ(stb, "96") << "event summary and request service";
  EXPECT_EQ(c->Query("*ESR?"), "1");
  EXPECT_EQ(c->Query("*STB?"), "0") << "the event register was read";
  // Message available: answers of the line's earlier queries wait to be sent.
  EXPECT_EQ(c->Query("*SRE 16;*STB?;*STB?"), "0;80");
}

TEST_F(ScpiServerTest, StatusRegistersFollowTheSweepAndTheLink) {
  auto a = Connect();
  auto b = Connect();
  struct Step {
    ScpiClient* client;
    const char* line;
    const char* answer;
  };
  const Step steps[] = {
      {a.get(), "*SRE 64;*SRE?;*SRE 255;*SRE?", "0;191"},
      {a.get(), "*SRE 0;:STAT:OPER:COND?;:STAT:OPER?;:STAT:QUES:COND?;:STAT:QUES?", "0;0;0;0"},
      // The condition follows the shared sweep; the event latches and clears on read.
      {a.get(),
       "WAV:SWE:MODE CONT;SPE 50;STAR 1260NM;STOP 1360NM;CYCL 10;STAT START;"
       ":STAT:OPER:COND?;:STAT:OPER?;:STAT:OPER?;:STAT:OPER:EVEN?",
       "8;8;0;0"},
      {b.get(), "STAT:OPER:COND?;:STAT:OPER?", "8;0"},
      // A sweep started and stopped between two looks: each connection's event has it.
      {b.get(), "WAV:SWE STOP;:WAV:SWE START;:WAV:SWE STOP;:STAT:OPER:COND?", "0"},
      {a.get(), "*STB?;:STAT:OPER:COND?;:STAT:OPER:ENAB?", "0;0;0"},
      // The enable mask gates the summary bit 7 (16: an answer waits in the output).
      {a.get(), "STAT:OPER:ENAB 8;*STB?;*SRE 128;*STB?;:STAT:OPER:ENAB?", "128;208;8"},
      {a.get(), "*STB?;:STAT:OPER?;*STB?", "192;8;16"},
      {b.get(), "STAT:OPER?;:STAT:OPER:ENAB?", "8;0"},
      // STATus:PRESet clears the enable masks and the rest of its line runs.
      {a.get(), "WAV:SWE START;:WAV:SWE STOP;:STAT:PRES;*STB?;:STAT:OPER:ENAB?;:STAT:OPER?",
       "0;0;8"},
      {a.get(), "STAT:QUES:ENAB 65536;:SYST:ERR?", "-222,\"Data out of range; 0 to 65535\""},
      {a.get(), "STAT:QUES:ENAB 512;:STAT:QUES:ENAB?;:STAT:OPER:ENAB 65535;ENAB?", "512;32767"},
  };
  for (const Step& s : steps) EXPECT_EQ(s.client->Query(s.line), s.answer) << s.line;
  // A unit that does not answer: the questionable condition, its event and summary bit 3.
  ASSERT_TRUE(simulator.Inject("timeout:LSPW"));
  EXPECT_EQ(a->Query("MEAS:POW?;:STAT:QUES:COND?;*STB?;:STAT:QUES?;:STAT:QUES?;*CLS", 10s),
            "9.91E37;512;28;512;0");
  EXPECT_EQ(b->Query("*STB?;:STAT:QUES?"), "0;512") << "enabled on a only";
  EXPECT_EQ(a->Query("*TST?;:STAT:QUES:COND?;:STAT:QUES?"), "0;0;0") << "answering again";
}

TEST_F(ScpiServerTest, SweepStopEndsItAndRstResets) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("WAV:SWE:MODE CONT;SPE 50;STAR 1260NM;STOP 1360NM;CYCL 10;STAT START"));
  EXPECT_EQ(c->Query("WAV:SWE?"), "1");
  EXPECT_EQ(c->Query("WAV:SWE STOP;:WAV:SWE?"), "0");
  EXPECT_FALSE(simulator.Model()->Sweeping());
  // The laser going off ends the sweep in the unit: another client's wait ends with it.
  auto other = Connect();
  ASSERT_EQ(c->Query("WAV:SWE START;:WAV:SWE?"), "1");
  ASSERT_TRUE(other->Send("*OPC?"));
  EXPECT_EQ(c->Query("OUTP OFF;:WAV:SWE?"), "0");
  EXPECT_FALSE(simulator.Model()->Sweeping());
  EXPECT_EQ(other->ReadLine(), "1");
  EXPECT_EQ(other->Query("SYST:ERR?"), "0,\"No error\"");
  ASSERT_TRUE(c->Send("OUTP ON;:WAV:SWE ON"));
  EXPECT_EQ(c->Query("*RST;:WAV:SWE?;:OUTP?;:WAV:SWE:MODE?"), "0;0;MAN");
  const auto codes = Codes();
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[codes.size() - 2], "SWSP");
  EXPECT_EQ(codes.back(), "LSOF");
}

TEST_F(ScpiServerTest, StoppingEndsWaitingClientsAndClosesThePort) {
  auto c = Connect();
  ASSERT_TRUE(c->Send("WAV:SWE:MODE CONT;SPE 50;STAR 1260NM;STOP 1360NM;CYCL 100;STAT START"));
  ASSERT_EQ(c->Query("WAV:SWE?"), "1");
  ASSERT_TRUE(c->Send("*OPC?"));
  const auto t0 = std::chrono::steady_clock::now();
  stop.Request();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(c->WaitClosed(1s));
  EXPECT_TRUE(simulator.Model()->Sweeping()) << "the unit is left as it is";
  ScpiClient late(m_port);
  EXPECT_FALSE(late.Connected()) << "the listening port is closed";
}

class ScpiServerIdleTest : public ScpiServerTest {
 protected:
  void SetUp() override {
    m_idleTimeout = 1s;
    ScpiServerTest::SetUp();
  }
};

TEST_F(ScpiServerIdleTest, SilentClientIsClosedAndLogged) {
  auto silent = Connect();
  ASSERT_EQ(silent->Query("*STB?"), "0");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->WaitClosed(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << "not before its time";
  EXPECT_NE(WaitForNote("closed " + LocalAddress(*silent) + ": nothing received for 1 s"), "");
  EXPECT_TRUE(WaitActiveAtMost(0, 5s)) << "its place is free";
}

TEST_F(ScpiServerIdleTest, ClientWaitingForASweepIsNotIdle) {
  auto c = Connect();
  // A sweep of about 3 s: *OPC? waits three idle time-outs for it.
  ASSERT_EQ(c->Query("WAV:SWE:MODE STEP;STAR 1300NM;STOP 1305NM;STEP 1NM;DWEL 500MS;"
                     "STAT START;:WAV:SWE?"),
            "1");
  EXPECT_EQ(c->Query("*OPC?;:WAV:SWE?", 20s), "1;0");
  EXPECT_EQ(c->Query("*STB?"), "0") << "still connected after the wait";
}

}  // namespace
}  // namespace deze::test
