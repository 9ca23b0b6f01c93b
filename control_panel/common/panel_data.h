// What the control panel is, independent of any toolkit: shared by the Qt
// panel on Linux and the native panel on Windows so that every layout figure
// and every text is written once. The two dialogs are listed in
// main_panel.inc (with each push button's library call) and about_box.inc,
// which the Windows resource script reads too; the templates, the button
// table and the panels' per-button handlers are all made from those lists.
//
//   MAIN_PANEL / ABOUT_BOX  the two dialog templates: each control's
//                           identifier, kind, caption and rectangle in
//                           dialog units, in template order (= tab order)
//   WDT_TIME_LABELS ...     the three time lists, by index; index i is the
//                           library's time code i, so a list is filled by
//                           index and never sorted
//   texts                   message, read-out, menu and About texts
//   BUTTONS / Run_Button    the 29 push buttons: which library call each
//                           makes, with which constant or which list's
//                           selection, and where its result is shown
//
// Plain C++ and the library's C header only: no toolkit type may appear here.
// windows.h defines IDOK and SC_CLOSE as macros: include this header first.
#pragma once

#include "Kestrun_IO.h"

#include <kestrun/board.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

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

// The read-out field and the three lists, named in main_panel.inc.
#define PANEL_DIALOG(...)
#define PANEL_BUTTON(...)
#define PANEL_EDIT(name, id, x, y, width, height) inline constexpr int name = id;
#define PANEL_LIST(name, id, x, y, width, height) inline constexpr int name = id;
#include "main_panel.inc"
#undef PANEL_DIALOG
#undef PANEL_BUTTON
#undef PANEL_EDIT
#undef PANEL_LIST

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
inline constexpr std::string_view DIALOG_FONT_FACE = "MS Shell Dlg";
inline constexpr int DIALOG_FONT_POINTS = 8;

// The two dialogs, from main_panel.inc and about_box.inc: first each one's
// controls in template order, then the dialog itself.
#define PANEL_DIALOG(...)
#define PANEL_BUTTON(id, caption, x, y, width, height, binding)                                                        \
    {id, ControlKind::PushButton, caption, x, y, width, height},
#define PANEL_EDIT(name, id, x, y, width, height) {id, ControlKind::Edit, "", x, y, width, height},
#define PANEL_LIST(name, id, x, y, width, height) {id, ControlKind::DropDownList, "", x, y, width, height},
#define PANEL_ICON(x, y, width, height) {0, ControlKind::StaticIcon, "", x, y, width, height},
#define PANEL_TEXT(caption, x, y, width, height, style) {0, ControlKind::StaticText, caption, x, y, width, height},
#define PANEL_OK(caption, x, y, width, height) {IDOK, ControlKind::DefaultPushButton, caption, x, y, width, height},
inline constexpr ControlTemplate MAIN_CONTROLS[] = {
#include "main_panel.inc"
};
inline constexpr ControlTemplate ABOUT_CONTROLS[] = {
#include "about_box.inc"
};
#undef PANEL_DIALOG
#undef PANEL_BUTTON
#undef PANEL_EDIT
#undef PANEL_LIST
#undef PANEL_ICON
#undef PANEL_TEXT
#undef PANEL_OK

#define PANEL_BUTTON(...)
#define PANEL_EDIT(...)
#define PANEL_LIST(...)
#define PANEL_ICON(...)
#define PANEL_TEXT(...)
#define PANEL_OK(...)
#define PANEL_DIALOG(caption, width, height)                                                                           \
    inline constexpr DialogTemplate MAIN_PANEL{IDD_MAIN_PANEL, caption, width, height, MAIN_CONTROLS};
#include "main_panel.inc"
#undef PANEL_DIALOG
#define PANEL_DIALOG(caption, width, height)                                                                           \
    inline constexpr DialogTemplate ABOUT_BOX{IDD_ABOUTBOX, caption, width, height, ABOUT_CONTROLS};
#include "about_box.inc"
#undef PANEL_DIALOG
#undef PANEL_BUTTON
#undef PANEL_EDIT
#undef PANEL_LIST
#undef PANEL_ICON
#undef PANEL_TEXT
#undef PANEL_OK

// ---- Lists -----------------------------------------------------------------

