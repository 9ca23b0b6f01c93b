// panel_data.h first: windows.h defines IDOK and SC_CLOSE as macros, which
// would break the panel data's constants of the same names.
#include "panel_data.h"

#include "AboutDlg.h"
#include "Kestrun_IO.h"
#include "Kestrun_IO_SampleDlg.h"

namespace panel = kestrun::panel;
namespace win32 = kestrun::win32;
using Dlg = CKestrun_IO_SampleDlg;

namespace {
// The About entry's text in the string table.
constexpr UINT IDS_ABOUTBOX = 101;
} // namespace

// The 29 buttons, in ascending order of identifier, each to its own handler.
const win32::MessageEntry Dlg::entries[] = {
    win32::on_sys_command<&Dlg::OnSysCommand>(),
    win32::on_paint<&Dlg::OnPaint>(),
    win32::on_query_drag_icon<&Dlg::OnQueryDragIcon>(),
    win32::on_clicked<&Dlg::OnBnClickedLedWireless>(1000),
    win32::on_clicked<&Dlg::OnBnClickedLed35gWireless>(1001),
    win32::on_clicked<&Dlg::OnBnClickedLedIgnition>(1002),
    win32::on_clicked<&Dlg::OnBnClickedGpo1Low>(1003),
    win32::on_clicked<&Dlg::OnBnClickedGpo2Low>(1004),
    win32::on_clicked<&Dlg::OnBnClickedGpo3Low>(1005),
    win32::on_clicked<&Dlg::OnBnClickedGpo4Low>(1006),
    win32::on_clicked<&Dlg::OnBnClickedGpo1High>(1007),
    win32::on_clicked<&Dlg::OnBnClickedGpo2High>(1008),
    win32::on_clicked<&Dlg::OnBnClickedGpo3High>(1009),
    win32::on_clicked<&Dlg::OnBnClickedGpo4High>(1010),
    win32::on_clicked<&Dlg::OnBnClickedReadGpi1>(1012),
    win32::on_clicked<&Dlg::OnBnClickedReadGpi2>(1013),
    win32::on_clicked<&Dlg::OnBnClickedReadGpi3>(1014),
    win32::on_clicked<&Dlg::OnBnClickedReadGpi4>(1015),
    win32::on_clicked<&Dlg::OnBnClickedWdtDisable>(1016),
    win32::on_clicked<&Dlg::OnBnClickedWdtEnable>(1017),
    win32::on_clicked<&Dlg::OnBnClickedWdtTimeSet>(1019),
    win32::on_clicked<&Dlg::OnBnClickedWdtClearTimer>(1020),
    win32::on_clicked<&Dlg::OnBnClickedWwanDisable>(1022),
    win32::on_clicked<&Dlg::OnBnClickedWwanEnable>(1023),
    win32::on_clicked<&Dlg::OnBnClickedWlanDisable>(1024),
    win32::on_clicked<&Dlg::OnBnClickedWlanEnable>(1025),
    win32::on_clicked<&Dlg::OnBnClickedPowerOnDelayDisable>(1026),
    win32::on_clicked<&Dlg::OnBnClickedPowerOnDelayEnable>(1027),
    win32::on_clicked<&Dlg::OnBnClickedPowerOnDelayTimeSet>(1029),
    win32::on_clicked<&Dlg::OnBnClickedPowerOffDelayDisable>(1030),
    win32::on_clicked<&Dlg::OnBnClickedPowerOffDelayEnable>(1031),
    win32::on_clicked<&Dlg::OnBnClickedPowerOffDelayTimeSet>(1033),
    win32::on_destroy<&Dlg::OnDestroy>(),
};
const win32::MessageMap Dlg::messageMap{&Dialog::messageMap, entries};

CKestrun_IO_SampleDlg::CKestrun_IO_SampleDlg(HWND parent)
    : Dialog(panel::IDD_MAIN_PANEL, parent),
      // At the system's large icon size. A shared resource icon: never freed.
      m_hIcon(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(panel::IDR_MAINFRAME)))
{}

const win32::MessageMap *CKestrun_IO_SampleDlg::GetMessageMap() const { return &messageMap; }

void CKestrun_IO_SampleDlg::DoDataExchange(win32::DataExchange &dx)
{
    Dialog::DoDataExchange(dx);
    win32::DDX_Control(dx, panel::IDC_GPI_STATUS, m_editGpiStatus);
    win32::DDX_Control(dx, panel::IDC_WDT_TIME, m_comboWdtTime);
    win32::DDX_Control(dx, panel::IDC_POWER_ON_TIME, m_comboPowerOnTime);
    win32::DDX_Control(dx, panel::IDC_POWER_OFF_TIME, m_comboPowerOffTime);
}

