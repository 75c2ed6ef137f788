// The dialogs as data: every control with its id, kind, styles, text and box in dialog
// units, in template order (which is the tab order). ui/dialog_builder turns a template
// into widgets. No Qt here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "res/resource.h"

namespace deze::res {

enum class ControlKind {
  PushButton,       // plain push button
  DefPushButton,    // the dialog's default push button
  OwnerDrawButton,  // push button painted by the window
  Edit,
  ListBox,
  AutoRadio,
  AutoCheckBox,
  DropDownCombo,  // drop-down list with an edit field
  ProgressBar,
  BlackFrame,  // static drawn as a black frame
  Label,       // static text
  GroupBox,
  Icon,  // static showing the application icon at its natural size
};

// Styles that change what the control is or does.
enum Style : uint32_t {
  kNone = 0,
  kTabStop = 1u << 0,
  kGroup = 1u << 1,  // starts a group
  kDisabled = 1u << 2,
  kMultiLine = 1u << 3,  // button text may wrap
  kReadOnly = 1u << 4,
  kAutoHScroll = 1u << 5,
  kBorder = 1u << 6,
  kVScroll = 1u << 7,
  kLeftText = 1u << 8,  // radio/check text left of the button
  kNotify = 1u << 9,
  kNoIntegralHeight = 1u << 10,
  kTransparent = 1u << 11,
  kSorted = 1u << 12,  // absent on every list here: rows keep template order
};

struct DluRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};

struct ControlTemplate {
  int id = IDC_STATIC;
  ControlKind kind = ControlKind::Label;
  uint32_t style = kNone;
  std::string text;
  DluRect box;
  std::vector<std::string> rows;  // initial list rows
  // Name for screen readers and tests where the control shows no text of its own:
  // the label next to it.
  std::string accessibleName;
};

struct DialogTemplate {
  int id = 0;
  std::string caption;
  std::string fontFace;
  int fontPointSize = 8;
  int width = 0;  // client size, dialog units
  int height = 0;
  bool minimizeBox = false;
  std::vector<ControlTemplate> controls;

  const ControlTemplate* Find(int controlId) const;
};

const DialogTemplate& AboutBoxTemplate();    // 100
const DialogTemplate& MainDialogTemplate();  // 102
const DialogTemplate& ComPortTemplate();     // 129

// String table entry; empty when there is none.
std::string LoadStringResource(int id);

// Icon 128 as XPM data (32 x 32).
extern const char* const kMainFrameIconXpm[];

}  // namespace deze::res
