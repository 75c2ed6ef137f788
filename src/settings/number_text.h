// Numbers to and from text the way the window and the settings file need them: scanf-like
// scanning over a cursor and printf-like formatting, without Qt and without the C locale
// (a German locale must not turn 1500.000 into 1500,000).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace deze {

// Skips white space (blank, tab, line ends, form feed, vertical tab) from *pos.
void SkipSpace(std::string_view text, std::size_t* pos);

// Like scanf's %d: skips white space, then an optional sign and at least one decimal digit.
// False when no digit follows (*pos is then past the white space and any sign, as scanf
// leaves it). Values beyond the 32-bit range are clamped to it.
bool ScanInt(std::string_view text, std::size_t* pos, int32_t* value);

// Like scanf's %lf / %f: skips white space, then a decimal real with optional sign, fraction
// and exponent, or inf/infinity/nan. An exponent mark without digits is left unread. Values
// too large for the type become infinity, too small ones zero, as strtod gives them.
bool ScanDouble(std::string_view text, std::size_t* pos, double* value);
bool ScanFloat(std::string_view text, std::size_t* pos, float* value);

// printf's "%d", "%.*g" and "%0.*f".
std::string FormatInt(int32_t v);
std::string FormatGeneral(double v, int precision);
std::string FormatFixed(double v, int decimals);

// double to float as the hardware rounds it: beyond the float range is infinity, not
// undefined behaviour.
float NarrowToFloat(double v);

}  // namespace deze
