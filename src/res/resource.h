// Resource ids: dialog templates, their controls, the string table and the icon.
#pragma once

namespace deze::res {

constexpr int IDD_ABOUTBOX = 100;
constexpr int IDS_ABOUTBOX = 101;
constexpr int IDD_DEZE_DEMO_DIALOG = 102;
constexpr int IDR_MAINFRAME = 128;
constexpr int IDD_COM_PORT = 129;

constexpr int IDC_STATIC = -1;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Main window (template 102).
constexpr int IDC_CLOSE = IDOK;  // "CLOSE" sends the OK command
constexpr int IDC_TARGET_WL = 1002;
constexpr int IDC_SWEEP_START = 1003;
constexpr int IDC_READ_WL_TEXT = 1004;
constexpr int IDC_SWEEP_STOP = 1005;
constexpr int IDC_SET_WL = 1006;
constexpr int IDC_SWEEP_CYCLES = 1007;
constexpr int IDC_READ_WL = 1008;
constexpr int IDC_SWEEP_STEP = 1009;
constexpr int IDC_INFO_LIST = 1010;
constexpr int IDC_DWELL = 1011;
constexpr int IDC_READ_POWER = 1012;
constexpr int IDC_WL_STEP_PM = 1013;
constexpr int IDC_WL_UP = 1014;
constexpr int IDC_WL_DOWN = 1015;
constexpr int IDC_SET_COM_PORT = 1017;
constexpr int IDC_LASER_ON = 1018;
constexpr int IDC_LASER_OFF = 1019;
constexpr int IDC_SPEED_LIST = 1020;
constexpr int IDC_START_SWEEP = 1021;
constexpr int IDC_STOP_SWEEP = 1022;
constexpr int IDC_READ_INFO = 1023;
constexpr int IDC_MODE_MANUAL = 1024;
constexpr int IDC_MODE_CONTINUOUS = 1025;
constexpr int IDC_MODE_STEPPED = 1026;
constexpr int IDC_SWEEP_ACTIVITY = 1027;
constexpr int IDC_SWEEP_PROGRESS = 1028;
constexpr int IDC_SWEEP_STATUS = 1029;
constexpr int IDC_READ_STATE = 1030;
constexpr int IDC_READING_BANNER = 1031;
constexpr int IDC_RANGE_BANNER = 1032;
constexpr int IDC_AUTO_POWER = 1033;
constexpr int IDC_SCAN_POWER_REF = 1034;
constexpr int IDC_DOWNLOAD_FW = 1035;

// COM port dialog (template 129).
constexpr int IDC_CP_PORT = 1008;
constexpr int IDC_CP_BAUD = 1012;
constexpr int IDC_CP_DATA_BITS = 1014;
constexpr int IDC_CP_PARITY = 1016;
constexpr int IDC_CP_STOP_BITS = 1018;
constexpr int IDC_CP_FLOW = 1020;

// Command number of the About item (the system menu's, here the window's context menu).
constexpr int IDM_ABOUTBOX = 0x0010;

}  // namespace deze::res
