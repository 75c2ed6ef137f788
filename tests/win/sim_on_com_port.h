// deze-sim seen from a Windows test: it runs on the build machine and Wine shows its pty
// as a COM port. run-wine-tests.sh starts it and says where things are:
//   DEZE_TEST_PORT    the COM name ("COM4")
//   DEZE_SIM_CONTROL  the simulator's control FIFO (a Windows path), taking fault specs
//   DEZE_SIM_LOG      the simulator's output, where it confirms each fault it armed
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace deze::test {

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The COM name of the simulated unit and its 0-based port index.
inline std::string SimComName() { return EnvOr("DEZE_TEST_PORT", "COM4"); }
inline int SimPortIndex() { return std::atoi(SimComName().c_str() + 3) - 1; }

// True under Wine rather than Windows itself.
inline bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class SimControl {
 public:
  bool Available() const { return !m_control.empty() && !m_log.empty(); }

  // Arms a fault and waits until the simulator has confirmed it, so that the request that
  // follows is sure to meet it. False when no confirmation came.
  bool Inject(const std::string& fault) {
    const std::string confirmation = "deze-sim: control: " + fault + "\n";
    const std::size_t before = Count(confirmation);
    {
      std::ofstream fifo(m_control, std::ios::binary);
      fifo << fault << '\n';
      if (!fifo.flush()) return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(confirmation) > before) return true;
      // The log is a plain file with nothing to wait on; look again shortly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::size_t Count(const std::string& line) const {
    std::ifstream in(m_log, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::size_t n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::string m_control = EnvOr("DEZE_SIM_CONTROL", "");
  std::string m_log = EnvOr("DEZE_SIM_LOG", "");
};

}  // namespace deze::test