BOOL CKestrun_IO_SampleDlg::OnInitDialog()
{
    Dialog::OnInitDialog();

    // The About entry goes at the end of the real system menu, after a
    // separator; without its text, neither is added.
    if (HMENU sysMenu = GetSystemMenu(m_hWnd, FALSE); sysMenu != nullptr) {
        const std::string about = win32::LoadResourceString(IDS_ABOUTBOX);
        if (!about.empty()) {
            AppendMenuA(sysMenu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(sysMenu, MF_STRING, panel::IDM_ABOUTBOX, about.c_str());
        }
    }

    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // The panel is still hidden here, so the failure comes before it is
    // seen; the panel then opens as usual, and every button retries.
    if (Library_Initial() == 0)
        MessageBox(panel::texts::initFailed);

    m_editGpiStatus.SetWindowText(panel::texts::initialReadOut);
    FillTimeList(m_comboWdtTime, panel::IDC_WDT_TIME);
    FillTimeList(m_comboPowerOnTime, panel::IDC_POWER_ON_TIME);
    FillTimeList(m_comboPowerOffTime, panel::IDC_POWER_OFF_TIME);
    return TRUE;
}

void CKestrun_IO_SampleDlg::FillTimeList(win32::ComboBox &list, int listId)
{
    // Inserted by index, never sorted although the template gives the lists
    // the sort style: index i must stay time code i.
    list.ResetContent();
    const panel::TimeList &times = *panel::timeList(listId);
    for (std::size_t i = 0; i < times.size(); ++i)
        list.InsertString(static_cast<int>(i), times[i]);
    list.SetCurSel(0);
}

void CKestrun_IO_SampleDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // The system keeps the low four bits of system commands for itself.
    if ((nID & 0xFFF0) == panel::IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        Dialog::OnSysCommand(nID, lParam);
    }
}

void CKestrun_IO_SampleDlg::OnPaint()
{
    if (!IsIconic(m_hWnd)) {
        Dialog::OnPaint();
        return;
    }
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    DrawIcon(dc, win32::IconOffset(rect.right - rect.left, cxIcon), win32::IconOffset(rect.bottom - rect.top, cyIcon),
             m_hIcon);
    EndPaint(m_hWnd, &paint);
}

HCURSOR CKestrun_IO_SampleDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CKestrun_IO_SampleDlg::OnDestroy()
{
    Dialog::OnDestroy();
    Library_Release();
}

void CKestrun_IO_SampleDlg::RunButton(int id)
{
    struct View final : panel::PanelView {
        Dlg &dlg;
        explicit View(Dlg &d) : dlg(d) {}
        int listSelection(int listId) override
        {
            switch (listId) {
            case panel::IDC_WDT_TIME: return dlg.m_comboWdtTime.GetCurSel();
            case panel::IDC_POWER_ON_TIME: return dlg.m_comboPowerOnTime.GetCurSel();
            default: return dlg.m_comboPowerOffTime.GetCurSel();
            }
        }
        void show(panel::ShowIn where, std::string_view text) override
        {
            if (where == panel::ShowIn::ReadOutField)
                dlg.m_editGpiStatus.SetWindowText(text);
            else
                dlg.MessageBox(text);
        }
    } view(*this);
    panel::runButton(*panel::findButton(id), view);
}

void Dlg::OnBnClickedLedWireless() { RunButton(1000); }
void Dlg::OnBnClickedLed35gWireless() { RunButton(1001); }
void Dlg::OnBnClickedLedIgnition() { RunButton(1002); }
void Dlg::OnBnClickedGpo1Low() { RunButton(1003); }
void Dlg::OnBnClickedGpo2Low() { RunButton(1004); }
void Dlg::OnBnClickedGpo3Low() { RunButton(1005); }
void Dlg::OnBnClickedGpo4Low() { RunButton(1006); }
void Dlg::OnBnClickedGpo1High() { RunButton(1007); }
void Dlg::OnBnClickedGpo2High() { RunButton(1008); }
void Dlg::OnBnClickedGpo3High() { RunButton(1009); }
void Dlg::OnBnClickedGpo4High() { RunButton(1010); }
void Dlg::OnBnClickedReadGpi1() { RunButton(1012); }
void Dlg::OnBnClickedReadGpi2() { RunButton(1013); }
void Dlg::OnBnClickedReadGpi3() { RunButton(1014); }
void Dlg::OnBnClickedReadGpi4() { RunButton(1015); }
void Dlg::OnBnClickedWdtDisable() { RunButton(1016); }
void Dlg::OnBnClickedWdtEnable() { RunButton(1017); }
void Dlg::OnBnClickedWdtTimeSet() { RunButton(1019); }
void Dlg::OnBnClickedWdtClearTimer() { RunButton(1020); }
void Dlg::OnBnClickedWwanDisable() { RunButton(1022); }
void Dlg::OnBnClickedWwanEnable() { RunButton(1023); }
void Dlg::OnBnClickedWlanDisable() { RunButton(1024); }
void Dlg::OnBnClickedWlanEnable() { RunButton(1025); }
void Dlg::OnBnClickedPowerOnDelayDisable() { RunButton(1026); }
void Dlg::OnBnClickedPowerOnDelayEnable() { RunButton(1027); }
void Dlg::OnBnClickedPowerOnDelayTimeSet() { RunButton(1029); }
void Dlg::OnBnClickedPowerOffDelayDisable() { RunButton(1030); }
void Dlg::OnBnClickedPowerOffDelayEnable() { RunButton(1031); }
void Dlg::OnBnClickedPowerOffDelayTimeSet() { RunButton(1033); }