using TimeList = std::array<std::string_view, board::WATCHDOG_TIMES.size()>;
extern const TimeList WDT_TIME_LABELS;       // list 1021, codes of WDT_Time_Setting
extern const TimeList POWER_ON_TIME_LABELS;  // list 1028, codes of Power_On_Delay_Time
extern const TimeList POWER_OFF_TIME_LABELS; // list 1032, codes of Power_Off_Delay_Time

// The texts of a list control, or nullptr for any other identifier.
const TimeList *Time_List(int listId);

// ---- Texts -----------------------------------------------------------------

namespace texts {
inline constexpr std::string_view APPLICATION_NAME = "Kestrun_IO_Sample";
inline constexpr std::string_view INIT_FAILED = "Initial Library failed!!!";
inline constexpr std::string_view INITIAL_READ_OUT = "GPI-1 : High"; // shown before any read
inline constexpr std::string_view ABOUT_MENU_ITEM = "&About Kestrun_IO_Sample...";
inline constexpr std::string_view CLOSE_MENU_ITEM = "&Close";
inline constexpr std::string_view IGNITION_ON = "ON";
inline constexpr std::string_view IGNITION_OFF = "OFF";
inline constexpr std::string_view IGNITION_FAILED = "Ignition read failed";
} // namespace texts

// Read-out of input 1..4 for a read result: 1 High, 0 Low, anything else (a
// failed read returns -1) "Error", so that a failure never looks like a low
// input. Every text fits the read-out field, which is only as wide as
// "GPI-1 : High" needs.
std::string Gpi_Read_Out(int input, int result);
// Ignition message for a read result: 1 "ON", 0 "OFF", else the failure text.
std::string_view Ignition_Message(int result);

// ---- Buttons ---------------------------------------------------------------

enum class Argument {
    None,          // the call takes no argument
    Constant,      // a Switch argument, 0 or 1
    ListSelection, // the selected index of a list, -1 when none is selected
};

enum class Shows {
    Nothing,     // the result is ignored
    GpiReadOut,  // read-out field 1011 gets Gpi_Read_Out(input, result)
    IgnitionBox, // message box with Ignition_Message(result)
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

// A library call in the one shape the table holds: the argument is passed
// to functions that take one and ignored by those that take none.
template <auto F> int Call(int argument)
{
    if constexpr (std::is_invocable_v<decltype(F), int>)
        return F(argument);
    else
        return F();
}

// The buttons in ascending order of identifier, from main_panel.inc.
// clang-format off
#define SWITCH(function, constant) #function, Call<function>, Argument::Constant, constant, Shows::Nothing, 0
#define TIME_SET(function, list) #function, Call<function>, Argument::ListSelection, list, Shows::Nothing, 0
#define READ_GPI(function, input) #function, Call<function>, Argument::None, 0, Shows::GpiReadOut, input
#define READ_IGNITION(function) #function, Call<function>, Argument::None, 0, Shows::IgnitionBox, 0
#define CALL(function) #function, Call<function>, Argument::None, 0, Shows::Nothing, 0
#define PANEL_DIALOG(...)
#define PANEL_BUTTON(id, caption, x, y, width, height, binding) ButtonBinding{id, binding},
#define PANEL_EDIT(...)
#define PANEL_LIST(...)
inline constexpr std::array BUTTONS{
#include "main_panel.inc"
};
#undef PANEL_DIALOG
#undef SWITCH
#undef TIME_SET
#undef READ_GPI
#undef READ_IGNITION
#undef CALL
#undef PANEL_BUTTON
#undef PANEL_EDIT
#undef PANEL_LIST
// clang-format on
// The message tables are made in this order and must be ascending.
static_assert(std::ranges::is_sorted(BUTTONS, {}, &ButtonBinding::id));

// The binding of a push button, or nullptr.
const ButtonBinding *Find_Button(int id);

// Where a result is shown. (No "Display" or "MessageBox": Xlib and windows.h
// take those names.)
enum class ShowIn { ReadOutField, MessageWindow };

// What a panel lends Run_Button: the current selection of a list control
// (-1 when none), and a way to show a text.
struct PanelView {
    virtual int List_Selection(int listId) = 0;
    virtual void Show(ShowIn where, std::string_view text) = 0;

protected:
    ~PanelView() = default;
};

// One click: makes the binding's one library call and shows its result.
void Run_Button(const ButtonBinding &binding, PanelView &view);

} // namespace kestrun::panel
