/*
 * Shows a set of link settings in combo boxes, runs the window modally and copies the chosen rows
 * back when it is accepted. DoModal refills the controls on every run, so a caller sets
 * m_portSettings and m_caption first and reads m_portSettings afterwards. Cancel goes to the base
 * class's reject, which leaves the settings alone.
 */
#include "ui/com_port_dialog.h"

#include <QPushButton>
#include <iterator>

namespace deze::ui {

namespace {
constexpr int kFirstDataBits = 5;  // row 0 of the data width list
constexpr int kDataBitsRows = 4;
}  // namespace

CComPort::CComPort(QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  m_built = BuildDialog(this, res::ComPortTemplate(), nullptr);
  m_flowCombo = m_built.Get<DropDownCombo>(res::IDC_CP_FLOW);
  m_stopBitsCombo = m_built.Get<DropDownCombo>(res::IDC_CP_STOP_BITS);
  m_parityCombo = m_built.Get<DropDownCombo>(res::IDC_CP_PARITY);
  m_dataBitsCombo = m_built.Get<DropDownCombo>(res::IDC_CP_DATA_BITS);
  m_baudCombo = m_built.Get<DropDownCombo>(res::IDC_CP_BAUD);
  m_portCombo = m_built.Get<DropDownCombo>(res::IDC_CP_PORT);
  connect(m_built.Get<QPushButton>(res::IDOK), &QPushButton::clicked, this, &CComPort::accept);
  connect(m_built.Get<QPushButton>(res::IDCANCEL), &QPushButton::clicked, this, &CComPort::reject);
}

int CComPort::DoModal() {
  InitDialog();
  return exec();
}

void CComPort::InitDialog() {
  setWindowTitle(m_caption);
  m_dataBitsCombo->setEnabled(false);
  SettingsToControls();
  m_built.Control(res::IDOK)->setFocus();
}

void CComPort::SettingsToControls() {
  m_portCombo->SetCurSel(m_portSettings.portIndex);
  // The rows are the codes' own values.
  m_stopBitsCombo->SetCurSel(static_cast<int>(m_portSettings.stopBits));
  m_parityCombo->SetCurSel(static_cast<int>(m_portSettings.parity));
  m_flowCombo->SetCurSel(static_cast<int>(m_portSettings.flowControl));

  // A rate outside the list is shown as the fallback row, and accepting then stores that row's
  // rate: 57600 comes back as 460800.
  int baudRow = kBaudFallbackRow;
  for (int row = 0; row < static_cast<int>(std::size(kBaudRates)); ++row)
    if (kBaudRates[row] == m_portSettings.baudRate) baudRow = row;
  m_baudCombo->SetCurSel(baudRow);

  const int bits = m_portSettings.dataBits;
  // 7 bits selects row 2; 9 bits is out of range and selects the fallback row.
  m_dataBitsCombo->SetCurSel(bits >= kFirstDataBits && bits < kFirstDataBits + kDataBitsRows
                                 ? bits - kFirstDataBits
                                 : kDataBitsFallbackRow);
}

void CComPort::ControlsToSettings() {
  m_portSettings.portIndex = m_portCombo->CurSel();
  // Kept as the 8-bit and 32-bit codes they are stored as: no row chosen stays visible.
  m_portSettings.stopBits = static_cast<StopBits>(static_cast<uint8_t>(m_stopBitsCombo->CurSel()));
  // With no row chosen, -1 turns into 255, which SetCurSel later finds beyond the list and shows
  // as an empty box.
  m_portSettings.parity = static_cast<Parity>(static_cast<uint8_t>(m_parityCombo->CurSel()));
  m_portSettings.flowControl = static_cast<FlowControl>(m_flowCombo->CurSel());

  const int baudRow = m_baudCombo->CurSel();
  m_portSettings.baudRate = baudRow >= 0 && baudRow < static_cast<int>(std::size(kBaudRates))
                                ? kBaudRates[baudRow]
                                : kBaudRates[kBaudFallbackRow];

  const int bitsRow = m_dataBitsCombo->CurSel();
  // Rows 0 to 2 give 5 to 7 bits; the last row and no row both give 8.
  m_portSettings.dataBits = static_cast<uint8_t>(
      bitsRow >= 0 && bitsRow < kDataBitsFallbackRow ? kFirstDataBits + bitsRow : 8);
}

void CComPort::accept() {
  // The rows are read before the base class ends the modal loop, so DoModal's caller finds them
  // stored.
  ControlsToSettings();
  QDialog::accept();
}

}  // namespace deze::ui
