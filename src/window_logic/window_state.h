// The main window's operating state as plain fields, without Qt. CZudu_DemoDlg inherits
// them, so the rest of the program reads and writes them on the window as before; the
// window's logic (window_logic.h) takes and returns them.
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings_file.h"

namespace deze::ui {

struct WindowState {
  int32_t m_wlStepPm = 10;
  int32_t m_comPortNumber = 0;
  int m_timerId = 0;
  int32_t m_powerTickCount = 0;
  float m_sweepStartNm = 1260.0f;
  float m_sweepStopNm = 1340.0f;
  float m_sweepStepNm = 5.0f;
  float m_powerDbm = -100.0f;
  int32_t m_sweepCycles = 1;
  int32_t m_sweepSpeedIndex = 0;
  int32_t m_mode = 0;
  int32_t m_dwellMs = 200;
  double m_targetWlNm = 1500.0;
  double m_currentWlNm = 0.0;
  double m_wlFromNm = 0.0;
  double m_wlToNm = 0.0;
  std::string m_wlReadText;
  int m_sweeping = 0;
  int m_laserOn = 0;
  int m_portConfigured = 0;
  int m_statusBoxOpen = 0;
  int m_autoPower = 0;
  std::string m_sweepStatusText;
  std::string m_workDir;
  std::string m_meterAddress;  // the scan window's power meter, kept in the settings file
  std::string m_meterQuery = kDefaultSavedMeterQuery;  // and its query and unit, kept with it
  std::string m_meterUnit = kDefaultSavedMeterUnit;

  bool operator==(const WindowState&) const = default;
};

}  // namespace deze::ui
