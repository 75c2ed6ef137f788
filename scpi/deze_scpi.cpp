/*
 * Turns the command line into a running SCPI server. The options are parsed and checked first, so
 * a usage error returns before any thread or socket exists. Then an Instrument is built for the
 * unit's port and a Server is put in front of it, both sharing the caller's stop token. The log
 * sinks and the idle limit are set before Listen, and Run then holds the calling thread until the
 * stop. Help and the listening line go to `out`, errors, notes and warnings to `err`.
 */
#include "deze_scpi.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <string>

#include "client/unit_link.h"
#include "instrument.h"
#include "server.h"

namespace deze::scpi {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The product, 31622400, is also typed out in the --idle-timeout help below; change both together.
constexpr long long kMaxIdleS = 366LL * 24 * 3600;  // a year

// Fixed text: the limits quoted here, such as the 16 clients, do not follow the code and have to
// be edited by hand.
constexpr const char* kDescription =
    "deze-scpi: the DEZE-77 unit as a SCPI instrument on the network.\n\n"
    "It owns the unit's port and serves SCPI text commands on a raw TCP socket (the LXI\n"
    "\"socket\" resource of VISA: TCPIP0::HOST::5025::SOCKET). Each command line ends in LF\n"
    "(CR LF is taken); several commands go on one line separated by ';', and the answers of\n"
    "one line come back joined with ';' on one line. Up to 16 clients at once; commands of\n"
    "all clients reach the unit one at a time, each client has its own error queue. One more\n"
    "client is closed at once, without a word; a client that goes while its *OPC? or *WAI\n"
    "waits frees its place at once.";

// Kept by hand beside Instrument::Table() and the Settings defaults that *RST restores: a new
// command or a changed default does not show up here by itself.
constexpr const char* kFooter =
    "Commands (long or short form, any case, [optional] nodes):\n"
    "  *IDN? *RST *CLS *ESE[?] *ESR? *SRE[?] *STB? *OPC[?] *WAI *TST?\n"
    "  SYSTem:ERRor[:NEXT]?  SYSTem:ERRor:COUNt?  SYSTem:VERSion?  SYSTem:TEMPerature?\n"
    "  STATus:OPERation[:EVENt]?|:CONDition?|:ENABle[?]    STATus:PRESet\n"
    "  STATus:QUEStionable[:EVENt]?|:CONDition?|:ENABle[?]\n"
    "  [SOURce]:WAVelength[:CW] <wl>|MIN|MAX    [SOURce]:WAVelength[:CW]? [MIN|MAX]\n"
    "  [SOURce]:WAVelength UP|DOWN    [SOURce]:WAVelength:STEP[?] <wl>   (1 pm to 65535 pm)\n"
    "  OUTPut[:STATe][?] ON|OFF|1|0    MEASure:POWer?    UNIT:POWer[?] DBM|W\n"
    "  [SOURce]:WAVelength:SWEep:MODE[?] CONTinuous|STEPped|MANual\n"
    "  [SOURce]:WAVelength:SWEep:STARt|STOP|STEP|DWELl|SPEed|CYCLes[?] <value>|MIN|MAX|DEF\n"
    "  [SOURce]:WAVelength:SWEep[:STATe][?] START|STOP|1|0    ...:SWEep:PROGress?\n"
    "  [SOURce]:POWer:REFerence:SCAN\n"
    "Wavelengths are in metres unless a suffix says otherwise (NM, PM, UM, M); times in\n"
    "seconds (MS, S); sweep speed in nm/s (400, 300, 200, 160, 150, 120, 100, 80, 60, 50).\n"
    "Numbers also as #H10, #Q17, #B1010; INF, NINF and NAN are out of range (-222). Sweep\n"
    "settings are checked when given: step 1 pm up to the span, dwell 1 to 65535 ms,\n"
    "1 to 65535 cycles, start and stop apart; a refused value is not kept.\n"
    "A number as a boolean is rounded: any but 0 is ON. SOURce and OUTPut take the suffix 1\n"
    "(SOUR1:WAV?, OUTP1 ON), the one source and output; another number gives -114.\n"
    "*RST stops a running sweep, turns the laser off, and sets the sweep set-up (1260 nm to\n"
    "1340 nm, step 5 nm, 1 cycle, dwell 200 ms, 400 nm/s, MANual), the up/down step (10 pm)\n"
    "and the power unit (DBM) back to their defaults. These settings are the instrument's,\n"
    "shared by every client; error queues and status registers are each client's own.\n"
    "A query that fails answers 9.91E37 (*IDN?: Vizuzu,DEZE-77,0,0) in its place, so the\n"
    "line's other answers keep theirs; SYSTem:ERRor? then says why. A command error (-1xx)\n"
    "also drops the rest of its line; an execution error (-2xx) does not.\n"
    "Errors: -1xx a command the parser refused, -2xx one that could not run (-222: value\n"
    "out of range, nothing sent; -240: the unit did not answer or vanished, the next\n"
    "command opens the port again; -241: the port cannot be opened), positive numbers:\n"
    "the unit's own status.\n\n"
    "Anyone who can reach the listening port can drive the laser: keep it on loopback\n"
    "(the default) or behind a firewall.\n"
    "SIGINT and SIGTERM close every connection and the port; the laser is left as it is.\n\n"
    "Examples:\n"
    "  deze-scpi --port COM4\n"
    "  deze-scpi --port /dev/ttyUSB0 --listen 0.0.0.0:5025\n"
    "  deze-scpi --port COM4 --idle-timeout 28800\n"
    "  echo '*IDN?' | nc -q1 127.0.0.1 5025";

}  // namespace

