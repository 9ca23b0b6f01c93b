#include "panel_ui.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace panel_test {

namespace {
constexpr auto TIMEOUT = 10s;
constexpr int MESSAGE_BOX_TEXT_ID = 0xFFFF; // the text of a standard message box

// Enumeration callbacks are stdcall on 32-bit Windows, which lambdas are not.
BOOL CALLBACK noteIconChild(HWND child, LPARAM result)
{
    const auto style = static_cast<DWORD>(GetWindowLongPtrA(child, GWL_STYLE));
    if (IsWindowVisible(child) && (style & SS_TYPEMASK) == SS_ICON && SendMessageA(child, STM_GETICON, 0, 0) != 0)
        *reinterpret_cast<bool *>(result) = true;
    return TRUE;
}

BOOL CALLBACK noteWindow(HWND hwnd, LPARAM list)
{
    reinterpret_cast<std::vector<HWND> *>(list)->push_back(hwnd);
    return TRUE;
}

struct ProcessQuery {
    DWORD process;
    std::vector<HWND> *found;
};

BOOL CALLBACK noteWindowOfProcess(HWND hwnd, LPARAM param)
{
    auto &query = *reinterpret_cast<ProcessQuery *>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    if (owner == query.process)
        query.found->push_back(hwnd);
    return TRUE;
}

// A visible static child that shows an icon.
bool showsIcon(HWND box)
{
    bool found = false;
    EnumChildWindows(box, noteIconChild, reinterpret_cast<LPARAM>(&found));
    return found;
}
// Dialog boxes and message boxes: Wine gives every thread hidden helper
// windows of its own (input method and the like).
std::vector<HWND> dialogsOnly(std::vector<HWND> windows)
{
    std::erase_if(windows, [](HWND hwnd) { return className(hwnd) != "#32770"; });
    return windows;
}
} // namespace

std::string windowText(HWND hwnd)
{
    // WM_GETTEXT, not GetWindowText: only the message reaches the text of a
    // control in another process.
    char buffer[512] = "";
    SendMessageA(hwnd, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

std::string className(HWND hwnd)
{
    char buffer[256] = "";
    GetClassNameA(hwnd, buffer, sizeof buffer);
    return buffer;
}

std::vector<HWND> Ui::windows() const
{
    std::vector<HWND> found;
    if (m_process != 0) {
        ProcessQuery query{m_process, &found};
        EnumWindows(noteWindowOfProcess, reinterpret_cast<LPARAM>(&query));
    } else {
        EnumThreadWindows(m_thread, noteWindow, reinterpret_cast<LPARAM>(&found));
    }
    return dialogsOnly(found);
}

HWND Ui::waitFor(const std::function<HWND()> &find, const char *what) const
{
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (HWND hwnd = find())
            return hwnd;
        std::this_thread::sleep_for(5ms);
    }
    throw Timeout(std::string("timed out waiting for ") + what);
}

void Ui::waitUntil(const std::function<bool()> &done, const char *what) const
{
    waitFor([&] { return done() ? reinterpret_cast<HWND>(1) : nullptr; }, what);
}

HWND Ui::panel() const
{
    return waitFor(
        [this]() -> HWND {
            for (HWND hwnd : windows())
                // Message boxes have the same caption: the panel has buttons.
                if (windowText(hwnd) == "Kestrun_IO_Sample" && GetDlgItem(hwnd, 1000) != nullptr)
                    return hwnd;
            return nullptr;
        },
        "the panel");
}

HWND Ui::visiblePanel() const
{
    return waitFor(
        [this] {
            HWND p = panel();
            return IsWindowVisible(p) ? p : nullptr;
        },
        "the panel to show");
}

Ui::MessageBoxSeen Ui::messageBox() const
{
    HWND box = waitFor(
        [this]() -> HWND {
            for (HWND hwnd : windows())
                if (IsWindowVisible(hwnd) && GetDlgItem(hwnd, MESSAGE_BOX_TEXT_ID) != nullptr)
                    return hwnd;
            return nullptr;
        },
        "a message box");
    return {box, windowText(box), windowText(GetDlgItem(box, MESSAGE_BOX_TEXT_ID)), showsIcon(box)};
}

HWND Ui::dialog(const std::string &caption) const
{
    return waitFor(
        [&]() -> HWND {
            for (HWND hwnd : windows())
                if (IsWindowVisible(hwnd) && windowText(hwnd) == caption)
                    return hwnd;
            return nullptr;
        },
        caption.c_str());
}

void Ui::dismiss(HWND box) const
{
    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    waitUntil([box] { return !IsWindow(box); }, "the box to close");
}

void Ui::click(int id) const { SendMessageA(control(id), BM_CLICK, 0, 0); }

void Ui::clickAndLeave(int id) const { PostMessageA(control(id), BM_CLICK, 0, 0); }

int Ui::selection(int listId) const { return static_cast<int>(SendMessageA(control(listId), CB_GETCURSEL, 0, 0)); }

void Ui::select(int listId, int index) const
{
    SendMessageA(control(listId), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Ui::typeInto(int listId, const std::string &text) const
{
    COMBOBOXINFO info{};
    info.cbSize = sizeof info;
    GetComboBoxInfo(control(listId), &info);
    for (char c : text)
        SendMessageA(info.hwndItem, WM_CHAR, static_cast<WPARAM>(c), 1);
}

void Ui::focus(int id) const { SendMessageA(panel(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control(id)), TRUE); }

HWND Ui::focused() const
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(m_thread, &info);
    return info.hwndFocus;
}

void Ui::press(WORD key) const
{
    // A key for no window in particular goes to the panel, which the modal
    // loop's dialog message handling takes it for.
    HWND target = focused() != nullptr ? focused() : panel();
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001u));
}

void Ui::closeEverything() const
{
    for (int round = 0; round < 50 && !windows().empty(); ++round) {
        for (HWND hwnd : windows())
            if (className(hwnd) == "#32770")
                PostMessageA(hwnd, WM_COMMAND, windowText(hwnd) == "Kestrun_IO_Sample" ? IDCANCEL : IDOK, 0);
        std::this_thread::sleep_for(20ms);
    }
}

void drive(const std::function<void()> &run, const std::function<void(Ui &)> &script)
{
    Ui ui(GetCurrentThreadId());
    std::thread driver([&] {
        try {
            script(ui);
        } catch (const Timeout &timeout) {
            ADD_FAILURE() << timeout.what();
        }
        ui.closeEverything();
    });
    run();
    driver.join();
}

} // namespace panel_test
