// A private working directory per test, and whole files read and written as bytes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace deze::test {

// A working directory of its own for each test (DEZE.ini lives there).
class TempWorkDir {
 public:
  TempWorkDir() {
    char tmpl[] = "/tmp/deze-gui-XXXXXX";
    m_dir = mkdtemp(tmpl);
    m_old = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(m_old, ec);
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string File(const std::string& name) const { return m_dir + "/" + name; }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::filesystem::path m_old;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace deze::test
