/*
 * Holds the content of the three dialogs as plain data and hands each one out by reference. An
 * accessor builds its template on the first call and keeps it in a function-local static, which
 * C++ initialises once even if threads race for it. The returned references, and the pointers Find
 * takes from them, therefore stay valid until the statics are destroyed at program exit. The
 * templates are const once built, so callers share them without copying.
 */
#include "res/dialog_template.h"

namespace deze::res {

namespace {

constexpr uint32_t kButton = kTabStop;
constexpr uint32_t kMultiButton = kTabStop | kMultiLine;
// The wavelength read-out adds kReadOnly to this and keeps the tab stop, so the keyboard can still
// reach its text.
constexpr uint32_t kEditStyle = kTabStop | kBorder | kAutoHScroll;
constexpr uint32_t kComboStyle = kTabStop | kVScroll;

using K = ControlKind;

// The rows are positional: id, kind, styles, text, box as x, y, width and height, list rows,
// accessible name. A field added in the middle of ControlTemplate would shift them all. The speed
// rows must keep the order and count of kSweepSpeedTable, because SweepSpeedForSelection works
// from the row index: row 2 reads "200 nm/s" and yields 200. kGroup on the manual radio and next
// on the sweep start field encloses the three mode radios, so a control placed between them joins
// their group.
DialogTemplate MakeMainDialog() {
  DialogTemplate t;
  t.id = IDD_DEZE_DEMO_DIALOG;
  t.caption = "Vizuzu DEZE-77 v1.0H";
  // The font sets the scale as well as the look. By the Win32 rule a horizontal dialog unit is a
  // quarter of the average character width and a vertical one an eighth of the character height,
  // so another face or size resizes the whole layout.
  t.fontFace = "MS Shell Dlg";
  t.fontPointSize = 8;
  // The controls furthest right end at 409, for example the information list at 283 + 126, which
  // leaves a margin of 8.
  t.width = 417;
  // The speed list's box ends at 157 + 173 = 330, well past this height, because a drop-down's
  // height in a Win32 template includes its opened list. The lowest of the other boxes, the sweep
  // step group, ends at 178 + 49 = 227.
  t.height = 234;
  // The other two dialogs keep the default of false.
  t.minimizeBox = true;
  // clang-format off
  t.controls = {
      {IDC_CLOSE, K::OwnerDrawButton, kButton, "CLOSE", {351, 212, 56, 14}, {}, ""},
      {IDC_SET_COM_PORT, K::OwnerDrawButton, kMultiButton, "Set COM Port", {284, 212, 56, 14}, {}, ""},
      {IDC_TARGET_WL, K::Edit, kEditStyle, "", {85, 84, 45, 14}, {}, "DEZE WL (nm)"},
      {IDC_WL_STEP_PM, K::Edit, kEditStyle, "", {85, 101, 45, 14}, {}, "WL Step (pm)"},
      {IDC_READ_WL_TEXT, K::Edit, kEditStyle | kReadOnly, "", {85, 118, 45, 14}, {}, "DEZE WL read (nm)"},
      {IDC_READ_WL, K::OwnerDrawButton, kButton, "Read DEZE WL", {17, 118, 61, 14}, {}, ""},
      {IDC_SET_WL, K::OwnerDrawButton, kButton, "Set Wavelength", {153, 79, 108, 14}, {}, ""},
      {IDC_WL_UP, K::OwnerDrawButton, kButton, "WL Up", {153, 99, 50, 14}, {}, ""},
      {IDC_WL_DOWN, K::OwnerDrawButton, kButton, "WL Down", {211, 99, 50, 14}, {}, ""},
      {IDC_READ_INFO, K::OwnerDrawButton, kMultiButton | kGroup, "Read DEZE Information", {284, 56, 78, 14}, {}, ""},
      {IDC_INFO_LIST, K::ListBox, kTabStop | kBorder | kNotify | kVScroll | kNoIntegralHeight, "", {283, 75, 126, 53}, {}, "Information"},
      {IDC_MODE_MANUAL, K::AutoRadio, kLeftText | kGroup | kTabStop, "Manual Mode", {19, 43, 60, 10}, {}, ""},
      {IDC_MODE_CONTINUOUS, K::AutoRadio, kLeftText, "Continuous Sweep", {95, 43, 75, 10}, {}, ""},
      {IDC_MODE_STEPPED, K::AutoRadio, kLeftText, "Stepped Sweep", {191, 43, 65, 10}, {}, ""},
      {IDC_SWEEP_START, K::Edit, kEditStyle | kGroup, "", {216, 156, 48, 14}, {}, "Sweep Start WL (nm)"},
      {IDC_SWEEP_STOP, K::Edit, kEditStyle, "", {216, 172, 48, 14}, {}, "Sweep Stop WL (nm)"},
      {IDC_SWEEP_CYCLES, K::Edit, kEditStyle, "", {216, 188, 48, 14}, {}, "Sweep Cycles"},
      {IDC_SPEED_LIST, K::DropDownCombo, kComboStyle, "", {19, 157, 84, 173},
       {"400 nm/s", "300 nm/s", "200 nm/s", "160 nm/s", "150 nm/s", "120 nm/s", "100 nm/s",
        "80 nm/s", "60 nm/s", "50 nm/s"},
       "Continuous Sweep Speed"},
      {IDC_SWEEP_STEP, K::Edit, kEditStyle, "", {80, 189, 26, 14}, {}, "WL Step (nm)"},
      {IDC_DWELL, K::Edit, kEditStyle, "", {80, 207, 26, 14}, {}, "Dwell Time (ms)"},
      {IDC_LASER_ON, K::OwnerDrawButton, kMultiButton, "Set DEZE ON", {284, 193, 56, 14}, {}, ""},
      {IDC_LASER_OFF, K::OwnerDrawButton, kMultiButton, "Set DEZE OFF", {351, 193, 56, 14}, {}, ""},
      {IDC_START_SWEEP, K::OwnerDrawButton, kMultiButton, "Start Sweep", {284, 175, 56, 14}, {}, ""},
      {IDC_STOP_SWEEP, K::OwnerDrawButton, kButton, "Stop Sweep", {351, 175, 56, 14}, {}, ""},
      {IDC_SWEEP_ACTIVITY, K::ProgressBar, kBorder, "", {283, 141, 124, 14}, {}, "Sweep activity"},
      {IDC_SWEEP_PROGRESS, K::ProgressBar, kBorder, "", {283, 157, 124, 14}, {}, "Sweep progress"},
      {IDC_READING_BANNER, K::BlackFrame, kNone, "", {285, 2, 123, 37}, {}, "Reading"},
      {IDC_SWEEP_STATUS, K::Label, kTransparent, "DEZE Sweeping ...", {283, 131, 123, 8}, {}, ""},
      {IDC_READ_POWER, K::OwnerDrawButton, kButton, "Read DEZE Power", {199, 118, 61, 14}, {}, ""},
      {IDC_RANGE_BANNER, K::BlackFrame, kNone, "", {9, 2, 272, 20}, {}, "Wavelength range"},
      {IDC_AUTO_POWER, K::AutoCheckBox, kTabStop, "Auto Update DEZE Power", {286, 44, 92, 10}, {}, ""},
      {IDC_READ_STATE, K::OwnerDrawButton, kMultiButton, "DEZE State", {367, 56, 42, 14}, {}, ""},
      {IDC_SCAN_POWER_REF, K::OwnerDrawButton, kMultiButton, "Scan Power Reference", {184, 212, 87, 14}, {}, ""},
      {IDC_DOWNLOAD_FW, K::OwnerDrawButton, kMultiButton, "Download FW", {120, 212, 56, 14}, {}, ""},
      // Labels and group boxes.
      {IDC_STATIC, K::GroupBox, kNone, "DEZE Operation Mode Selections", {9, 26, 261, 37}, {}, ""},
      {IDC_STATIC, K::GroupBox, kNone, "DEZE Manual Mode Wavelength Settings", {9, 68, 261, 72}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "DEZE WL (nm)", {17, 85, 50, 8}, {}, ""},
      {IDC_STATIC, K::Label, kTransparent, "WL Step (pm)", {17, 102, 62, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "(nm)", {133, 122, 22, 8}, {}, ""},
      {IDC_STATIC, K::GroupBox, kNone, "Continuous Sweep Speed", {10, 143, 105, 33}, {}, ""},
      {IDC_STATIC, K::GroupBox, kNone, "DEZE Sweep WL Range and Cycles", {120, 143, 151, 65}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Sweep Start WL (nm)", {130, 160, 75, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Sweep Stop WL (nm)", {130, 175, 74, 8}, {}, ""},
      {IDC_STATIC, K::GroupBox, kNone, "Sweep Step", {10, 178, 104, 49}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Sweep Cycles", {130, 191, 52, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "WL Step (nm)", {17, 193, 48, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Dwell Time (ms)", {17, 209, 57, 8}, {}, ""},
  };
  // clang-format on
  return t;
}

// Port and baud rate can be changed; data width, parity, stop bits and flow control are shown but
// carry kDisabled. A template has no field for the chosen row, so the current selection is not
// decided here. Each combo repeats its label as the accessible name, since the label is a separate
// control with nothing else linking the two.
DialogTemplate MakeComPortDialog() {
  DialogTemplate t;
  t.id = IDD_COM_PORT;
  t.caption = "Set COM Port for DEZE";
  t.fontFace = "MS Shell Dlg";
  t.fontPointSize = 8;
  t.width = 211;
  // Here too the combo boxes run past the dialog by their opened lists: flow control ends at 104 +
  // 66 = 170.
  t.height = 125;
  std::vector<std::string> ports;
  // The row index is the port number less one: COM5 is row 4, and COM24 is the last at row 23.
  for (int n = 1; n <= 24; ++n) ports.push_back("COM" + std::to_string(n));
  // clang-format off
  t.controls = {
      {IDOK, K::DefPushButton, kTabStop, "OK", {140, 35, 50, 14}, {}, ""},
      {IDCANCEL, K::PushButton, kTabStop, "Cancel", {141, 100, 50, 14}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Port", {13, 12, 14, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Baud Rate", {13, 30, 35, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Data Width (bits)", {13, 48, 71, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Parity", {13, 66, 18, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Stop Bits", {13, 84, 29, 8}, {}, ""},
      {IDC_STATIC, K::Label, kNone, "Flow Control", {13, 102, 40, 8}, {}, ""},
      {IDC_CP_PORT, K::DropDownCombo, kComboStyle, "", {73, 9, 50, 71}, ports, "Port"},
      {IDC_CP_BAUD, K::DropDownCombo, kComboStyle, "", {73, 28, 50, 78},
       {"1200", "2400", "4800", "9600", "14400", "19200", "38400", "115200", "230400", "460800",
        "921600"},
       "Baud Rate"},
      {IDC_CP_DATA_BITS, K::DropDownCombo, kComboStyle | kDisabled, "", {73, 47, 50, 69},
       {"5", "6", "7", "8"}, "Data Width (bits)"},
      {IDC_CP_PARITY, K::DropDownCombo, kComboStyle | kDisabled, "", {73, 66, 50, 69},
       {"NONE", "EVEN", "ODD", "MARK"}, "Parity"},
      {IDC_CP_STOP_BITS, K::DropDownCombo, kComboStyle | kDisabled, "", {73, 85, 50, 73},
       {"1", "1.5", "2"}, "Stop Bits"},
      {IDC_CP_FLOW, K::DropDownCombo, kComboStyle | kDisabled, "", {73, 104, 50, 66},
       {"None", "XON/XOFF", "DTRDSR", "RTSCTS", "Both"}, "Flow Control"},
  };
  // clang-format on
  return t;
}

// OK is the one control here with a tab stop, and it is also the default button.
DialogTemplate MakeAboutBox() {
  DialogTemplate t;
  t.id = IDD_ABOUTBOX;
  t.caption = "About DEZE_Demo";
  t.fontFace = "MS Shell Dlg";
  t.fontPointSize = 8;
  t.width = 170;
  t.height = 62;
  // clang-format off
  t.controls = {
      // The icon control takes the icon's own size.
      {IDC_STATIC, K::Icon, kNone, "", {14, 14, 0, 0}, {}, "DEZE_Demo"},
      {IDC_STATIC, K::Label, kNone, "DEZE_Demo, Version 1.0", {42, 14, 114, 8}, {}, ""},
      {IDOK, K::DefPushButton, kTabStop | kGroup, "OK", {113, 41, 50, 14}, {}, ""},
  };
  // clang-format on
  return t;
}

}  // namespace

const ControlTemplate* DialogTemplate::Find(int controlId) const {
  // Returns the first match in template order. Labels and group boxes share IDC_STATIC, so asking
  // for that id in the main dialog finds only its first group box; a control to be looked up needs
  // an id of its own. The pointer refers into the controls vector and would dangle if that vector
  // were changed or destroyed.
  for (const ControlTemplate& c : controls)
    if (c.id == controlId) return &c;
  return nullptr;
}

const DialogTemplate& AboutBoxTemplate() {
  static const DialogTemplate t = MakeAboutBox();
  return t;
}

const DialogTemplate& MainDialogTemplate() {
  static const DialogTemplate t = MakeMainDialog();
  return t;
}

const DialogTemplate& ComPortTemplate() {
  static const DialogTemplate t = MakeComPortDialog();
  return t;
}

std::string LoadStringResource(int id) {
  // The ampersand marks the A as the keyboard mnemonic in a Win32 or Qt menu; shown as plain text
  // elsewhere, it would appear as a character.
  if (id == IDS_ABOUTBOX) return "&About Vizuzu DEZE-77";
  return {};
}

}  // namespace deze::res
