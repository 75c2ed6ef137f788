// The main window's rules as plain functions over its fields: which controls the state
// enables, and what each answer of the unit changes and shows. No Qt: the dialog reads its
// controls into the fields, calls these and applies what they return.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ops/prompter.h"
#include "settings/settings_file.h"
#include "window_logic/window_state.h"

namespace deze {
struct DecodedAnswer;
}  // namespace deze

namespace deze::ui {

// Captions and texts the window's answers and timer set.
constexpr const char* kCaptionSetLaserOn = "Set DEZE ON";
constexpr const char* kCaptionLaserOn = "DEZE ON";
constexpr const char* kCaptionStartSweep = "Start Sweep";
constexpr const char* kCaptionSweepOn = "Sweep ON";
constexpr const char* kNoSweepText = " ";
constexpr const char* kPowerRefDone = "DEZE Power Ref: Scan Done !";

struct ControlEnabling {
  int id;
  bool enabled;
};
constexpr std::size_t kEnabledControlCount = 18;

// The enabling table: every control it governs, in the order the window applies it, with
// whether the state enables it.
std::array<ControlEnabling, kEnabledControlCount> EnabledControls(const WindowState& s);

// What the window knows besides its fields when an answer arrives.
struct AnswerContext {
  bool firmwareActive = false;  // a download runs
  int firmwarePageCount = 0;    // its number of pages
};

struct CaptionChange {
  int id;
  std::string text;  // Latin-1

  bool operator==(const CaptionChange&) const = default;
};

// What one answer does to the window. The dialog takes `state` first, then applies the rest
// in the order of the members.
struct AnswerEffects {
  WindowState state;
  // During a download, an error answer to another request asks the download's question.
  bool askFirmwareQuestion = false;
  // The status box, shown only when none is open already.
  std::optional<BoxRequest> statusBox;
  // A box shown as it is.
  std::optional<BoxRequest> box;
  std::vector<CaptionChange> captions;
  bool clearInfoList = false;
  std::vector<std::string> infoLines;  // Latin-1 lines added to the information list
  std::optional<int> progressPercent;  // the sweep progress bar's new position
  bool writeControls = false;          // fields into controls
  bool updateRangeBanner = false;
  bool refreshControls = false;  // enabling table, then the whole window repainted
  // Show the newest information line and the readings. An answer that only reports
  // (a box, the download's question) leaves the window as it is.
  bool finish = true;
};

// The answer's row: the fields after it and what to show.
AnswerEffects ApplyAnswer(const WindowState& s, const DecodedAnswer& a, const AnswerContext& ctx);

// What a tick of the 1000 ms timer does (while no box of the link is open).
struct TickEffects {
  WindowState state;
  bool stepActivity = false;  // a sweep runs: its activity bar moves on
  // No sweep: both bars back to 0 and the Start Sweep caption back (the status text is
  // in state).
  bool resetSweepDisplay = false;
  // The automatic power reading goes out now; the tick count restarts once it has gone.
  bool readPower = false;
};
TickEffects Tick(const WindowState& s);

// The fields the settings file keeps. The port is the link's setting, not a field.
SettingsValues SettingsOf(const WindowState& s, int32_t portIndex);
// Loaded values into the fields (the caller gives the port to the link).
void TakeSettings(const SettingsValues& v, WindowState& s);

}  // namespace deze::ui