int RunDezeScpi(int argc, char** argv, client::StopToken& stop, FILE* out, FILE* err) {
  CLI::App app{kDescription, "deze-scpi"};
  app.footer(kFooter);
  std::string port;
  std::string listen = "127.0.0.1:5025";
  int baud = 115200;
  // 0 means not given: Instrument changes the link's answer wait only for a value above 0.
  long long timeoutMs = 0;
  // 0 means never. The range check starts at 1 and runs only on a value that was given, so this
  // default passes while a typed 0 is refused.
  long long idleS = 0;
  app.add_option("--port", port,
                 "the unit: COM name (COM4: $XDG_CONFIG_HOME/deze/ports/COM4), device path, or "
                 "network port tcp://HOST:PORT or rfc2217://HOST:PORT")
      ->required();
  app.add_option("--listen", listen,
                 "address and port to serve on, HOST:PORT ([::1]:5025 for "
                 "IPv6; port 0 picks a free one)")
      ->capture_default_str();
  app.add_option("--baud", baud, "line speed in bits per second")->capture_default_str();
  app.add_option("--timeout", timeoutMs,
                 "how long a command waits for the unit's answer, in ms (at least the default "
                 "2300)")
      ->check(CLI::NonNegativeNumber);
  // The range's own description is blanked because the help text already states the limits.
  app.add_option("--idle-timeout", idleS,
                 "close a connection that sends nothing for this many seconds, 1 to 31622400 "
                 "(a year); default: never")
      ->check(CLI::Range(1LL, kMaxIdleS).description(""))
      ->type_name("SECONDS");
  // CLI11 reports --help by throwing CallForHelp, which derives from ParseError. It has to be
  // caught first, or asking for help would end as a usage error with code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fprintf(out, "%s", app.help().c_str());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::fprintf(err, "deze-scpi: usage: %s (see deze-scpi --help)\n", e.what());
    return kExitUsage;
  }

  std::string host, error;
  int listenPort = 0;
  // Only the form is checked here, and Listen takes the whole string again. A malformed address
  // thus ends with 2, a well-formed one that cannot be listened on with 1.
  if (!SplitHostPort(listen, &host, &listenPort)) {
    std::fprintf(err,
                 "deze-scpi: usage: --listen needs HOST:PORT, e.g. 127.0.0.1:5025 or "
                 "[::1]:5025 (see deze-scpi --help)\n");
    return kExitUsage;
  }
  client::PortSpec spec;
  if (!client::ParsePort(port, baud, &spec, &error)) {
    std::fprintf(err, "deze-scpi: usage: %s (see deze-scpi --help)\n", error.c_str());
    return kExitUsage;
  }
  // Declared before the server, so it is destroyed after it. Its constructor starts the follower
  // thread, and its destructor stops and joins that thread on each return below.
  Instrument instrument(spec, stop, std::chrono::milliseconds(timeoutMs));
  // The lambda keeps the `err` pointer, so that stream must stay open as long as the instrument
  // lives. The flush gets a note out at once even when `err` is a buffered file or pipe.
  instrument.SetRemarkSink([err](const std::string& remark) {
    std::fprintf(err, "deze-scpi: note: %s\n", remark.c_str());
    std::fflush(err);
  });
  Server server(instrument, stop);
  server.SetLogSink([err](const std::string& note) {
    std::fprintf(err, "deze-scpi: note: %s\n", note.c_str());
    std::fflush(err);
  });
  server.SetIdleTimeout(std::chrono::seconds(idleS));
  if (!server.Listen(listen, &error)) {
    std::fprintf(err, "deze-scpi: %s\n", error.c_str());
    return kExitFailure;
  }
  if (!server.OnLoopback()) {
    std::fprintf(err,
                 "deze-scpi: warning: listening on %s, which is not loopback: anyone who can "
                 "reach this port can drive the laser\n",
                 server.Address().c_str());
    std::fflush(err);
  }
  std::fprintf(out, "listening on %s\n", server.Address().c_str());
  std::fflush(out);
  server.Run();
  return kExitOk;
}

}  // namespace deze::scpi
