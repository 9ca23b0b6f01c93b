#include "panel_data.h"

#include "AboutDlg.h"

namespace panel = kestrun::panel;
namespace win32 = kestrun::win32;

// Everything goes to the base class: OK, Enter, Escape and the close box end it.
const win32::MessageMap CAboutDlg::messageMap{&Dialog::messageMap, {}};

CAboutDlg::CAboutDlg() : Dialog(panel::IDD_ABOUTBOX) {}

const win32::MessageMap *CAboutDlg::GetMessageMap() const { return &messageMap; }

void CAboutDlg::DoDataExchange(win32::DataExchange &dx) { Dialog::DoDataExchange(dx); }
