// panel_data.h first: windows.h defines IDOK and SC_CLOSE as macros, which
// would break the panel data's constants of the same names.
#include "panel_data.h"

#include "AboutDlg.h"
#include "Kestrun_IO.h"
#include "Kestrun_IO_SampleDlg.h"

#include <array>
#include <string>
#include <utility>

namespace panel = kestrun::panel;
namespace win32 = kestrun::win32;
using Dlg = CKestrun_IO_SampleDlg;

namespace {
// The About entry's text in the string table.
constexpr UINT IDS_ABOUTBOX = 101;
} // namespace

std::span<const win32::MessageEntry> Dlg::Entries()
{
    static constexpr auto ENTRIES = []<std::size_t... I>(std::index_sequence<I...>)
    {
        return std::array{
            win32::On_Sys_Command<&Dlg::OnSysCommand>(),
            win32::On_Paint<&Dlg::OnPaint>(),
            win32::On_Query_Drag_Icon<&Dlg::OnQueryDragIcon>(),
            win32::On_Clicked<&Dlg::OnBnClicked<panel::BUTTONS[I].id>>(panel::BUTTONS[I].id)...,
            win32::On_Destroy<&Dlg::OnDestroy>(),
        };
    }
    (std::make_index_sequence<panel::BUTTONS.size()>());
    return ENTRIES;
}
const win32::MessageMap Dlg::messageMap{&Dialog::messageMap, Entries()};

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
        const std::string about = win32::Load_Resource_String(IDS_ABOUTBOX);
        if (!about.empty()) {
            AppendMenuA(sysMenu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(sysMenu, MF_STRING, panel::IDM_ABOUTBOX, about.c_str());
        }
    }

    SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // The panel is still hidden here, so the failure comes before it is
    // seen; the panel then opens as usual, and every button retries.
    if (Library_Initial() == 0) {
        // The box says only that it failed; why goes to the debug log.
        OutputDebugStringA((std::string("Kestrun_IO_Sample: ") + Library_Last_Error_Text() + "\n").c_str());
        MessageBox(panel::texts::INIT_FAILED);
    }

    m_editGpiStatus.SetWindowText(panel::texts::INITIAL_READ_OUT);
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
    const panel::TimeList &times = *panel::Time_List(listId);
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
    DrawIcon(dc, win32::Icon_Offset(rect.right - rect.left, cxIcon), win32::Icon_Offset(rect.bottom - rect.top, cyIcon),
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
        int List_Selection(int listId) override
        {
            switch (listId) {
            case panel::IDC_WDT_TIME: return dlg.m_comboWdtTime.GetCurSel();
            case panel::IDC_POWER_ON_TIME: return dlg.m_comboPowerOnTime.GetCurSel();
            default: return dlg.m_comboPowerOffTime.GetCurSel();
            }
        }
        void Show(panel::ShowIn where, std::string_view text) override
        {
            if (where == panel::ShowIn::ReadOutField)
                dlg.m_editGpiStatus.SetWindowText(text);
            else
                dlg.MessageBox(text);
        }
    } view(*this);
    panel::Run_Button(*panel::Find_Button(id), view);
}
