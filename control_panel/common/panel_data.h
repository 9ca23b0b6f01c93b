// What the control panel is, independent of any toolkit: shared by the Qt
// panel on Linux and the native panel on Windows so that every layout figure
// and every text is written once.
//
//   mainPanel / aboutBox   the two dialog templates: each control's
//                          identifier, kind, caption and rectangle in dialog
//                          units, in template order (= tab order)
//   wdtTimes ...           the three time lists, by index; index i is the
//                          library's time code i, so a list is filled by
//                          index and never sorted
//   texts                  message, read-out, menu and About texts
//   buttons / runButton    the 29 push buttons: which library call each makes,
//                          with which constant or which list's selection, and
//                          where its result is shown
//
// Plain C++ and the library's C header only: no toolkit type may appear here.
// windows.h defines IDOK and SC_CLOSE as macros: include this header first.
#pragma once

#include <kestrun/board.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace kestrun::panel {

// ---- Identifiers -----------------------------------------------------------

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_MAIN_PANEL = 102;
inline constexpr int IDR_MAINFRAME = 128;
// Window-menu command of the About entry. Window systems keep the low four
// bits of such commands for themselves, so 0x10..0x1F all mean About.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned SC_CLOSE = 0xF060;
inline constexpr int IDOK = 1;

inline constexpr int IDC_GPI_STATUS = 1011;
inline constexpr int IDC_WDT_TIME = 1021;
inline constexpr int IDC_POWER_ON_TIME = 1028;
inline constexpr int IDC_POWER_OFF_TIME = 1032;

// ---- Dialog templates ------------------------------------------------------

enum class ControlKind {
    PushButton,        // caption wraps inside the button
    DefaultPushButton, // the About box's OK
    Edit,              // bordered, scrolls horizontally, editable
    DropDownList,      // editable field with a list; height = dropped-down list
    StaticIcon,        // the application icon
    StaticText,        // no access-key processing
};

// Rectangle in dialog units: a horizontal unit is a quarter of the dialog
// font's average character width, a vertical unit an eighth of its height.
struct ControlTemplate {
    int id; // 0 for the About box's statics, which have none of their own
    ControlKind kind;
    std::string_view caption;
    int x, y, width, height;
};

struct DialogTemplate {
    int id;
    std::string_view caption;
    int width, height; // client area, dialog units
    std::span<const ControlTemplate> controls;
};

// "MS Shell Dlg" is a Windows alias; elsewhere the system's sans-serif UI
// font at the same size stands in.
inline constexpr std::string_view dialogFontFace = "MS Shell Dlg";
inline constexpr int dialogFontPoints = 8;

extern const DialogTemplate mainPanel;
extern const DialogTemplate aboutBox;

// ---- Lists -----------------------------------------------------------------

using TimeList = std::array<std::string_view, board::WATCHDOG_TIMES.size()>;
extern const TimeList wdtTimes;      // list 1021, codes of WDT_Time_Setting
extern const TimeList powerOnTimes;  // list 1028, codes of Power_On_Delay_Time
extern const TimeList powerOffTimes; // list 1032, codes of Power_Off_Delay_Time

// The texts of a list control, or nullptr for any other identifier.
const TimeList *timeList(int listId);

// ---- Texts -----------------------------------------------------------------

namespace texts {
inline constexpr std::string_view applicationName = "Kestrun_IO_Sample";
inline constexpr std::string_view initFailed = "Initial Library failed!!!";
inline constexpr std::string_view initialReadOut = "GPI-1 : High"; // shown before any read
inline constexpr std::string_view aboutMenuItem = "&About Kestrun_IO_Sample...";
inline constexpr std::string_view closeMenuItem = "&Close";
inline constexpr std::string_view ignitionOn = "ON";
inline constexpr std::string_view ignitionOff = "OFF";
inline constexpr std::string_view ignitionFailed = "Ignition read failed";
} // namespace texts

// Read-out of input 1..4 for a read result: 1 High, 0 Low, anything else (a
// failed read returns -1) "Error", so that a failure never looks like a low
// input. Every text fits the read-out field, which is only as wide as
// "GPI-1 : High" needs.
std::string gpiReadOut(int input, int result);
// Ignition message for a read result: 1 "ON", 0 "OFF", else the failure text.
std::string_view ignitionMessage(int result);

// ---- Buttons ---------------------------------------------------------------

enum class Argument {
    None,          // the call takes no argument
    Constant,      // a Switch argument, 0 or 1
    ListSelection, // the selected index of a list, -1 when none is selected
};

enum class Shows {
    Nothing,     // the result is ignored
    GpiReadOut,  // read-out field 1011 gets gpiReadOut(input, result)
    IgnitionBox, // message box with ignitionMessage(result)
};

struct ButtonBinding {
    int id;
    std::string_view function; // the library function's name
    int (*call)(int argument); // calls it; the argument is ignored when None
    Argument argument;
    int value; // the constant, or the list's identifier
    Shows shows;
    int input; // GPI number for GpiReadOut, else 0
};

extern const std::array<ButtonBinding, 29> buttons; // ascending identifiers

// The binding of a push button, or nullptr.
const ButtonBinding *findButton(int id);

// Where a result is shown. (No "Display" or "MessageBox": Xlib and windows.h
// take those names.)
enum class ShowIn { ReadOutField, MessageWindow };

// What a panel lends runButton: the current selection of a list control
// (-1 when none), and a way to show a text.
struct PanelView {
    virtual int listSelection(int listId) = 0;
    virtual void show(ShowIn where, std::string_view text) = 0;

protected:
    ~PanelView() = default;
};

// One click: makes the binding's one library call and shows its result.
void runButton(const ButtonBinding &binding, PanelView &view);

} // namespace kestrun::panel
