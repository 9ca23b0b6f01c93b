/*
 * Finds the panel's dialog windows, reads them and works them with window messages sent from
 * outside their own thread. A lookup enumerates the windows afresh, by process when a process id
 * is set and by thread otherwise, and is polled until a match appears or the time runs out.
 * Actions on a control look the panel up again, so no window handle is kept between calls. Drive
 * joins the two sides: the panel holds the calling thread while the script runs on another.
 */
#include "panel_ui.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace panel_test {

namespace {
constexpr auto TIMEOUT = 10s;
constexpr int MESSAGE_BOX_TEXT_ID = 0xFFFF; // the text of a standard message box

// Enumeration callbacks are stdcall on 32-bit Windows, which lambdas are not.
BOOL CALLBACK Note_Icon_Child(HWND child, LPARAM result)
{
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(child, GWL_STYLE));
    // The static types are values in a field, not single flags: SS_ICON is 3, which is also
    // SS_CENTER (1) with SS_RIGHT (2), so the masked field is compared whole.
    if (IsWindowVisible(child) && (style & SS_TYPEMASK) == SS_ICON && SendMessageA(child, STM_GETICON, 0, 0) != 0)
        *reinterpret_cast<bool *>(result) = true;
    return TRUE;
}

BOOL CALLBACK Note_Window(HWND hwnd, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(hwnd);
    return TRUE;
}

struct ProcessQuery {
    DWORD process;
    std::vector<HWND> *found;
};

BOOL CALLBACK Note_Window_Of_Process(HWND hwnd, LPARAM param)
{
    auto &query = *reinterpret_cast<ProcessQuery *>(param);
    // Stays 0 if the window has gone meanwhile, and 0 matches no query: Windows() takes this path
    // only for a nonzero process id.
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == query.process)
        query.found->push_back(hwnd);
    return TRUE;
}

// A visible static child that shows an icon.
bool Shows_Icon(HWND box)
{
    bool found = false;
    EnumChildWindows(box, Note_Icon_Child, reinterpret_cast<LPARAM>(&found));
    return found;
}
// Dialog boxes and message boxes: Wine gives every thread hidden helper
// windows of its own (input method and the like).
std::vector<HWND> Dialogs_Only(std::vector<HWND> windows)
{
    std::erase_if(windows, [](HWND hwnd) { return Class_Name(hwnd) != "#32770"; });
    return windows;
}
} // namespace

