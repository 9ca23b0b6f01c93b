// The Windows panel under Wine: its resources as built, its start-up with a
// working and a failing driver, every button's library call as the test
// driver records it, the read-outs and message boxes, the system menu, the
// keyboard, and the release on close. Most tests run the panel in this
// process with the recording test driver beside it; the program itself is
// run for its start-up.
#include "panel_data.h"

#include "Kestrun_IO.h"
#include "Kestrun_IO_SampleApp.h"
#include "Kestrun_IO_SampleDlg.h"
#include "driver_control.h"
#include "panel_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace panel = kestrun::panel;
using namespace panel_test;
using namespace testdrv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

namespace {

// The panel as the program runs it: the application object's start-up.
void Run_Program()
{
    CKestrun_IO_SampleApp app;
    EXPECT_FALSE(app.InitInstance());
}

// The panel closed from its system menu's Close item, a system command that
// the panel leaves to the default handling; the script waits until it is
// gone.
void Close_Panel(Ui &ui)
{
    HWND panelWindow = ui.Panel();
    PostMessageA(panelWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
    ui.Wait_Until([&] { return !IsWindow(panelWindow); }, "the panel to close");
}

class Panel : public ::testing::Test {
protected:
    void SetUp() override
    {
        Library_Release();
        Control_Block().Reset();
    }
    void TearDown() override { EXPECT_EQ(Resident(), 0) << "the panel left the driver loaded"; }
};

// ---- Start-up and release ------------------------------------------------------

TEST_F(Panel, StartsInitialisedWithItsInitialStateAndReleasesOnClose)
{
    Drive(Run_Program, [](Ui &ui) {
        HWND panelWindow = ui.Visible_Panel();
        EXPECT_THAT(Calls(), ElementsAre(Init())) << "initialised once, no box";
        EXPECT_EQ(ui.Text(1011), "GPI-1 : High");
        for (int list : {1021, 1028, 1032}) {
            EXPECT_EQ(ui.Selection(list), 0);
            std::vector<std::string> items;
            for (int i = 0; i < SendMessageA(ui.Control(list), CB_GETCOUNT, 0, 0); ++i) {
                char item[64] = "";
                SendMessageA(ui.Control(list), CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
                items.emplace_back(item);
            }
            EXPECT_THAT(items, ElementsAreArray(*panel::Time_List(list))) << "list " << list << " in index order";
        }
        // The focus follows once the shown panel is activated.
        ui.Wait_Until([&] { return ui.Focused() == ui.Control(1000); }, "the focus on the first tab stop");

        // Centred in the work area.
        RECT work, window;
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        GetWindowRect(panelWindow, &window);
        EXPECT_NEAR((window.left + window.right) / 2, (work.left + work.right) / 2, 1);
        EXPECT_NEAR((window.top + window.bottom) / 2, (work.top + work.bottom) / 2, 1);

        // Icons: big, small and drag icon are the application icon.
        const auto icon = reinterpret_cast<LRESULT>(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(128)));
        EXPECT_EQ(SendMessageA(panelWindow, WM_GETICON, ICON_BIG, 0), icon);
        EXPECT_EQ(SendMessageA(panelWindow, WM_GETICON, ICON_SMALL, 0), icon);
        EXPECT_EQ(SendMessageA(panelWindow, WM_QUERYDRAGICON, 0, 0), icon);

        Close_Panel(ui);
    });
    EXPECT_THAT(Calls(), ElementsAre(Init(), Shutdown()));
}

TEST_F(Panel, FailedInitialisationIsReportedBeforeThePanelShowsAndRetriedByEveryButton)
{
    Control_Block().initResult = 0;
    Drive(Run_Program, [](Ui &ui) {
        const Ui::MessageBoxSeen box = ui.Message_Box();
        EXPECT_EQ(box.text, "Initial Library failed!!!");
        EXPECT_EQ(box.caption, kestrun::win32::Program_Base_Name()) << "the application name";
        EXPECT_FALSE(box.hasIcon);
        EXPECT_FALSE(IsWindowVisible(ui.Panel())) << "the message comes before the panel is seen";
        ui.Dismiss(box.hwnd);

        ui.Visible_Panel();
        EXPECT_EQ(ui.Text(1011), "GPI-1 : High");
        EXPECT_EQ(ui.Selection(1021), 0);
        EXPECT_EQ(ui.Selection(1028), 0);
        EXPECT_EQ(ui.Selection(1032), 0);
        EXPECT_TRUE(IsWindowEnabled(ui.Control(1007)));

        ui.Click(1007);
        ui.Click(1014);
        EXPECT_EQ(ui.Text(1011), "GPI-3 : Error");
        EXPECT_THAT(Calls(), ElementsAre(Init(), Init(), Init())) << "each button retries, no port touched";
        Close_Panel(ui);
    });
    EXPECT_THAT(Calls(), ElementsAre(Init(), Init(), Init())) << "no shutdown of a driver that never started";
}

// ---- The buttons ---------------------------------------------------------------

struct ButtonCase {
    int id;
    std::optional<std::pair<int, int>> listSelection; // list, index
    bool bank;
    std::uint16_t where; // port, or bank register
    std::uint8_t before;
    std::optional<std::uint8_t> written;
};

std::vector<Call> Expected_Calls(const ButtonCase &c)
{
    if (!c.bank)
        return c.written ? std::vector<Call>{Get(c.where), Set(c.where, *c.written)} : std::vector<Call>{Get(c.where)};
    std::vector<Call> expected{Set(IDX, c.where), Get(DATA)};
    if (c.written) {
        expected.push_back(Set(IDX, c.where));
        expected.push_back(Set(DATA, *c.written));
    }
    return expected;
}

// Each push button that sets something, with the register change its one
// library call makes.
const ButtonCase SETTING_BUTTONS[] = {
    {1000, {}, false, LED, 0xFF, 0xFD},           // LED mode 0: bit 1 of 0xEE0
    {1001, {}, false, LED, 0x00, 0x02},           // LED mode 1
    {1003, {}, false, GPIO, 0xFF, 0xFE},          // GPO1 low: bit 0 of 0xEE4
    {1004, {}, false, GPIO, 0xFF, 0xFD},          // GPO2 low
    {1005, {}, false, GPIO, 0xFF, 0xFB},          // GPO3 low
    {1006, {}, false, GPIO, 0xFF, 0xF7},          // GPO4 low
    {1007, {}, false, GPIO, 0x00, 0x01},          // GPO1 high
    {1008, {}, false, GPIO, 0x00, 0x02},          // GPO2 high
    {1009, {}, false, GPIO, 0x00, 0x04},          // GPO3 high
    {1010, {}, false, GPIO, 0x00, 0x08},          // GPO4 high
    {1016, {}, false, WDT, 0xFF, 0xF7},           // watchdog off: bit 3 of 0xEE5
    {1017, {}, false, WDT, 0x00, 0x08},           // watchdog on
    {1019, {{1021, 5}}, false, WDT, 0x08, 0x0D},  // time-out code 5, enable kept
    {1020, {}, false, WDT, 0x08, std::nullopt},   // clear timer: one read
    {1022, {}, true, WIRELESS, 0xFF, 0xFE},       // WWAN off: bit 0 of bank 0xE6
    {1023, {}, true, WIRELESS, 0x00, 0x01},       // WWAN on
    {1024, {}, true, WIRELESS, 0xFF, 0xFD},       // WLAN off: bit 1
    {1025, {}, true, WIRELESS, 0x00, 0x02},       // WLAN on
    {1026, {}, true, DELAY, 0xFF, 0x7F},          // power-on delay off: bit 7 of bank 0xE7
    {1027, {}, true, DELAY, 0x00, 0x80},          // power-on delay on
    {1029, {{1028, 7}}, true, DELAY, 0x00, 0x38}, // power-on time code 7: bits 3-5
    {1030, {}, true, DELAY, 0xFF, 0xBF},          // power-off delay off: bit 6
    {1031, {}, true, DELAY, 0x00, 0x40},          // power-off delay on
    {1033, {{1032, 3}}, true, DELAY, 0xFF, 0xFB}, // power-off time code 3: bits 0-2
};

TEST_F(Panel, EverySettingButtonMakesItsOneLibraryCallAndShowsNothing)
{
    Drive(Run_Program, [](Ui &ui) {
        ui.Visible_Panel();
        for (const ButtonCase &c : SETTING_BUTTONS) {
            SCOPED_TRACE(::testing::Message() << "button " << c.id);
            if (c.listSelection)
                ui.Select(c.listSelection->first, c.listSelection->second);
            {
                std::lock_guard lock(Control_Block().mutex);
                if (c.bank)
                    Control_Block().bank[c.where] = c.before;
                else
                    Control_Block().ports[c.where] = c.before;
                Control_Block().calls.clear();
            }
            ui.Click(c.id);
            EXPECT_THAT(Calls(), ElementsAreArray(Expected_Calls(c)));
            EXPECT_EQ(ui.Text(1011), "GPI-1 : High") << "no read-out change";
            EXPECT_EQ(ui.Windows().size(), 1u) << "no box";
        }
        Close_Panel(ui);
    });
}

TEST_F(Panel, ReadButtonsShowTheirInputInTheOneReadOut)
{
    struct Case {
        int id;
        std::uint8_t port; // value of 0xEE4
        std::uint32_t getResult;
        const char *shown;
    } cases[] = {
        {1012, 0x10, 1, "GPI-1 : High"}, {1012, 0xEF, 1, "GPI-1 : Low"},   {1013, 0x20, 1, "GPI-2 : High"},
        {1014, 0x40, 1, "GPI-3 : High"}, {1014, 0xBF, 1, "GPI-3 : Low"},   {1015, 0x80, 1, "GPI-4 : High"},
        {1015, 0x00, 1, "GPI-4 : Low"},  {1014, 0xFF, 0, "GPI-3 : Error"},
    };
    Drive(Run_Program, [&](Ui &ui) {
        ui.Visible_Panel();
        for (const Case &c : cases) {
            SCOPED_TRACE(::testing::Message() << "button " << c.id << ", 0xEE4 = 0x" << std::hex << int(c.port));
            {
                std::lock_guard lock(Control_Block().mutex);
                Control_Block().ports[GPIO] = c.port;
                Control_Block().getResult = c.getResult;
                Control_Block().calls.clear();
            }
            ui.Click(c.id);
            EXPECT_EQ(ui.Text(1011), c.shown);
            EXPECT_THAT(Calls(), ElementsAre(Get(GPIO)));
        }
        Close_Panel(ui);
    });
}

TEST_F(Panel, IgnitionButtonShowsItsResultInAMessageBox)
{
    struct Case {
        std::uint8_t port; // value of 0xEE0
        std::uint32_t getResult;
        const char *shown;
    } cases[] = {{0x04, 1, "ON"}, {0xFB, 1, "OFF"}, {0xFF, 0, "Ignition read failed"}};
    Drive(Run_Program, [&](Ui &ui) {
        HWND panelWindow = ui.Visible_Panel();
        for (const Case &c : cases) {
            SCOPED_TRACE(c.shown);
            {
                std::lock_guard lock(Control_Block().mutex);
                Control_Block().ports[LED] = c.port;
                Control_Block().getResult = c.getResult;
                Control_Block().calls.clear();
            }
            ui.Click_And_Leave(1002);
            const Ui::MessageBoxSeen box = ui.Message_Box();
            EXPECT_EQ(box.text, c.shown);
            EXPECT_EQ(box.caption, kestrun::win32::Program_Base_Name());
            EXPECT_FALSE(box.hasIcon);
            EXPECT_EQ(GetWindow(box.hwnd, GW_OWNER), panelWindow);
            EXPECT_FALSE(IsWindowEnabled(panelWindow)) << "modal over the panel";
            ui.Dismiss(box.hwnd);
            EXPECT_THAT(Calls(), ElementsAre(Get(LED)));
        }
        ui.Wait_Until([&] { return IsWindowEnabled(panelWindow) != FALSE; }, "the panel to be enabled");
        Close_Panel(ui);
    });
}

TEST_F(Panel, TimeSetPassesTheSelectedIndexAndNothingWhenTheUserTypedOverIt)
{
    Drive(Run_Program, [](Ui &ui) {
        ui.Visible_Panel();
        Control_Block().bank[DELAY] = 0xA5;
        ui.Type_Into(1032, "7 hours");
        EXPECT_EQ(ui.Selection(1032), -1) << "typed text leaves no item selected";
        Clear_Calls();
        ui.Click(1033);
        EXPECT_THAT(Calls(), ElementsAre(Set(IDX, DELAY), Get(DATA))) << "code -1: read, no write";
        EXPECT_EQ(Control_Block().bank[DELAY], 0xA5);
        Close_Panel(ui);
    });
}

// ---- Texts fit their controls ---------------------------------------------------

namespace {

// Width of a text in a control's own font.
int Text_Width(HWND control, const std::string &text)
{
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return size.cx;
}

} // namespace

// A text wider than the read-out scrolls and shows only its end.
TEST_F(Panel, EveryReadOutTextFitsTheField)
{
    Drive(Run_Program, [](Ui &ui) {
        ui.Visible_Panel();
        HWND readOut = ui.Control(1011);
        RECT format{};
        SendMessageA(readOut, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
        const int room = format.right - format.left - 1; // the caret after the text
        std::vector<std::string> texts{std::string(panel::texts::INITIAL_READ_OUT)};
        for (int input = 1; input <= 4; ++input)
            for (int result : {1, 0, -1})
                texts.push_back(panel::Gpi_Read_Out(input, result));
        for (const std::string &text : texts)
            EXPECT_LE(Text_Width(readOut, text), room) << text;
        EXPECT_GT(Text_Width(readOut, "GPI-2 : Read failed"), room) << "the check is tight";
        Close_Panel(ui);
    });
}

// Each caption, as the button draws it, stays clear of the button's frame: a
// caption that does not fit is cut off at the bottom (or at the sides, for
// a word wider than the button). The button's pixels are copied from the
// screen and the rows and columns just inside its 2-pixel frame are looked
// at.
TEST_F(Panel, EveryCaptionFitsItsButton)
{
    Drive(Run_Program, [](Ui &ui) {
        ui.Visible_Panel();
        ui.Focus(1011); // no focus rectangle on any button
        ui.Wait_Until([&] { return ui.Focused() == ui.Control(1011); }, "the focus in the read-out");
        int drawn = 0;
        for (const panel::ButtonBinding &binding : panel::BUTTONS) {
            HWND button = ui.Control(binding.id);
            RECT client{};
            GetClientRect(button, &client);
            const int w = client.right, h = client.bottom;
            HDC screen = GetDC(button);
            HDC dc = CreateCompatibleDC(screen);
            HBITMAP bitmap = CreateCompatibleBitmap(screen, w, h);
            HGDIOBJ old = SelectObject(dc, bitmap);
            RedrawWindow(button, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
            BitBlt(dc, 0, 0, w, h, screen, 0, 0, SRCCOPY); // as it is on the screen
            int inked = 0;
            const auto dark = [&](int x, int y) {
                const COLORREF c = GetPixel(dc, x, y);
                return GetRValue(c) + GetGValue(c) + GetBValue(c) < 3 * 96;
            };
            for (int x = 2; x < w - 2; ++x)
                for (int y : {2, h - 3})
                    inked += dark(x, y);
            for (int y = 2; y < h - 2; ++y)
                for (int x : {1, w - 2})
                    inked += dark(x, y);
            int text = 0; // the caption was drawn at all
            for (int y = 4; y < h - 4; ++y)
                for (int x = 4; x < w - 4; ++x)
                    text += dark(x, y);
            SelectObject(dc, old);
            DeleteObject(bitmap);
            DeleteDC(dc);
            ReleaseDC(button, screen);

            EXPECT_GT(text, 0) << binding.id;
            EXPECT_EQ(inked, 0) << binding.id << " \"" << Window_Text(button) << "\" is cut by the frame";
            ++drawn;
        }
        EXPECT_EQ(drawn, 29);
        Close_Panel(ui);
    });
}

// ---- System menu, keyboard, icon -------------------------------------------------

TEST_F(Panel, SystemMenuEndsWithTheAboutEntry)
{
    Drive(Run_Program, [](Ui &ui) {
        HMENU menu = GetSystemMenu(ui.Visible_Panel(), FALSE);
        const int count = GetMenuItemCount(menu);
        ASSERT_GE(count, 2);
        char text[128] = "";
        GetMenuStringA(menu, static_cast<UINT>(count - 1), text, sizeof text, MF_BYPOSITION);
        EXPECT_EQ(std::string(text), "&About Kestrun_IO_Sample...");
        EXPECT_EQ(GetMenuItemID(menu, count - 1), 0x0010u);
        EXPECT_TRUE(GetMenuState(menu, static_cast<UINT>(count - 2), MF_BYPOSITION) & MF_SEPARATOR);
        Close_Panel(ui);
    });
}

TEST_F(Panel, SystemCommandsOfTheAboutEntryOpenTheAboutBox)
{
    Drive(Run_Program, [](Ui &ui) {
        HWND panelWindow = ui.Visible_Panel();
        for (WPARAM command : {WPARAM{0x0010}, WPARAM{0x001F}}) {
            SCOPED_TRACE(::testing::Message() << "command 0x" << std::hex << command);
            PostMessageA(panelWindow, WM_SYSCOMMAND, command, 0);
            HWND about = ui.Dialog("About Kestrun_IO_Sample");
            EXPECT_FALSE(IsWindowEnabled(panelWindow));
            EXPECT_EQ(GetWindow(about, GW_OWNER), panelWindow);
            RECT a, p;
            GetWindowRect(about, &a);
            GetWindowRect(panelWindow, &p);
            EXPECT_NEAR((a.left + a.right) / 2, (p.left + p.right) / 2, 1) << "centred over the panel";
            ui.Dismiss(about);
            ui.Wait_Until([&] { return IsWindowEnabled(panelWindow) != FALSE; }, "the panel to be enabled");
        }
        // 0x0020 is not the About entry: the command returns without a box.
        DWORD_PTR result = 0;
        EXPECT_NE(SendMessageTimeoutA(panelWindow, WM_SYSCOMMAND, 0x0020, 0, SMTO_NORMAL, 3000, &result), 0)
            << "a modal box would have held the command";
        EXPECT_EQ(ui.Windows().size(), 1u);
        Close_Panel(ui);
    });
    EXPECT_THAT(Calls(), ElementsAre(Init(), Shutdown()));
}

TEST_F(Panel, EnterAndEscapeEndThePanelUnlessAButtonOrAnOpenListTakesThem)
{
    struct Case {
        const char *name;
        std::function<void(Ui &)> keys;
        INT_PTR endCode;
    } cases[] = {
        {"Enter in the read-out",
         [](Ui &ui) {
             ui.Focus(1011);
             ui.Press(VK_RETURN);
         },
         IDOK},
        {"Escape", [](Ui &ui) { ui.Press(VK_ESCAPE); }, IDCANCEL},
        {"Enter on a button presses it, then Escape",
         [](Ui &ui) {
             ui.Focus(1007);
             ui.Press(VK_RETURN);
             ui.Wait_Until([] { return Calls().size() == 3; }, "the GPO-1 High call");
             EXPECT_TRUE(IsWindowVisible(ui.Panel()));
             ui.Press(VK_ESCAPE);
         },
         IDCANCEL},
        {"Escape in an open list closes the list, then Enter in the list",
         [](Ui &ui) {
             ui.Focus(1021);
             SendMessageA(ui.Control(1021), CB_SHOWDROPDOWN, TRUE, 0);
             ui.Press(VK_ESCAPE);
             ui.Wait_Until([&] { return SendMessageA(ui.Control(1021), CB_GETDROPPEDSTATE, 0, 0) == 0; },
                           "the list to close");
             Sleep(100);
             EXPECT_TRUE(IsWindowVisible(ui.Panel())) << "Escape only closed the list";
             ui.Press(VK_RETURN);
         },
         IDOK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Control_Block().Reset();
        INT_PTR endCode = 0;
        Drive(
            [&] {
                CKestrun_IO_SampleDlg dlg;
                endCode = dlg.DoModal();
            },
            [&](Ui &ui) {
                ui.Visible_Panel();
                c.keys(ui);
                ui.Wait_Until([&] { return ui.Windows().empty(); }, "the panel to end");
            });
        EXPECT_EQ(endCode, c.endCode);
        EXPECT_EQ(Calls().back(), Shutdown()) << "released on close";
        EXPECT_EQ(Resident(), 0);
    }
}

namespace {

// Keys typed on the keyboard: through the system's input queue, to the
// window that has the keyboard focus.
void Type_Keys(std::initializer_list<std::pair<WORD, DWORD>> keys)
{
    std::vector<INPUT> inputs;
    for (const auto &[key, flags] : keys) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.dwFlags = flags;
        inputs.push_back(input);
    }
    ASSERT_EQ(SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
}

} // namespace

// Alt+Space, typed on the keyboard, opens the window menu and never presses
// the focused button, also once a modal box has closed: with no window
// manager the activation does not come back to the panel by itself.
TEST_F(Panel, AltSpaceNeverPressesTheFocusedButton)
{
    struct Case {
        const char *name;
        std::function<void(Ui &)> before;
    } cases[] = {
        {"just opened", [](Ui &) {}},
        {"after a message box",
         [](Ui &ui) {
             ui.Click_And_Leave(1002);
             ui.Dismiss(ui.Message_Box().hwnd);
         }},
        {"after the About box",
         [](Ui &ui) {
             PostMessageA(ui.Panel(), WM_SYSCOMMAND, 0x0010, 0);
             ui.Dismiss(ui.Dialog("About Kestrun_IO_Sample"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Control_Block().Reset();
        Drive(Run_Program, [&](Ui &ui) {
            HWND panelWindow = ui.Visible_Panel();
            c.before(ui);
            ui.Wait_Until([&] { return IsWindowEnabled(panelWindow) != FALSE; }, "the panel to be enabled");
            ui.Focus(1005); // GPO-3 Low
            ui.Wait_Until([&] { return ui.Focused() == ui.Control(1005); }, "the focus on GPO-3 Low");
            Clear_Calls();

            Type_Keys({{VK_MENU, 0}, {VK_SPACE, 0}, {VK_SPACE, KEYEVENTF_KEYUP}, {VK_MENU, KEYEVENTF_KEYUP}});
            Sleep(500);
            EXPECT_THAT(Calls(), ElementsAre()) << "Alt+Space pressed the button";

            // Whatever the keys opened is closed; Space alone, typed the
            // same way, does press the button.
            PostMessageA(panelWindow, WM_CANCELMODE, 0, 0);
            ui.Focus(1005);
            ui.Wait_Until([&] { return ui.Focused() == ui.Control(1005); }, "the focus back on GPO-3 Low");
            Type_Keys({{VK_SPACE, 0}, {VK_SPACE, KEYEVENTF_KEYUP}});
            ui.Wait_Until([] { return Calls().size() == 2; }, "the GPO-3 Low call");
            Close_Panel(ui);
        });
    }
}

TEST(PanelIcon, IsCentredWhenMinimisedTruncatingTowardZero)
{
    using kestrun::win32::Icon_Offset;
    EXPECT_EQ(Icon_Offset(33, 32), 1);
    EXPECT_EQ(Icon_Offset(32, 32), 0);
    EXPECT_EQ(Icon_Offset(30, 32), 0) << "-1 / 2 is 0, not -1";
}

} // namespace
