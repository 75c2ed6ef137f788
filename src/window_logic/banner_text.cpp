/*
 * Builds each banner line from its arguments alone, testing for a missing reading before
 * formatting numbers.
 */
#include "window_logic/banner_text.h"

#include "settings/number_text.h"

namespace deze::ui {

std::string ReadingBannerWavelength(double currentWlNm) {
  if (currentWlNm == 0.0) return "WL = _ _ _ (nm)";
  return "WL = " + FormatFixed(currentWlNm, 3) + " (nm)";
}

// Exactly -60 still prints as a number, and so does NaN, which compares false.
std::string ReadingBannerPower(float powerDbm) {
  if (powerDbm < -60.0f) return "PW = _ _ _ (dBm)";
  return "PW = " + FormatFixed(powerDbm, 3) + " (dBm)";
}

// Only fromNm selects the placeholders; toNm is never tested.
std::string RangeBannerText(double fromNm, double toNm) {
  if (fromNm == 0.0) return "DEZE WL From:  _ _ _ (nm) to: _ _ _ (nm)";
  return "DEZE WL From: " + FormatFixed(fromNm, 3) + " (nm) to: " + FormatFixed(toNm, 3) + " (nm)";
}

}  // namespace deze::ui
