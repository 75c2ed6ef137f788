// What the benchmarks share: the simulator started as COM4 at a baud rate, a download
// image the unit checks, and the physical limit of a firmware download.
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "ops/firmware_download.h"
#include "simulator.h"

namespace deze::bench {

// Starts the simulator, linked as COM4 (in the caller's config home), paced at baud.
inline bool StartSimulator(sim::Simulator& simulator, int baud) {
  sim::SimOptions o;
  o.link = "COM4";
  o.baud = baud;
  std::string err;
  if (simulator.Start(o, &err)) return true;
  std::fprintf(stderr, "simulator: %s\n", err.c_str());
  return false;
}

// An image of `pages` pages of `fill` behind its header, set as the one the unit expects.
inline FirmwareImage ExpectedImage(sim::Simulator& simulator, int pages, uint8_t fill) {
  Bytes image(static_cast<std::size_t>(pages) * kPageSize, fill);
  std::memcpy(image.data(), kFwMagic, 6);
  image[8] = static_cast<uint8_t>(pages >> 8);
  image[9] = static_cast<uint8_t>(pages & 0xFF);
  FirmwareImage checked;
  CheckImage(image.data(), image.size(), &checked);
  simulator.Model()->SetExpectedImage(image);
  return checked;
}

// The physical limit: the wire time of every page request and its answer, and of the
// install request and its answer, plus the least spacing the unit needs between exchanges.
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
