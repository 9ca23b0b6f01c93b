// Resource identifiers of Kestrun_IO_Sample.rc. The C++ code takes the same
// numbers from control_panel/common (panel_data.h); the tests compare the
// resources as built with that data. The main panel's controls carry their
// numbers in common/main_panel.inc.
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MAIN_PANEL 102
#define IDR_MAINFRAME 128
#define IDM_ABOUTBOX 0x0010

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
