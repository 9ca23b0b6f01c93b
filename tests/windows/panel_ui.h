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

std::string windowText(HWND hwnd);
std::string className(HWND hwnd);

class Ui {
public:
    explicit Ui(DWORD thread) : m_thread(thread) {}
    // The windows of another process (the panel program itself).
    static Ui ofProcess(DWORD process)
    {
        Ui ui(0);
        ui.m_process = process;
        return ui;
    }

    // Dialog windows (panels, boxes) of the panel's thread (or process).
    std::vector<HWND> windows() const;

    // Waits until find() returns a window; throws Timeout after 10 s.
    HWND waitFor(const std::function<HWND()> &find, const char *what) const;
    void waitUntil(const std::function<bool()> &done, const char *what) const;

    // The panel's window, visible or not yet.
    HWND panel() const;
    HWND visiblePanel() const;
    HWND control(int id) const { return GetDlgItem(panel(), id); }

    // A shown message box: its window, caption and text.
    struct MessageBoxSeen {
        HWND hwnd;
        std::string caption, text;
        bool hasIcon;
    };
    MessageBoxSeen messageBox() const;
    // A shown dialog box with this caption.
    HWND dialog(const std::string &caption) const;
    // Presses OK of a message box or dialog and waits until it is gone.
    void dismiss(HWND box) const;

    // A click of a push button, returning once its handler has returned.
    void click(int id) const;
    // A click whose handler opens a modal box: returns at once.
    void clickAndLeave(int id) const;
    std::string text(int id) const { return windowText(control(id)); }
    int selection(int listId) const;
    void select(int listId, int index) const;
    // Types into an editable list's field, as a user would.
    void typeInto(int listId, const std::string &text) const;
    // Gives the keyboard focus to a control, as Tab would.
    void focus(int id) const;
    // A key press for the panel's modal loop, to the window with the focus.
    void press(WORD key) const;
    HWND focused() const;

    // Ends whatever is still open: boxes with OK, the panel with Cancel.
    void closeEverything() const;

private:
    DWORD m_thread;
    DWORD m_process = 0;
};

// Runs `run` on this thread (it shows the panel modally and returns when the
// panel has ended) and `script` on a second thread. A script that times out
// fails the test, and everything still open is closed.
void drive(const std::function<void()> &run, const std::function<void(Ui &)> &script);

} // namespace panel_test
