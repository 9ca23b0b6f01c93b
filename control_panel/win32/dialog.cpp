/*
 * Runs modal dialogs from resource templates on the Win32 dialog manager. DoModal passes the
 * object's address as the creation parameter; DialogProc keeps it in the window's user data and
 * hands later messages to Dispatch, which searches the message tables from the class's own towards
 * its bases. The window handle is shared by nearly all dialog methods and is valid only from
 * WM_INITDIALOG until the window is destroyed. Control members send their messages to handles that
 * DDX_Control binds during a data exchange. WinApp registers itself as the current application,
 * from which dialogs take their default owner and message box caption.
 */
#include "dialog.h"

#include <algorithm>
#include <vector>

namespace kestrun::win32 {

// ---- Controls ----------------------------------------------------------------

void Control::SetWindowText(std::string_view text) { ::SetWindowTextA(m_hWnd, std::string(text).c_str()); }

std::string Control::GetWindowText() const
{
    // The extra character leaves room for the terminating null, which GetWindowTextA writes too:
    // "abc" needs 4 and the call returns 3. The string is then cut to that second count, as the
    // first may be larger than the text.
    std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(m_hWnd)) + 1, '\0');
    text.resize(static_cast<std::size_t>(::GetWindowTextA(m_hWnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

void ComboBox::ResetContent() { ::SendMessageA(m_hWnd, CB_RESETCONTENT, 0, 0); }

int ComboBox::InsertString(int index, std::string_view text)
{
    // The message needs a null-terminated string, which a string_view does not promise; the copy
    // outlives the synchronous send.
    const std::string item(text);
    return static_cast<int>(
        ::SendMessageA(m_hWnd, CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item.c_str())));
}

int ComboBox::SetCurSel(int index)
{
    return static_cast<int>(::SendMessageA(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0));
}

int ComboBox::GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0)); }

void DDX_Control(DataExchange &dx, int id, Control &control)
{
    if (control.GetSafeHwnd() == nullptr)
        control.Attach(dx.dialog.GetDlgItem(id));
}

// ---- Dialogs -----------------------------------------------------------------

const MessageEntry Dialog::entries[] = {
    On_Command<&Dialog::OnOK>(IDOK),
    On_Command<&Dialog::OnCancel>(IDCANCEL),
};
// The null base ends the search in Dispatch. A derived table is asked first, so its own IDOK entry
// would take precedence over this one.
const MessageMap Dialog::messageMap{nullptr, entries};

Dialog::Dialog(UINT templateId, HWND parent) : m_templateId(templateId), m_parent(parent) {}

Dialog::~Dialog() = default;

const MessageMap *Dialog::GetMessageMap() const { return &messageMap; }

void Dialog::DoDataExchange(DataExchange &) {}

BOOL Dialog::OnInitDialog()
{
    DataExchange dx{*this, false};
    DoDataExchange(dx);
    return TRUE;
}

void Dialog::OnOK()
{
    // The exchange comes before EndDialog, while the controls can still be read.
    DataExchange dx{*this, true};
    DoDataExchange(dx);
    EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

void Dialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

INT_PTR Dialog::DoModal()
{
    HWND owner = m_parent;
    // The main window cannot own itself, so when this dialog is the main window it stays without
    // an owner.
    if (owner == nullptr && WinApp::Current() != nullptr && WinApp::Current()->m_pMainWnd != nullptr &&
        WinApp::Current()->m_pMainWnd != this)
        owner = WinApp::Current()->m_pMainWnd->GetSafeHwnd();
    if (owner != nullptr && !::IsWindow(owner))
        owner = nullptr;

    const INT_PTR result = ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_templateId), owner,
                                             &Dialog::DialogProc, reinterpret_cast<LPARAM>(this));
    m_hWnd = nullptr;
    return result;
}

int Dialog::MessageBox(std::string_view text)
{
    const std::string caption = WinApp::Current() != nullptr ? WinApp::Current()->AppName() : Program_Base_Name();
    return ::MessageBoxA(m_hWnd, std::string(text).c_str(), caption.c_str(), MB_OK);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Only this message carries the pointer given to DialogBoxParamA. The handle is set before
    // InitDialog because preparation looks up controls through it.
    if (message == WM_INITDIALOG) {
        auto *dialog = reinterpret_cast<Dialog *>(lParam);
        ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, lParam);
        dialog->m_hWnd = hWnd;
        return dialog->InitDialog();
    }
    auto *dialog = reinterpret_cast<Dialog *>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (dialog == nullptr)
        return FALSE; // messages before WM_INITDIALOG (WM_SETFONT and the like)
    const INT_PTR result = dialog->Dispatch(message, wParam, lParam);
    // The last message a window receives. The handle is cleared after Dispatch, so a handler of
    // this message can still use it.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, 0);
        dialog->m_hWnd = nullptr;
    }
    return result;
}

