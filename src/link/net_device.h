// A unit behind a network serial server (POSIX): the TCP connection underneath both URL
// kinds. It connects with a bounded wait, waits in poll() beside a wake-up pipe, keeps
// decoded bytes until the driver reads them, and turns the server's plain-text refusals
// and a closed connection into link errors. device_tcp.cpp passes bytes as they are;
// device_rfc2217.cpp speaks Telnet with the COM-PORT-OPTION through telnet_codec.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/device.h"
#include "link/telnet_codec.h"

namespace deze {

// How long a connection attempt may take before it counts as failed.
constexpr int kConnectTimeoutMs = 3000;
// How long a close waits for the server to let go of the connection.
constexpr int kCloseWaitMs = 1000;
// How long, and how often, a port the server reports "in use" is asked for again.
constexpr int kInUseRetryMs = 500;
constexpr int kInUseRetryStepMs = 20;
// Server bytes one read of the driver (or one purge) takes at most: a server that sends
// without pause cannot keep a read going.
constexpr std::size_t kMaxReadBytes = 64 * 1024;
// Decoded data kept while the device waits for the server's answers (negotiation, line
// settings, purge); older bytes go first, as they are stale by then.
constexpr std::size_t kMaxPendingBytes = 64 * 1024;
// Replies owed to the server and kept until it takes them; a server that changes options
// without reading gets no more than this.
constexpr std::size_t kMaxQueuedReplyBytes = 16 * 1024;
// Replies handed to the socket while the server has not read what went before: the rest
// of the socket's send buffer stays free for the driver's requests.
constexpr int kMaxUnsentReplyBytes = 4096;
// What a close reads at most while it waits for the server to let go.
constexpr std::size_t kMaxCloseDrainBytes = 256 * 1024;

class NetDevice : public Device {
 public:
  NetDevice();
  ~NetDevice() override;

  // `path` is the URL; it is parsed here, so a malformed one fails the open with its reason.
  bool Open(const std::string& path, OsError* err) override;
  bool Configure(const LinkSettings&, OsError*) override { return true; }
  bool SetDtr(bool) override { return true; }
  // Drops what has arrived so far.
  void Purge() override;
  void RestoreAndClose() override;
  bool IsOpen() const override { return m_fd >= 0; }
  WaitResult Wait(int timeoutMs) override;
  void Wake() override;
  long ReadAvailable(uint8_t* buf, std::size_t n, OsError* err) override;
  bool WriteAll(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err) override;

 protected:
  // After the connection is made: negotiation and the like. False fails the open.
  virtual bool OnConnected(OsError*) { return true; }
  // Before the connection is closed (best effort).
  virtual void OnClosing() {}
  // Server bytes to program data (*data) and replies owed to the server (*reply).
  virtual void Decode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* data,
                      std::vector<uint8_t>* reply);
  // Program data to the bytes sent.
  virtual void Encode(const uint8_t* p, std::size_t n, std::vector<uint8_t>* out);

  // Reads and decodes what arrives until done() holds or timeoutMs passes (a server that
  // never answers is no failure). False with *err set when the connection ends.
  bool PumpUntil(const std::function<bool()>& done, int timeoutMs, OsError* err);
  // Sends protocol bytes as they are.
  bool SendRaw(const std::vector<uint8_t>& bytes, int timeoutMs, OsError* err);
  void DropPending() { m_pending.clear(); }
  // Held while the receive side decodes: protocol state touched from the driver's thread
  // while the receive thread runs (DTR after open) is changed under it.
  std::mutex& InputMutex() { return m_readMutex; }
  const std::string& Url() const { return m_url; }

 private:
  bool OpenOnce(const std::string& path, OsError* err);
  // One read from the socket into m_pending, replies owed queued in m_replies: > 0 bytes
  // taken, 0 nothing now, -1 the connection ended or failed (m_endError set). Under
  // m_readMutex.
  long ReadSome();
  // Sends what the socket takes now of the queued replies, without waiting. With
  // `mayWait` false it gives up when the write lock is taken (a driver write in progress);
  // the replies then go with the next flush. Not under m_readMutex.
  void FlushReplies(bool mayWait);
  void FlushRepliesLocked();  // under m_writeMutex
  bool SendLocked(const uint8_t* p, std::size_t n, int timeoutMs, OsError* err);
  OsError EndError() const;
  // The error for a failed send: the server's refusal when it sent one, else the loss.
  OsError SendError(int code);

  int m_fd = -1;
  int m_wakeRead = -1;
  int m_wakeWrite = -1;
  std::string m_url;
  std::vector<uint8_t> m_pending;  // decoded, not yet read by the driver
  RefusalWatch m_refusal;
  bool m_ended = false;
  OsError m_endError;
  std::vector<uint8_t> m_replies;  // owed to the server, not yet sent
  std::mutex m_readMutex;   // the socket's input, m_pending, m_refusal, m_ended
  std::mutex m_writeMutex;  // the socket's output: the driver's writes and the replies
  std::mutex m_replyMutex;  // m_replies; never held across a call that can block
};

std::unique_ptr<Device> MakeTcpDevice();
std::unique_ptr<Device> MakeRfc2217Device();

}  // namespace deze
