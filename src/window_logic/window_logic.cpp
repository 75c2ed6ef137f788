#include "window_logic/window_logic.h"

#include <cstdio>

#include "ops/firmware_download.h"
#include "ops/request_boxes.h"
#include "ops/sweep.h"
#include "res/resource.h"
#include "wire/answer_decoder.h"
#include "wire/frame.h"
#include "wire/text_escape.h"

namespace deze::ui {

using namespace deze::res;

std::array<ControlEnabling, kEnabledControlCount> EnabledControls(const WindowState& s) {
  const bool on = s.m_laserOn != 0;
  const bool running = s.m_sweeping != 0;
  const SweepMode mode = SweepModeOf(s.m_mode);
  const bool sweepMode = mode != SweepMode::None;
  // Any mode other than the two sweep modes takes the manual column, except that the radios
  // are locked while a sweep runs.
  const bool radios = on && !(running && s.m_mode != 0);
  const bool manual = on && !sweepMode;
  const bool sweepSettings = on && sweepMode && !running;
  const bool sweepButtons = on && sweepMode;
  const bool speed = sweepSettings && mode == SweepMode::Continuous;
  const bool stepped = sweepSettings && mode == SweepMode::Stepped;
  return {{
      {IDC_MODE_MANUAL, radios},
      {IDC_MODE_CONTINUOUS, radios},
      {IDC_MODE_STEPPED, radios},
      {IDC_READ_WL, manual},
      {IDC_SET_WL, manual},
      {IDC_WL_DOWN, manual},
      {IDC_WL_UP, manual},
      {IDC_TARGET_WL, manual},
      {IDC_READ_INFO, manual},
      {IDC_WL_STEP_PM, manual},
      {IDC_SWEEP_START, sweepSettings},
      {IDC_SWEEP_STOP, sweepSettings},
      {IDC_SWEEP_CYCLES, sweepSettings},
      {IDC_START_SWEEP, sweepButtons},
      {IDC_STOP_SWEEP, sweepButtons},
      {IDC_SPEED_LIST, speed},
      {IDC_DWELL, stepped},
      {IDC_SWEEP_STEP, stepped},
  }};
}

namespace {

// The end of a sweep as a report shows it: idle, caption and status back, bar at 0.
void EndSweep(AnswerEffects& e) {
  e.state.m_sweeping = 0;
  e.captions.push_back({IDC_START_SWEEP, kCaptionStartSweep});
  e.state.m_sweepStatusText = kNoSweepText;
  e.progressPercent = 0;
  e.writeControls = true;
  e.refreshControls = true;
}

}  // namespace

AnswerEffects ApplyAnswer(const WindowState& s, const DecodedAnswer& a, const AnswerContext& ctx) {
  AnswerEffects e;
  e.state = s;
  WindowState& f = e.state;

  switch (a.kind) {
    case AnswerKind::StatusError:
      e.finish = false;
      if (ctx.firmwareActive) {
        // During a download every error answer leads to the download question. The
        // worker asks it for its own pages and for INFW; another request's is asked here.
        e.askFirmwareQuestion = a.code != "DLFW" && a.code != "INFW";
        return e;
      }
      e.statusBox = BoxRequest{a.statusText, "", BoxIcon::Exclamation, BoxButtons::Ok};
      return e;
    case AnswerKind::ChecksumError:
    case AnswerKind::Truncated:
      e.finish = false;
      // INFW goes out only from a download, whose end says that the install was not
      // confirmed: no second box for the same answer.
      if (a.code == "INFW") return e;
      // An answer too short for what its code carries is refused like a corrupt one.
      e.box = BoxRequest{kBoxChecksumError, "", BoxIcon::Exclamation, BoxButtons::Ok};
      return e;
    case AnswerKind::Wavelength:
      f.m_currentWlNm = a.wavelengthNm;
      f.m_wlReadText = Format3(f.m_currentWlNm);
      e.writeControls = true;
      break;
    case AnswerKind::Power:
      f.m_powerDbm = a.powerDbm;
      break;
    case AnswerKind::LaserOn:
      f.m_wlFromNm = a.rangeFromNm;
      f.m_wlToNm = a.rangeToNm;
      f.m_currentWlNm = a.wavelengthNm;
      f.m_wlReadText = Format3(f.m_currentWlNm);
      f.m_targetWlNm = f.m_currentWlNm;
      f.m_laserOn = 1;
      e.captions.push_back({IDC_LASER_ON, kCaptionLaserOn});
      e.writeControls = true;
      e.updateRangeBanner = true;
      e.refreshControls = true;
      break;
    case AnswerKind::LaserOff:
      f.m_sweeping = 0;
      f.m_laserOn = 0;
      f.m_sweepStatusText = kNoSweepText;
      // The status label is set directly: no data exchange here.
      e.captions = {{IDC_LASER_ON, kCaptionSetLaserOn},
                    {IDC_START_SWEEP, kCaptionStartSweep},
                    {IDC_SWEEP_STATUS, kNoSweepText}};
      e.refreshControls = true;
      break;
    case AnswerKind::Identity:
      e.clearInfoList = true;
      // The unit's own text, its control bytes shown escaped.
      for (const std::string& line : a.lines)
        e.infoLines.push_back(EscapeControls(line, TextBytes::Latin1));
      break;
    case AnswerKind::State:
      e.clearInfoList = true;
      e.infoLines = a.lines;
      f.m_currentWlNm = a.wavelengthNm;
      f.m_powerDbm = a.powerDbm;
      break;
    case AnswerKind::PowerRefDone:
      e.infoLines.push_back(kPowerRefDone);
      break;
    case AnswerKind::SweepStarted:
      e.captions.push_back({IDC_START_SWEEP, kCaptionSweepOn});
      f.m_sweeping = 1;
      f.m_sweepStatusText = kSweepRunningText;
      e.writeControls = true;
      e.refreshControls = true;
      break;
    case AnswerKind::SweepStopped:
      // The Start Sweep caption stays "Sweep ON" until the next tick.
      f.m_sweepStatusText = kNoSweepText;
      f.m_sweeping = 0;
      e.writeControls = true;
      e.refreshControls = true;
      break;
    case AnswerKind::SweepReport:
      if (SweepReportEnds(SweepModeOf(f.m_mode), a.steppedActivity, a.continuousActivity)) {
        EndSweep(e);
      } else {
        f.m_sweeping = 1;
        const int percent = SweepPercent(a.done, a.total);
        if (percent >= 0) {
          e.progressPercent = percent;
          e.writeControls = true;
        }
      }
      break;
    case AnswerKind::Channel:
      e.writeControls = true;
      break;
    case AnswerKind::FwPage: {
      char line[64];
      std::snprintf(line, sizeof line, kFwPageLineFormat, a.pageIndex + 1, ctx.firmwarePageCount);
      e.infoLines.push_back(line);
      break;
    }
    case AnswerKind::FwInstalled:
      e.infoLines.push_back(kFwInstalledLine);
      break;
    case AnswerKind::Unknown:
      break;
  }
  return e;
}

TickEffects Tick(const WindowState& s) {
  // The automatic power reading goes out when the count has passed this, i.e. every third
  // tick.
  constexpr int kPowerTicksBeforeRead = 1;
  TickEffects e;
  e.state = s;
  if (s.m_sweeping == 1) {
    e.stepActivity = true;
  } else {
    e.resetSweepDisplay = true;
    e.state.m_sweepStatusText = kNoSweepText;
  }
  if (s.m_laserOn == 1 && s.m_sweeping == 0 && s.m_autoPower != 0) {
    if (s.m_powerTickCount > kPowerTicksBeforeRead)
      e.readPower = true;
    else
      ++e.state.m_powerTickCount;
  }
  return e;
}

SettingsValues SettingsOf(const WindowState& s, int32_t portIndex) {
  SettingsValues v;
  v.portIndex = portIndex;
  v.mode = s.m_mode;
  v.sweepCycles = s.m_sweepCycles;
  v.sweepSpeedIndex = s.m_sweepSpeedIndex;
  v.wlStepPm = s.m_wlStepPm;
  v.dwellMs = s.m_dwellMs;
  v.targetWlNm = s.m_targetWlNm;
  v.sweepStartNm = s.m_sweepStartNm;
  v.sweepStopNm = s.m_sweepStopNm;
  v.sweepStepNm = s.m_sweepStepNm;
  v.meterAddress = s.m_meterAddress;
  v.meterQuery = s.m_meterQuery;
  v.meterUnit = s.m_meterUnit;
  return v;
}

void TakeSettings(const SettingsValues& v, WindowState& s) {
  s.m_mode = v.mode;
  s.m_sweepCycles = v.sweepCycles;
  s.m_sweepSpeedIndex = v.sweepSpeedIndex;
  s.m_wlStepPm = v.wlStepPm;
  s.m_dwellMs = v.dwellMs;
  s.m_targetWlNm = v.targetWlNm;
  s.m_sweepStartNm = v.sweepStartNm;
  s.m_sweepStopNm = v.sweepStopNm;
  s.m_sweepStepNm = v.sweepStepNm;
  s.m_meterAddress = v.meterAddress;
  s.m_meterQuery = v.meterQuery;
  s.m_meterUnit = v.meterUnit;
}

}  // namespace deze::ui
