// The unit's end of a pseudo-terminal, and the link that lets the program find it under a
// COM name or a path of the operator's choosing.
#pragma once

#include <string>

namespace deze::sim {

class PtyServer {
 public:
  PtyServer() = default;
  ~PtyServer() { Close(); }
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  // Opens a new master (non-blocking) with its slave in raw mode. The server keeps a slave
  // descriptor of its own, so the master never reports a hang-up while nobody else has the
  // slave open. False with *error set on failure.
  bool Open(std::string* error);
  // Closes both descriptors: whoever has the slave open sees a hang-up.
  void Close();
  bool IsOpen() const { return m_masterFd >= 0; }

  int MasterFd() const { return m_masterFd; }
  const std::string& SlavePath() const { return m_slavePath; }

 private:
  int m_masterFd = -1;
  int m_slaveFd = -1;
  std::string m_slavePath;
};

// Where a link name leads. "COM4" (or "\\.\COM4") becomes
// $XDG_CONFIG_HOME/deze/ports/COM4, by default ~/.config/deze/ports/COM4 (empty when neither
// variable is set); anything else is taken as a path.
std::string ResolveLinkPath(const std::string& link);

// Makes linkPath a symbolic link to target, creating missing directories and replacing an
// old symbolic link in one step. Refuses to replace anything that is not a symbolic link.
bool PointLink(const std::string& linkPath, const std::string& target, std::string* error);

// Removes linkPath if it is a symbolic link to target (so a link that someone else has
// since re-pointed is left alone).
void RemoveLinkTo(const std::string& linkPath, const std::string& target);

}  // namespace deze::sim