std::string Window_Text(HWND hwnd)
{
    // WM_GETTEXT, not GetWindowText: only the message reaches the text of a
    // control in another process.
    char buffer[512] = "";
    SendMessageA(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::string Class_Name(HWND hwnd)
{
    char buffer[256] = "";
    GetClassNameA(hwnd, buffer, sizeof buffer);
    return buffer;
}

std::vector<HWND> Ui::Windows() const
{
    std::vector<HWND> found;
    if (process_ != 0) {
        ProcessQuery query{process_, &found};
        EnumWindows(Note_Window_Of_Process, reinterpret_cast<LPARAM>(&query));
    } else {
        EnumThreadWindows(thread_, Note_Window, reinterpret_cast<LPARAM>(&found));
    }
    return Dialogs_Only(found);
}

HWND Ui::Wait_For(const std::function<HWND()> &find, const char *what) const
{
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (HWND hwnd = find())
            return hwnd;
        std::this_thread::sleep_for(5ms);
    }
    throw Timeout(std::string("timed out waiting for ") + what);
}

void Ui::Wait_Until(const std::function<bool()> &done, const char *what) const
{
    // Any non-null value ends the wait; this 1 is never used as a window.
    Wait_For([&] { return done() ? reinterpret_cast<HWND>(1) : nullptr; }, what);
}

HWND Ui::Panel() const
{
    return Wait_For(
        [this]() -> HWND {
            for (HWND hwnd : Windows())
                // Message boxes have the same caption: the panel has buttons.
                if (Window_Text(hwnd) == "Kestrun_IO_Sample" && GetDlgItem(hwnd, 1000) != nullptr)
                    return hwnd;
            return nullptr;
        },
        "the panel");
}

HWND Ui::Visible_Panel() const
{
    return Wait_For(
        [this] {
            // Panel() waits with a deadline of its own, so the two waits together can last close
            // to twice TIMEOUT.
            HWND p = Panel();
            return IsWindowVisible(p) ? p : nullptr;
        },
        "the panel to show");
}

Ui::MessageBoxSeen Ui::Message_Box() const
{
    HWND box = Wait_For(
        [this]() -> HWND {
            for (HWND hwnd : Windows())
                if (IsWindowVisible(hwnd) && GetDlgItem(hwnd, MESSAGE_BOX_TEXT_ID) != nullptr)
                    return hwnd;
            return nullptr;
        },
        "a message box");
    return {box, Window_Text(box), Window_Text(GetDlgItem(box, MESSAGE_BOX_TEXT_ID)), Shows_Icon(box)};
}

HWND Ui::Dialog(const std::string &caption) const
{
    return Wait_For(
        [&]() -> HWND {
            for (HWND hwnd : Windows())
                if (IsWindowVisible(hwnd) && Window_Text(hwnd) == caption)
                    return hwnd;
            return nullptr;
        },
        caption.c_str());
}

void Ui::Dismiss(HWND box) const
{
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    Wait_Until([box] { return !IsWindow(box); }, "the box to close");
}

void Ui::Click(int id) const { SendMessageA(Control(id), BM_CLICK, 0, 0); }

// Sending would block the script inside the handler until the box closed, and the script is what
// closes it.
void Ui::Click_And_Leave(int id) const { PostMessageA(Control(id), BM_CLICK, 0, 0); }

int Ui::Selection(int listId) const { return static_cast<int>(SendMessageA(Control(listId), CB_GETCURSEL, 0, 0)); }

void Ui::Select(int listId, int index) const
{
    // CB_SETCURSEL sends the parent no CBN_SELCHANGE, so a handler for that notice does not run.
    SendMessageA(Control(listId), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Ui::Type_Into(int listId, const std::string &text) const
{
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    // The characters must reach the edit field inside the combo box, whose handle comes back in
    // hwndItem.
    GetComboBoxInfo(Control(listId), &info);
    for (char c : text)
        SendMessageA(info.hwndItem, WM_CHAR, static_cast<WPARAM>(c), 1);
}

void Ui::Focus(int id) const { SendMessageA(Panel(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Control(id)), TRUE); }

HWND Ui::Focused() const
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    // GetFocus would answer for the script's own thread, not the panel's.
    GetGUIThreadInfo(thread_, &info);
    return info.hwndFocus;
}

void Ui::Press(WORD key) const
{
    // A key for no window in particular goes to the panel, which the modal
    // loop's dialog message handling takes it for.
    HWND target = Focused() != nullptr ? Focused() : Panel();
    // Posted so that the modal loop fetches the key; a sent one would go straight to the window
    // procedure, past the dialog handling.
    PostMessageA(target, WM_KEYDOWN, key, 1);
    // 0xC0000001 is a repeat count of 1 with bits 30 and 31 set: the key was down and is now
    // released.
    PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

void Ui::Close_Everything() const
{
    // Closing one box can bring up another, so the list is taken anew in each round, for at most
    // 50 rounds of 20 ms, about a second of sleep.
    for (int round = 0; round < 50 && !Windows().empty(); ++round) {
        for (HWND hwnd : Windows())
            if (Class_Name(hwnd) == "#32770")
                PostMessageA(hwnd, WM_COMMAND, Window_Text(hwnd) == "Kestrun_IO_Sample" ? IDCANCEL : IDOK, 0);
        std::this_thread::sleep_for(20ms);
    }
}

void Drive(const std::function<void()> &run, const std::function<void(Ui &)> &script)
{
    // The id is taken before the second thread starts: inside the lambda it would be the driver's.
    Ui ui(GetCurrentThreadId());
    std::thread driver([&] {
        // An exception that left the thread function would end the whole program through
        // std::terminate.
        try {
            script(ui);
        } catch (const Timeout &timeout) {
            ADD_FAILURE() << timeout.what();
        }
        // Runs after a timeout too: a panel left open would keep run() from returning, and join()
        // would not be reached.
        ui.Close_Everything();
    });
    run();
    driver.join();
}

} // namespace panel_test
