// The OS side of a serial port: one implementation file per OS, chosen by the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "link/link_settings.h"

namespace deze {

enum class LinkError {
  None,
  NotFound,          // no such device
  InUse,             // held by another program
  PermissionDenied,  // not permitted (dialout group on Linux)
  BadSettings,       // the device refused the line settings
  Io,                // read/write failed
  Gone,              // the device vanished (adapter pulled, pty closed)
  TimedOut,          // a write did not complete in time
  Closed,            // the port was closed by its owner while a request waited
};

struct OsError {
  LinkError kind = LinkError::None;
  int code = 0;      // errno / GetLastError()
  std::string text;  // the OS's own message, with the path
};

// One place that turns an OS error code into our kind and text (in the OS's file).
OsError MakeOsError(int code, const std::string& what);
// The text every OS file gives an error: "what: the OS's message", plus a hint for the
// kinds an operator can do something about. Shared by the OS files.
OsError ComposeOsError(LinkError kind, int code, const std::string& what,
                       const std::string& systemMessage);

class Device {
 public:
  enum class WaitResult { Readable, Woken, Timeout, Hangup, Error };

  virtual ~Device() = default;

  // Threads: Configure and Purge run only while no receive thread reads the device
  // (SerialPort::Open calls them before it starts that thread). They may read the device
  // themselves (a network server's acknowledgements, the bytes a purge drops), which only
  // the receive thread does once it runs: beside it, the two would take each other's bytes.

  // Opens the device exclusively and saves its line settings.
  virtual bool Open(const std::string& path, OsError* err) = 0;
  // Applies raw mode and the settings. Safe to call again on an open device, but only
  // while no receive thread runs (above).
  virtual bool Configure(const LinkSettings& s, OsError* err) = 0;
  // Raises or drops DTR; devices without modem lines report success. May run beside the
  // receive thread.
  virtual bool SetDtr(bool on) = 0;
  // Discards both directions' queued bytes. Only while no receive thread runs (above).
  virtual void Purge() = 0;
  // Puts the saved line settings back, drops DTR and releases the device.
  virtual void RestoreAndClose() = 0;
  virtual bool IsOpen() const = 0;
  // What the device has to say about the open link that is no error, for the operator (a
  // network server that declined the line settings or chose others); empty for none.
  virtual std::string Remark() const { return {}; }

  // Sleeps until bytes can be read, Wake() is called, the device hangs up, or timeoutMs
  // passes (-1: no limit).
  virtual WaitResult Wait(int timeoutMs) = 0;
  // Ends a Wait() in progress or the next one. Any thread.
  virtual void Wake() = 0;
  // Reads what is available without blocking: > 0 bytes read, 0 nothing, -1 error (err set).
  virtual long ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) = 0;
  // Writes every byte, waiting at most timeoutMs for the device to take them.
  virtual bool WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) = 0;
};

// The OS's serial device.
std::unique_ptr<Device> MakeDevice();
// The device for what a port name resolves to: a network device for a tcp:// or
// rfc2217:// URL (POSIX only; on Windows one whose open says so), else MakeDevice().
std::unique_ptr<Device> MakeDeviceFor(const std::string& target);

}  // namespace deze
