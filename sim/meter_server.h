// The simulated power meter on a loopback TCP port: SCPI lines in, answers out, on a thread
// of its own. It reads the laser's light through a caller-given function at each query (the
// simulator's model, under its lock), so that it always sees the present wavelength.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "power_meter_model.h"
#include "simulator.h"

namespace deze::sim {

// A line longer than this is dropped; answers a client does not read are bounded too.
constexpr std::size_t kMeterMaxLineBytes = 4096;
constexpr std::size_t kMeterMaxUnsentBytes = 64 * 1024;

class MeterServer {
 public:
  using LightSource = std::function<LaserLight()>;

  MeterServer() = default;
  ~MeterServer() { Stop(); }
  MeterServer(const MeterServer&) = delete;
  MeterServer& operator=(const MeterServer&) = delete;

  // Listens on "IPV4:PORT" (port 0: any free one). False with *error set.
  bool Start(const std::string& listen, MeterConfig config, LightSource light, std::string* error);
  void Stop();
  // The port it listens on, once started.
  int Port() const { return m_port; }

 private:
  void Run();

  PowerMeterModel m_model{MeterConfig{}};  // the server thread's only
  LightSource m_light;
  int m_listenFd = -1;
  int m_wake[2] = {-1, -1};
  int m_port = 0;
  std::thread m_thread;
};

// The simulator's laser as the meter sees it.
MeterServer::LightSource LightOf(Simulator& sim);

}  // namespace deze::sim
