// deze-tango: the Tango device server of the DEZE-77 unit (device class Deze77).
#include <tango.h>

#include <cstdio>
#include <cstring>

#include "deze77.h"

// Tango calls this back while server_init runs, before any device exists. The name given to Init
// is the class part of the device lines in a property file, as in
// deze-tango/INSTANCE/DEVICE/Deze77, so changing it here orphans existing registrations.
void Tango::DServer::class_factory() { add_class(deze::tango::Deze77Class::Init("Deze77")); }

namespace {

constexpr const char* kHelp =
    "deze-tango: the DEZE-77 unit as a Tango device (class Deze77), one device per unit.\n"
    "\n"
    "Usage: deze-tango INSTANCE [-file=FILE] [-ORBendPoint giop:tcp:HOST:PORT] [-vN]\n"
    "\n"
    "Positionals:\n"
    "  INSTANCE   the server instance: its devices are those of deze-tango/INSTANCE\n"
    "\n"
    "Options:\n"
    "  -h,--help                     print this help and exit\n"
    "  -file=FILE                    take the devices and their properties from FILE, with\n"
    "                                no Tango database\n"
    "  -ORBendPoint giop:tcp:HOST:PORT  where to listen (with -file, where clients connect)\n"
    "  -vN                           Tango's trace level N (1 to 5) on the terminal\n"
    "\n"
    "With a Tango database (TANGO_HOST, or /etc/tangorc), the devices are those registered\n"
    "for the server deze-tango/INSTANCE, each with its Port property. Without one, a\n"
    "property file names them:\n"
    "    deze-tango/INSTANCE/DEVICE/Deze77: \"lab/deze/1\"\n"
    "    lab/deze/1->Port: COM4\n"
    "and clients reach tango://HOST:PORT/lab/deze/1#dbase=no.\n"
    "\n"
    "Device properties:\n"
    "  Port             COM name, device path, tcp://HOST:PORT or rfc2217://HOST:PORT\n"
    "  Baud             line speed (default 115200)\n"
    "  MonitorPeriodMs  how often power and wavelength are read for events (default 1000;\n"
    "                   0: not at all)\n"
    "\n"
    "SIGINT and SIGTERM end the server; the laser is left as it is.\n";

}  // namespace

int main(int argc, char* argv[]) {
  // Help is looked for before Tango sees the arguments, so it prints without an instance name or a
  // reachable database. The match is exact and may stand anywhere on the line.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  try {
    Tango::Util* tg = Tango::Util::init(argc, argv);
    // Builds the classes and their devices, so the ready line below is printed only once they
    // exist. The false argument means no Windows message loop.
    tg->server_init(false);
    std::cout << "Ready to accept request" << std::endl;
    // Blocks here for the life of the server.
    tg->server_run();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "deze-tango: out of memory\n");
    return 1;
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return 1;
  }
  // Reached only when server_run returns normally; both handlers above leave with exit code 1
  // first.
  Tango::Util::instance()->server_cleanup();
  return 0;
}
