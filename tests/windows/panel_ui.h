// Drives the Windows panel in the tests' own process: the panel runs on the
// test's thread as the program runs it, while a script works its windows
// from a second thread, the way a user would, and waits for what it
// expects. Windows are looked up only among those of the panel's thread, so
// that tests running in parallel never see each other's.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace panel_test {

struct Timeout : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string Window_Text(HWND hwnd);
std::string Class_Name(HWND hwnd);

class Ui {
public:
    explicit Ui(DWORD thread) : thread_(thread) {}
    // The windows of another process (the panel program itself).
    static Ui Of_Process(DWORD process)
    {
        Ui ui(0);
        ui.process_ = process;
        return ui;
    }

    // Dialog windows (panels, boxes) of the panel's thread (or process).
    std::vector<HWND> Windows() const;

    // Waits until find() returns a window; throws Timeout after 10 s.
    HWND Wait_For(const std::function<HWND()> &find, const char *what) const;
    void Wait_Until(const std::function<bool()> &done, const char *what) const;

    // The panel's window, visible or not yet.
    HWND Panel() const;
    HWND Visible_Panel() const;
    HWND Control(int id) const { return GetDlgItem(Panel(), id); }

    // A shown message box: its window, caption and text.
    struct MessageBoxSeen {
        HWND hwnd;
        std::string caption, text;
        bool hasIcon;
    };
    MessageBoxSeen Message_Box() const;
    // A shown dialog box with this caption.
    HWND Dialog(const std::string &caption) const;
    // Presses OK of a message box or dialog and waits until it is gone.
    void Dismiss(HWND box) const;

    // A click of a push button, returning once its handler has returned.
    void Click(int id) const;
    // A click whose handler opens a modal box: returns at once.
    void Click_And_Leave(int id) const;
    std::string Text(int id) const { return Window_Text(Control(id)); }
    int Selection(int listId) const;
    void Select(int listId, int index) const;
    // Types into an editable list's field, as a user would.
    void Type_Into(int listId, const std::string &text) const;
    // Gives the keyboard focus to a control, as Tab would.
    void Focus(int id) const;
    // A key press for the panel's modal loop, to the window with the focus.
    void Press(WORD key) const;
    HWND Focused() const;

    // Ends whatever is still open: boxes with OK, the panel with Cancel.
    void Close_Everything() const;

private:
    DWORD thread_;
    DWORD process_ = 0;
};

// Runs `run` on this thread (it shows the panel modally and returns when the
// panel has ended) and `script` on a second thread. A script that times out
// fails the test, and everything still open is closed.
void Drive(const std::function<void()> &run, const std::function<void(Ui &)> &script);

} // namespace panel_test
