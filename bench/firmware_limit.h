// The physical limit of a firmware download: the wire time of every page request and its
// answer, and of the install request and its answer, plus the least spacing the unit needs
// between exchanges.
#pragma once

namespace deze::bench {

struct FirmwareLimit {
  double wire = 0;     // s
  double spacing = 0;  // s
  double Total() const { return wire + spacing; }
};

inline FirmwareLimit FirmwareLimitFor(int pages, int baud) {
  const double byteTime = 10.0 / baud;
  const int exchanges = pages + 1;
  FirmwareLimit l;
  l.wire = (pages * (1039.0 + 15.0) + (9.0 + 11.0)) * byteTime;
  l.spacing = (exchanges - 1) * 0.1;
  return l;
}

}  // namespace deze::bench
