// The texts of the two black banners, from the window's readings. No Qt here.
#pragma once

#include <string>

namespace deze::ui {

// "WL = _ _ _ (nm)" until a wavelength other than exactly 0.0 has been read.
std::string ReadingBannerWavelength(double currentWlNm);
// "PW = _ _ _ (dBm)" below -60 dBm (compared in single precision).
std::string ReadingBannerPower(float powerDbm);
// The range from the laser-on answer; placeholders while its lower end is exactly 0.0.
std::string RangeBannerText(double fromNm, double toNm);

}  // namespace deze::ui
