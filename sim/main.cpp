// deze-sim: a DEZE-77 unit on a pseudo-terminal, for running the program without hardware
// and for scripted fault tests.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "meter_server.h"
#include "simulator.h"

namespace {

using deze::Bytes;
using deze::sim::Simulator;

// Reads the whole file as raw bytes; an empty file succeeds with an empty *out. error must not be
// null.
bool ReadFile(const std::string& path, Bytes* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A FIFO that scripts write faults into, one per line. We hold a writer of our own so
// that the reader never sees end-of-file between scripts.
class ControlFifo {
 public:
  // Removes the FIFO only if Open made it; one that was there before stays for its owner.
  ~ControlFifo() {
    if (m_readFd >= 0) ::close(m_readFd);
    if (m_keepOpenFd >= 0) ::close(m_keepOpenFd);
    if (m_created) ::unlink(m_path.c_str());
  }

  // Uses an existing FIFO or makes one that only the user can open. If a later step fails, the
  // destructor closes and removes what was made so far.
  bool Open(const std::string& path, std::string* error) {
    m_path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISFIFO(st.st_mode)) {
        *error = path + " exists and is not a FIFO";
        return false;
      }
    } else if (::mkfifo(path.c_str(), 0600) != 0) {
      *error = "mkfifo " + path + ": " + std::strerror(errno);
      return false;
    } else {
      m_created = true;
    }
    // The read end must come first: a non-blocking open for writing fails while a FIFO has no
    // reader. The non-blocking flag also lets this open return before any script has connected.
    m_readFd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    m_keepOpenFd = m_readFd >= 0 ? ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (m_readFd < 0 || m_keepOpenFd < 0) {
      *error = "open " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  int Fd() const { return m_readFd; }

  // Complete lines read so far.
  std::vector<std::string> TakeLines() {
    char buf[1024];
    ssize_t n;
    // Ends when the FIFO is empty and the non-blocking read returns -1; a blocking descriptor
    // would hang here, because our own writer keeps end-of-file away.
    while ((n = ::read(m_readFd, buf, sizeof buf)) > 0)
      m_pending.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> lines;
    std::size_t eol;
    // Text after the last newline stays in m_pending, so a line that arrives in two writes is
    // returned whole by a later call.
    while ((eol = m_pending.find('\n')) != std::string::npos) {
      lines.push_back(m_pending.substr(0, eol));
      m_pending.erase(0, eol + 1);
    }
    return lines;
  }

 private:
  std::string m_path;
  int m_readFd = -1;
  int m_keepOpenFd = -1;
  bool m_created = false;
  std::string m_pending;
};

}  // namespace

// Option values are checked before anything is opened or started, and a bad one returns 2; a
// failure to set up signals, FIFO, simulator or meter returns 1.
int main(int argc, char** argv) {
  CLI::App app{"deze-sim: a simulated DEZE-77 unit on a pseudo-terminal"};
  deze::sim::SimOptions options;
  options.link = "COM4";
  std::vector<std::string> faultTexts;
  std::string controlPath;
  std::string expectFwPath;
  app.add_option(
         "--link", options.link,
         "COM name (COM4 -> $XDG_CONFIG_HOME/deze/ports/COM4) or path for a link to the slave")
      ->capture_default_str();
  app.add_option("--baud", options.baud, "line speed that paces both directions")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--log", options.logPath, "write a frame log (time, direction, hex) to FILE");
  app.add_option("--fault", faultTexts, "arm a fault at start (repeatable; syntax below)");
  app.add_option("--control", controlPath,
                 "FIFO (made if missing, removed on exit) taking faults or 'clear', one per "
                 "line, at run time: echo timeout:GTWL > PATH");
  app.add_option("--expect-fw", expectFwPath, "firmware image that installed pages must match")
      ->check(CLI::ExistingFile);
  app.add_option("--seed", options.unit.noiseSeed,
                 "seed of the power noise: the same seed and requests give the same readings")
      ->capture_default_str();
  app.add_flag("--fixed-power", options.unit.fixedPower,
               "flat output power wherever the wavelength is (no gain profile, no drift)");
  app.add_option("--drift", options.unit.driftMdbm,
                 "amplitude of the slow power drift in mdB (one swing an hour); 0: none")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  std::string meterListen;
  std::string dutText = "none";
  std::string meterFaultText;
  std::string meterUnit = "dBm";
  app.add_option("--meter-listen", meterListen,
                 "serve a SCPI power meter behind the laser on IPV4:PORT (port 0: any free one)");
  app.add_option("--dut", dutText,
                 "the device between laser and meter: none, notch:CENTER_NM:FWHM_NM:DEPTH_DB, "
                 "comb:FSR_NM:FWHM_NM:DEPTH_DB or edge:NM:WIDTH_NM")
      ->capture_default_str();
  app.add_option("--meter-fault", meterFaultText,
                 std::string("the meter's fault: ") + deze::sim::MeterFaultSyntaxHelp());
  app.add_option("--meter-unit", meterUnit, "the unit the meter answers in at start: dBm or W")
      ->capture_default_str()
      ->check(CLI::IsMember({"dBm", "W"}));
  app.footer(deze::sim::FaultSyntaxHelp());
  // Fills the variables bound above, so they must not be read before this. It returns from main
  // itself after --help or a parse error.
  CLI11_PARSE(app, argc, argv);

  std::string error;
  for (const std::string& text : faultTexts) {
    deze::sim::Fault f;
    if (!deze::sim::ParseFault(text, &f, &error)) {
      std::fprintf(stderr, "deze-sim: --fault: %s\n", error.c_str());
      return 2;
    }
    options.faults.push_back(f);
  }
  deze::sim::MeterConfig meterConfig;
  // The IsMember check lets only dBm and W through, so anything but W is dBm here.
  meterConfig.watts = meterUnit == "W";
  // One --seed value serves both unit and meter, so a single option repeats a whole run.
  meterConfig.noiseSeed = options.unit.noiseSeed;
  if (!deze::sim::ParseDeviceUnderTest(dutText, &meterConfig.device, &error)) {
    std::fprintf(stderr, "deze-sim: --dut: %s\n", error.c_str());
    return 2;
  }
  if (!meterFaultText.empty() &&
      !deze::sim::ParseMeterFault(meterFaultText, &meterConfig.fault, &error)) {
    std::fprintf(stderr, "deze-sim: --meter-fault: %s\n", error.c_str());
    return 2;
  }
  if (!expectFwPath.empty() && !ReadFile(expectFwPath, &options.expectedFirmware, &error)) {
    std::fprintf(stderr, "deze-sim: --expect-fw: %s\n", error.c_str());
    return 2;
  }

  // Signals are taken through a descriptor; blocking them first keeps them off the event
  // thread, which inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  // Must come before sim.Start and meter.Start. Without the block, a SIGINT would take its default
  // action and end the process with the stops below and the FIFO's removal left undone.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::fprintf(stderr, "deze-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // Without --control it is never opened, and Fd() stays -1. Declared before sim, it is destroyed
  // after it.
  ControlFifo control;
  if (!controlPath.empty() && !control.Open(controlPath, &error)) {
    std::fprintf(stderr, "deze-sim: --control: %s\n", error.c_str());
    return 1;
  }

  Simulator sim;
  if (!sim.Start(options, &error)) {
    std::fprintf(stderr, "deze-sim: %s\n", error.c_str());
    return 1;
  }
  deze::sim::MeterServer meter;
  if (!meterListen.empty() &&
      !meter.Start(meterListen, meterConfig, deze::sim::LightOf(sim), &error)) {
    std::fprintf(stderr, "deze-sim: %s\n", error.c_str());
    // The simulator is already running at this point and is stopped before leaving.
    sim.Stop();
    return 1;
  }
  std::printf("deze-sim: slave %s\n", sim.SlavePath().c_str());
  std::printf("deze-sim: link %s\n", sim.LinkPath().empty() ? "(none)" : sim.LinkPath().c_str());
  std::printf("deze-sim: %d baud\n", options.baud);
  if (!meterListen.empty()) {
    // The host is the option's text up to its last colon, but the port comes from the server: with
    // port 0 the option does not tell which one was taken.
    std::printf("deze-sim: meter tcp://%s:%d\n",
                meterListen.substr(0, meterListen.rfind(':')).c_str(), meter.Port());
  }
  // Output to a pipe is buffered, so without this a script waiting for the slave path would not
  // see it yet.
  std::fflush(stdout);

  pollfd fds[2] = {{signalFd, POLLIN, 0}, {control.Fd(), POLLIN, 0}};
  // Leaves the second entry out when there is no FIFO, as its descriptor is then -1.
  const nfds_t count = control.Fd() >= 0 ? 2 : 1;
  while (true) {
    // Waits without a time limit; EINTR means only that the wait was interrupted, so it starts
    // again.
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "deze-sim: poll: %s\n", std::strerror(errno));
      break;
    }
    // The signal is not read from the descriptor, since its arrival is all that matters. It is
    // tested before the FIFO, so a stop wins over waiting control lines.
    if (fds[0].revents & POLLIN) break;
    if (count > 1 && (fds[1].revents & POLLIN)) {
      for (const std::string& line : control.TakeLines()) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // A line that is refused is reported and the loop goes on, so a typing error in a script
        // does not end the simulator.
        if (sim.Inject(line, &error)) {
          std::printf("deze-sim: control: %s\n", line.c_str());
        } else {
          std::fprintf(stderr, "deze-sim: control: %s\n", error.c_str());
        }
        std::fflush(stdout);
      }
    }
  }
  // The meter was started with light taken from sim, so it stops first.
  meter.Stop();
  sim.Stop();
  ::close(signalFd);
  std::printf("deze-sim: stopped\n");
  return 0;
}
