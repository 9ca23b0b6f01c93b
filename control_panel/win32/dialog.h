// A small dialog layer over the Win32 dialog manager, just what the panel
// needs in place of a dialog framework: an application object, modal
// dialogs from resource templates, controls bound to member objects by
// identifier, and message tables that route a message, or a control's
// notification by identifier, to a handler.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <string_view>

namespace kestrun::win32 {

class Dialog;

// ---- Message tables ----------------------------------------------------------

// One entry: a window message, or for WM_COMMAND a notification code and a
// control identifier, and its handler. A handler that calls Default() hands
// the message on to the dialog manager's own handling.
struct MessageEntry {
    UINT message;
    UINT code; // WM_COMMAND only
    UINT id;   // WM_COMMAND only
    INT_PTR (*handler)(Dialog &, WPARAM, LPARAM);
};

// A class's table; messages it does not handle go to its base class's table.
struct MessageMap {
    const MessageMap *base;
    std::span<const MessageEntry> entries;
};

namespace detail {
template <class T> struct ClassOf;
template <class D, class R, class... A> struct ClassOf<R (D::*)(A...)> {
    using type = D; // NOLINT(readability-identifier-naming): a trait's member, as in <type_traits>
};
template <auto F> using Owner = typename ClassOf<decltype(F)>::type;

template <auto F> INT_PTR Call_Void(Dialog &d, WPARAM, LPARAM)
{
    (static_cast<Owner<F> &>(d).*F)();
    return TRUE;
}
template <auto F> INT_PTR Call_Sys_Command(Dialog &d, WPARAM wParam, LPARAM lParam)
{
    (static_cast<Owner<F> &>(d).*F)(static_cast<UINT>(wParam), lParam);
    return TRUE;
}
// A dialog procedure returns the result of WM_QUERYDRAGICON itself.
template <auto F> INT_PTR Call_Query_Drag_Icon(Dialog &d, WPARAM, LPARAM)
{
    return reinterpret_cast<INT_PTR>((static_cast<Owner<F> &>(d).*F)());
}
} // namespace detail

// Entries, written in a class's table as On_Clicked<&CMyDlg::OnBnClicked<1000>>(1000).
template <auto F> constexpr MessageEntry On_Clicked(UINT id)
{
    return {WM_COMMAND, BN_CLICKED, id, &detail::Call_Void<F>};
}
template <auto F> constexpr MessageEntry On_Command(UINT id) { return {WM_COMMAND, 0, id, &detail::Call_Void<F>}; }
template <auto F> constexpr MessageEntry On_Sys_Command()
{
    return {WM_SYSCOMMAND, 0, 0, &detail::Call_Sys_Command<F>};
}
template <auto F> constexpr MessageEntry On_Paint() { return {WM_PAINT, 0, 0, &detail::Call_Void<F>}; }
template <auto F> constexpr MessageEntry On_Query_Drag_Icon()
{
    return {WM_QUERYDRAGICON, 0, 0, &detail::Call_Query_Drag_Icon<F>};
}
template <auto F> constexpr MessageEntry On_Destroy() { return {WM_DESTROY, 0, 0, &detail::Call_Void<F>}; }

// ---- Controls ----------------------------------------------------------------

// A member object that drives one control of a dialog, once bound to it.
// The classes below stand in for a dialog framework and keep its names
// (CONTRIBUTING.md).
// NOLINTBEGIN(readability-identifier-naming)
class Control {
public:
    HWND GetSafeHwnd() const { return m_hWnd; }
    void Attach(HWND hWnd) { m_hWnd = hWnd; }
    void Detach() { m_hWnd = nullptr; }

    void SetWindowText(std::string_view text);
    std::string GetWindowText() const;

protected:
    HWND m_hWnd = nullptr;
};

class Edit : public Control {};

class ComboBox : public Control {
public:
    void ResetContent();
    // Inserts at the given index, without sorting even when the list has
    // the sort style. Returns the index, or CB_ERR.
    int InsertString(int index, std::string_view text);
    int SetCurSel(int index);
    // The selected index, or -1 (CB_ERR) when no item is selected.
    int GetCurSel() const;
};

// ---- Dialogs -----------------------------------------------------------------

// Direction of a data exchange: into the members when the dialog opens,
// out of the controls when it ends with OK.
struct DataExchange {
    Dialog &dialog;
    bool saveAndValidate;
};

// Binds a control member to the dialog's control with this identifier, the
// first time the dialog exchanges data.
void DDX_Control(DataExchange &dx, int id, Control &control);

class Dialog {
public:
    // parent: the owner window; none makes the application's main window the
    // owner, as long as it is another, open window.
    explicit Dialog(UINT templateId, HWND parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog &) = delete;
    Dialog &operator=(const Dialog &) = delete;

    // Creates the dialog from its template, prepares it (OnInitDialog) while
    // it is still hidden, centres it, shows it and runs it modally until it
    // is ended; returns the end code (IDOK, IDCANCEL, or -1 when the dialog
    // could not be created).
    INT_PTR DoModal();
    void EndDialog(int result);

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }

    // A message box owned by this dialog, with the application name as its
    // caption, an OK button and no icon.
    int MessageBox(std::string_view text);

protected:
    virtual const MessageMap *GetMessageMap() const;
    virtual void DoDataExchange(DataExchange &dx);
    // Exchanges data into the members; TRUE gives the focus to the first
    // tab stop.
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    // The dialog manager's own handling of the message being handled.
    void Default() { m_default = true; }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    void OnPaint() { Default(); }
    void OnDestroy() { Default(); }

    HWND m_hWnd = nullptr;

    // The table of this class: OK and Cancel. Derived tables name it as base.
    static const MessageMap messageMap;

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    BOOL InitDialog();
    void CenterWindow();

    static const MessageEntry entries[];

    UINT m_templateId;
    HWND m_parent;
    bool m_default = false;
};

// ---- Application -------------------------------------------------------------

// The one application object of a program; the program's entry calls Run.
class WinApp {
public:
    WinApp();
    virtual ~WinApp();
    WinApp(const WinApp &) = delete;
    WinApp &operator=(const WinApp &) = delete;

    static WinApp *Current() { return s_current; }

    // Runs InitInstance; a program whose InitInstance returns FALSE ends
    // there, with no message loop.
    int Run();

    virtual BOOL InitInstance();

    // Records the settings key name. Nothing is stored under it.
    void SetRegistryKey(std::string_view key) { m_registryKey = key; }

    // The base name of the program file: the caption of message boxes.
    const std::string &AppName() const { return m_appName; }

    Dialog *m_pMainWnd = nullptr;

private:
    static WinApp *s_current;
    std::string m_appName;
    std::string m_registryKey;
};
// NOLINTEND(readability-identifier-naming)

// The base name of the running program's file, without its extension.
std::string Program_Base_Name();

// A string resource of the program, or "" when it is absent.
std::string Load_Resource_String(UINT id);

} // namespace kestrun::win32