INT_PTR Dialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Other messages compare as code 0 and id 0, which is what entries such as On_Paint hold.
    // BN_CLICKED is 0 as well, so a click on OK matches its On_Command entry.
    const UINT code = message == WM_COMMAND ? HIWORD(wParam) : 0;
    const UINT id = message == WM_COMMAND ? LOWORD(wParam) : 0;
    for (const MessageMap *map = GetMessageMap(); map != nullptr; map = map->base) {
        for (const MessageEntry &entry : map->entries) {
            if (entry.message != message || entry.code != code || entry.id != id)
                continue;
            // Reset for each handled message, so an earlier Default() has no effect here. The
            // first match ends the search; after Default() the result is FALSE, whatever the
            // handler returned.
            m_default = false;
            const INT_PTR result = entry.handler(*this, wParam, lParam);
            return m_default ? FALSE : result;
        }
    }
    return FALSE;
}

BOOL Dialog::InitDialog()
{
    RECT before{};
    ::GetWindowRect(m_hWnd, &before);
    const BOOL focusFirst = OnInitDialog();

    // A dialog that is still hidden and was not moved by its preparation is
    // centred: over its owner, or in the work area when it has none.
    RECT after{};
    ::GetWindowRect(m_hWnd, &after);
    if (!::IsWindowVisible(m_hWnd) && ::EqualRect(&before, &after))
        CenterWindow();
    return focusFirst;
}

void Dialog::CenterWindow()
{
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoA(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    const RECT work = monitor.rcWork;

    RECT centreOn = work;
    // A hidden or minimised owner offers no useful place to centre on, so the work area is used
    // instead.
    if (HWND owner = ::GetWindow(m_hWnd, GW_OWNER); owner != nullptr && ::IsWindowVisible(owner) && !::IsIconic(owner))
        ::GetWindowRect(owner, &centreOn);

    RECT rect{};
    ::GetWindowRect(m_hWnd, &rect);
    const LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
    // With an owner from 100 to 500 and a width of 200, left is 300 - 100 = 200.
    LONG left = (centreOn.left + centreOn.right) / 2 - width / 2;
    LONG top = (centreOn.top + centreOn.bottom) / 2 - height / 2;
    // Kept inside the work area.
    left = std::max(work.left, std::min(left, work.right - width));
    // The lower bound is applied last, so a dialog taller than the work area keeps its top edge,
    // and with it the title bar, on screen.
    top = std::max(work.top, std::min(top, work.bottom - height));
    ::SetWindowPos(m_hWnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// ---- Application -------------------------------------------------------------

WinApp *WinApp::s_current = nullptr;

WinApp::WinApp() : m_appName(Program_Base_Name()) { s_current = this; }

WinApp::~WinApp()
{
    if (s_current == this)
        s_current = nullptr;
}

BOOL WinApp::InitInstance() { return TRUE; }

int WinApp::Run()
{
    if (!InitInstance())
        return 0;
    MSG msg;
    // GetMessageA returns 0 for WM_QUIT and -1 on an error; both end the loop.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}

std::string Program_Base_Name()
{
    std::vector<char> path(MAX_PATH);
    DWORD length;
    // A result equal to the buffer size means the path was cut, so the buffer doubles from 260 to
    // 520 and so on until the path fits.
    while ((length = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size())
        path.resize(path.size() * 2);
    std::string name(path.data(), length);
    if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos)
        name.erase(0, slash + 1);
    // The folders are gone by now, so a dot in a folder name does not count; only the last
    // extension goes, and "a.b.exe" gives "a.b".
    if (const auto dot = name.find_last_of('.'); dot != std::string::npos)
        name.erase(dot);
    return name;
}

std::string Load_Resource_String(UINT id)
{
    char buffer[256];
    const int length = ::LoadStringA(::GetModuleHandleA(nullptr), id, buffer, sizeof buffer);
    return std::string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

} // namespace kestrun::win32
