/*
 * Starts the windowed program: a help request is answered on stdout and ends it with 0, otherwise
 * Qt is set up and CZudu_DemoApp runs the main window.
 */
#include <QApplication>
#include <clocale>
#include <cstdio>
#include <cstring>

#include "app/zudu_demo_app.h"

namespace {

// Answered before the QApplication exists, so that it works without a display.
constexpr const char* kUsage =
    "deze: the DEZE-77 tunable laser source in a window.\n"
    "Usage: deze [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -h,--help                   Print this help message and exit\n"
    "  --scan                      Open the DEZE Power Scan window at start as well\n"
    "\n"
    "Qt's own options (-platform NAME, -style NAME, ...) are accepted as well.\n"
    "DEZE.ini is read from and written to the working directory.\n"
    "COM<n> opens $XDG_CONFIG_HOME/deze/ports/COM<n> if that link exists, else /dev/ttyS<n-1>.\n";

// Compares whole arguments from index 1, past the program name; a null `b` means the option has no
// second spelling.
bool HasOption(int argc, char** argv, const char* a, const char* b = nullptr) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], a) == 0 || (b && std::strcmp(argv[i], b) == 0)) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HasOption(argc, argv, "-h", "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // On Unix this constructor adopts the environment's locale, so LC_NUMERIC has to be reset after
  // it, not before.
  QApplication qapp(argc, argv);
  // Numbers on screen and in DEZE.ini always use a decimal point.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setApplicationName(QString::fromLatin1(deze::kAppTitle));
  deze::CZudu_DemoApp app;
  app.m_openScanAtStart = HasOption(argc, argv, "--scan");
  // InitInstance returns false once the window has closed, so the exit code is 0.
  return app.InitInstance() ? qapp.exec() : 0;
}
