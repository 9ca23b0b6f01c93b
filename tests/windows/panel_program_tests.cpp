// The panel program Kestrun_IO_Sample.exe itself: its resources as built,
// and its start-up as a process of its own, with a working driver beside
// it, with none, and with one planted only in its current directory.
#include "panel_data.h"

#include "panel_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

namespace panel = kestrun::panel;
using namespace panel_test;
using ::testing::UnorderedElementsAreArray;

namespace {

// The folders the tests run from (see CMakeLists.txt): the panel with the
// recording test driver, the panel with no driver, the test driver alone.
std::string Test_Root()
{
    // Cuts the path twice, first the program's name and then its folder: root\tests\t.exe becomes
    // root\tests and then root. The folders below are thus found wherever the build tree lies and
    // whatever the current directory is.
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    folder.erase(folder.find_last_of('\\'));
    return folder.substr(0, folder.find_last_of('\\'));
}
std::string Panel_Folder() { return Test_Root() + "\\panel"; }
std::string No_Driver_Folder() { return Test_Root() + "\\panel_no_driver"; }
std::string Planted_Folder() { return Test_Root() + "\\planted_driver"; }

// ---- Resources ---------------------------------------------------------------------

class Resources : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Mapped as data only: none of the program's code runs and its imports are not loaded, so
        // the resources can be read without a driver.
        program = LoadLibraryExA((Panel_Folder() + "\\Kestrun_IO_Sample.exe").c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(program, nullptr);
    }
    static void TearDownTestSuite() { FreeLibrary(program); }

    // Gives {nullptr, 0} when there is no such resource. Otherwise the pointer leads into the
    // mapped program, needs no freeing, and is good only until TearDownTestSuite() frees the
    // module.
    static std::pair<const unsigned char *, DWORD> Resource(LPCSTR type, LPCSTR name)
    {
        HRSRC found = FindResourceA(program, name, type);
        if (found == nullptr)
            return {nullptr, 0};
        return {static_cast<const unsigned char *>(LockResource(LoadResource(program, found))),
                SizeofResource(program, found)};
    }

    static inline HMODULE program = nullptr;
};

// A dialog template (DLGTEMPLATEEX) as the dialog manager reads it.
struct Item {
    DWORD style, exStyle;
    int x, y, cx, cy;
    int id;
    // Stays 0 when the template gives the class by name; windowClass is filled in either way.
    WORD classAtom;
    std::string windowClass;
    std::string title;
    // Stays 0 unless the title is an ordinal, in which case title is empty.
    WORD titleOrdinal;
};
struct Template {
    DWORD style, exStyle;
    int x, y, cx, cy;
    std::string caption, face;
    WORD points, weight;
    BYTE italic, charset;
    std::vector<Item> items;
};

// Walks through a template from front to back. Each read moves the position on by exactly what it
// took, so the reads must follow the template's field order, and a field nobody wants must still
// be read.
class Reader {
public:
    explicit Reader(const unsigned char *p) : p_(p), start_(p) {}
    template <typename T> T Get()
    {
        T value;
        // Copied bytewise, since a field after a string of odd length need not be aligned for T.
        std::memcpy(&value, p_, sizeof value);
        p_ += sizeof value;
        return value;
    }
    // A name or an ordinal: 0 none, 0xFFFF then the ordinal, else a string.
    std::string Text(WORD *ordinal = nullptr)
    {
        // A first word of 0 falls through to the loop, which ends at once and returns an empty
        // string with one word used up. An ordinal uses two words and also returns an empty
        // string, so only the ordinal parameter tells the two apart.
        WORD first = Get<WORD>();
        if (first == 0xFFFF) {
            WORD value = Get<WORD>();
            if (ordinal)
                *ordinal = value;
            return {};
        }
        std::string s;
        // Each UTF-16 unit is narrowed to one char, which keeps ASCII text intact.
        for (WORD c = first; c != 0; c = Get<WORD>())
            s += static_cast<char>(c);
        return s;
    }
    void Align_Dword()
    {
        // Counted from the start of the template, not from the address: at offset 26 two bytes are
        // skipped, at offset 28 none.
        while ((p_ - start_) % 4)
            ++p_;
    }

private:
    const unsigned char *p_, *start_;
};

// Turns the packed template into plain fields that Expect_Template() can compare. The header comes
// first, with its three variable-length texts, then the font, then the items one after the other.
Template Parse(const unsigned char *data)
{
    Reader r(data);
    Template t{};
    EXPECT_EQ(r.Get<WORD>(), 1);
    EXPECT_EQ(r.Get<WORD>(), 0xFFFF) << "an extended template";
    r.Get<DWORD>(); // help id
    t.exStyle = r.Get<DWORD>();
    t.style = r.Get<DWORD>();
    // The number of items stands between the style and the position, well before the items
    // themselves.
    const WORD count = r.Get<WORD>();
    t.x = r.Get<short>(), t.y = r.Get<short>(), t.cx = r.Get<short>(), t.cy = r.Get<short>();
    // Menu and class are not kept, but their length varies, so they must be read to find where the
    // caption starts.
    r.Text(); // menu
    r.Text(); // class
    t.caption = r.Text();
    // The font fields are there only in a template with DS_SETFONT, a style the tests expect of
    // both dialogs.
    t.points = r.Get<WORD>(), t.weight = r.Get<WORD>();
    t.italic = r.Get<BYTE>(), t.charset = r.Get<BYTE>();
    t.face = r.Text();
    for (WORD i = 0; i < count; ++i) {
        // Every item starts on a DWORD boundary; the texts and creation data before it can end off
        // one.
        r.Align_Dword();
        Item item{};
        r.Get<DWORD>(); // help id
        // In the extended template the extended style comes before the style, for the dialog and
        // for its items alike.
        item.exStyle = r.Get<DWORD>();
        item.style = r.Get<DWORD>();
        item.x = r.Get<short>(), item.y = r.Get<short>(), item.cx = r.Get<short>(), item.cy = r.Get<short>();
        // The id is a full DWORD here, so 0xFFFFFFFF becomes -1, the id Expect_Template() wants
        // for a control without one.
        item.id = static_cast<int>(r.Get<DWORD>());
        // The dialog manager takes a predefined class by ordinal or by name.
        item.windowClass = r.Text(&item.classAtom);
        // An empty name means the class came as an ordinal. It is turned into the name, so both
        // spellings compare equal; an ordinal not in the table becomes "?", which matches no
        // expected class.
        if (item.windowClass.empty()) {
            static const std::map<WORD, std::string> names{
                {0x80, "button"}, {0x81, "edit"}, {0x82, "static"}, {0x85, "combobox"}};
            item.windowClass = names.count(item.classAtom) ? names.at(item.classAtom) : "?";
        }
        // Window class names are case-insensitive, so "Button" and "BUTTON" must compare equal.
        std::ranges::transform(item.windowClass, item.windowClass.begin(),
                               [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        item.title = r.Text(&item.titleOrdinal);
        // Creation data is skipped by its byte count, or the next item would be read from the
        // middle of it.
        const WORD extra = r.Get<WORD>();
        for (WORD b = 0; b < extra; ++b)
            r.Get<BYTE>();
        t.items.push_back(item);
    }
    return t;
}

// In lower case, as Parse() delivers the class names.
constexpr char BUTTON[] = "button", EDIT[] = "edit", STATIC[] = "static", COMBOBOX[] = "combobox";
constexpr DWORD CHILD = WS_CHILD | WS_VISIBLE;

// The window class and style each kind of control has in the templates.
std::pair<std::string, DWORD> Class_And_Style(panel::ControlKind kind)
{
    using enum panel::ControlKind;
    switch (kind) {
    // BS_PUSHBUTTON, like ES_LEFT and SS_LEFT below, is 0: it names the kind but adds no bit to
    // the comparison.
    case PushButton: return {BUTTON, CHILD | WS_TABSTOP | BS_PUSHBUTTON | BS_MULTILINE};
    case DefaultPushButton: return {BUTTON, CHILD | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON};
    case Edit: return {EDIT, CHILD | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL};
    case DropDownList: return {COMBOBOX, CHILD | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN | CBS_SORT};
    case StaticIcon: return {STATIC, CHILD | SS_ICON};
    case StaticText: return {STATIC, CHILD | WS_GROUP | SS_LEFT};
    }
    // Reached only by a value outside the enumerators; the empty class name then fails the
    // comparison.
    return {};
}

// Compares a parsed template with the panel's own data, control by control and in the same order.
// The dialog styles are passed in because they differ between the two dialogs.
void Expect_Template(const Template &built, const panel::DialogTemplate &wanted, DWORD style, DWORD exStyle)
{
    EXPECT_EQ(built.caption, wanted.caption);
    EXPECT_EQ(built.style, style);
    EXPECT_EQ(built.exStyle, exStyle);
    EXPECT_EQ(std::make_pair(built.x, built.y), std::make_pair(0, 0)) << "at 0, 0";
    EXPECT_EQ(std::make_pair(built.cx, built.cy), std::make_pair(wanted.width, wanted.height));
    EXPECT_EQ(built.face, "MS Shell Dlg");
    EXPECT_EQ(built.points, 8);
    EXPECT_EQ(built.weight, 0);
    EXPECT_EQ(built.italic, 0);
    EXPECT_EQ(built.charset, DEFAULT_CHARSET);
    // Must be fatal: the loop uses one index for both lists. It leaves only this function, and the
    // calling test goes on.
    ASSERT_EQ(built.items.size(), wanted.controls.size());
    for (std::size_t i = 0; i < built.items.size(); ++i) {
        const Item &item = built.items[i];
        const panel::ControlTemplate &control = wanted.controls[i];
        SCOPED_TRACE(::testing::Message() << "control " << i << " \"" << control.caption << "\"");
        // The panel's data writes 0 for a control without an id of its own, where the template has
        // -1.
        EXPECT_EQ(item.id, control.id == 0 ? -1 : control.id);
        auto [windowClass, controlStyle] = Class_And_Style(control.kind);
        EXPECT_EQ(item.windowClass, windowClass);
        // Whether a static text processes access keys is checked apart.
        const DWORD itemStyle =
            control.kind == panel::ControlKind::StaticText ? item.style & ~DWORD{SS_NOPREFIX} : item.style;
        EXPECT_EQ(itemStyle, controlStyle) << std::hex << item.style << " != " << controlStyle;
        EXPECT_EQ(item.exStyle, 0u);
        // An icon's title is the ordinal of its icon resource, the same 128 whose images are
        // checked in the next test.
        if (control.kind == panel::ControlKind::StaticIcon)
            EXPECT_EQ(item.titleOrdinal, 128);
        else
            EXPECT_EQ(item.title, control.caption);
        EXPECT_EQ(std::make_tuple(item.x, item.y, item.cx, item.cy),
                  std::make_tuple(control.x, control.y, control.width, control.height));
    }
}

TEST_F(Resources, DialogTemplatesAreThePanelsAsBuilt)
{
    // The styles both dialogs share. The main panel adds WS_VISIBLE and WS_EX_APPWINDOW; the About
    // box has neither.
    const DWORD dialog = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_FIXEDSYS;
    {
        SCOPED_TRACE("main panel");
        auto [data, size] = Resource(MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(102));
        ASSERT_NE(data, nullptr);
        Expect_Template(Parse(data), panel::MAIN_PANEL, dialog | WS_VISIBLE, WS_EX_APPWINDOW);
    }
    {
        SCOPED_TRACE("About box");
        auto [data, size] = Resource(MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(100));
        ASSERT_NE(data, nullptr);
        Template about = Parse(data);
        Expect_Template(about, panel::ABOUT_BOX, dialog, 0);
        // Expect_Template() masks SS_NOPREFIX out of static texts, so the bit is checked here for
        // the two lines that differ in it.
        EXPECT_TRUE(about.items[1].style & SS_NOPREFIX) << "the version line shows '&' as it stands";
        EXPECT_FALSE(about.items[2].style & SS_NOPREFIX);
    }
}

TEST_F(Resources, StringIconVersionAndManifest)
{
    // Starts out empty, so a string that cannot be loaded shows up as a mismatch.
    char about[128] = "";
    LoadStringA(program, 101, about, sizeof about);
    EXPECT_EQ(std::string(about), "&About Kestrun_IO_Sample...");

    auto [group, groupSize] = Resource(MAKEINTRESOURCEA(14) /* RT_GROUP_ICON */, MAKEINTRESOURCEA(128));
    ASSERT_NE(group, nullptr);
    std::vector<std::pair<int, int>> images; // size, bits per pixel
    // The group has a 6-byte header with the image count at offset 4, then 14 bytes per image:
    // image 2 starts at 6 + 28 = 34. The bit depth is at offset 6 of an entry.
    const WORD count = *reinterpret_cast<const WORD *>(group + 4);
    for (WORD i = 0; i < count; ++i) {
        const unsigned char *entry = group + 6 + 14 * i;
        WORD bits;
        std::memcpy(&bits, entry + 6, sizeof bits);
        // The width is a single byte, so 256 is stored as 0.
        images.emplace_back(entry[0] == 0 ? 256 : entry[0], bits);
    }
    // The order is free, but each pair must occur exactly once: a missing, additional or doubled
    // image fails.
    EXPECT_THAT(images, UnorderedElementsAreArray(std::vector<std::pair<int, int>>{{48, 4},
                                                                                   {32, 4},
                                                                                   {24, 4},
                                                                                   {16, 4},
                                                                                   {48, 8},
                                                                                   {32, 8},
                                                                                   {24, 8},
                                                                                   {16, 8},
                                                                                   {256, 32},
                                                                                   {48, 32},
                                                                                   {32, 32},
                                                                                   {24, 32},
                                                                                   {16, 32}}));

    const std::string exe = Panel_Folder() + "\\Kestrun_IO_Sample.exe";
    // The size is 0 when the file has no version resource, which the next check catches before the
    // buffer is used. The pointers VerQueryValueA() gives below lead into this buffer.
    std::vector<char> version(GetFileVersionInfoSizeA(exe.c_str(), nullptr));
    ASSERT_FALSE(version.empty());
    ASSERT_TRUE(GetFileVersionInfoA(exe.c_str(), 0, static_cast<DWORD>(version.size()), version.data()));
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(version.data(), "\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    WORD *translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueA(version.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation), &length));
    // Language 0x0409 and code page 1252, which is 0x04E4, form the key 040904e4 under which the
    // strings are looked up below.
    EXPECT_EQ(translation[0], 0x0409) << "English (United States)";
    EXPECT_EQ(translation[1], 1252);
    for (const char *field : {"OriginalFilename", "InternalName", "FileVersion"}) {
        char *value = nullptr;
        ASSERT_TRUE(VerQueryValueA(version.data(), (std::string("\\StringFileInfo\\040904e4\\") + field).c_str(),
                                   reinterpret_cast<void **>(&value), &length))
            << field;
        EXPECT_EQ(std::string(value), std::strcmp(field, "FileVersion") == 0 ? "1.0.0.1" : "Kestrun_IO_Sample.exe");
    }

    auto [manifest, manifestSize] = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(1));
    ASSERT_NE(manifest, nullptr);
    // The resource is not zero-terminated, so its size must set the end of the text.
    const std::string text(reinterpret_cast<const char *>(manifest), manifestSize);
    // With asInvoker the program starts without asking for elevation, which the start-up tests
    // need for CreateProcessA() to work from an ordinary account.
    EXPECT_NE(text.find(R"(requestedExecutionLevel level="asInvoker" uiAccess="false")"), std::string::npos) << text;
}

// ---- The program's start-up ------------------------------------------------------------

struct Program {
    PROCESS_INFORMATION process{};

    // The folder decides which copy of the program runs, the current directory only where it runs,
    // so a test can set the two apart.
    Program(const std::string &folder, const std::string &currentDirectory)
    {
        // Quoted, because without an application name the program's path is taken from the command
        // line and a space in the folder would cut it short.
        std::string commandLine = "\"" + folder + "\\Kestrun_IO_Sample.exe\"";
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        EXPECT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   currentDirectory.c_str(), &startup, &process));
    }
    ~Program()
    {
        // Also covers a test that returned early: the program gets 10 s to end, then is reported
        // and killed so that it does not linger. After Close() the wait returns at once.
        if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the program did not end";
            TerminateProcess(process.hProcess, 1);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    // Closes the panel with its close box and waits for the program to end.
    void Close(Ui &ui)
    {
        // Posted rather than sent, so a panel that hangs cannot block the test; the wait below has
        // a time limit.
        PostMessageA(ui.Visible_Panel(), WM_CLOSE, 0, 0);
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 10000), WAIT_OBJECT_0);
        // Starts as 1, so an exit code that cannot be read counts as a failure.
        DWORD status = 1;
        GetExitCodeProcess(process.hProcess, &status);
        EXPECT_EQ(status, 0u);
    }
};

TEST(PanelProgram, OpensWithoutAMessageWhenTheDriverBesideItStarts)
{
    Program program(Panel_Folder(), Panel_Folder());
    Ui ui = Ui::Of_Process(program.process.dwProcessId);
    HWND panelWindow = ui.Visible_Panel();
    EXPECT_EQ(Window_Text(panelWindow), "Kestrun_IO_Sample");
    EXPECT_EQ(Window_Text(GetDlgItem(panelWindow, 1011)), "GPI-1 : High");
    // Every window of the process is looked at, since a message box is a window of its own and not
    // part of the panel.
    for (HWND hwnd : ui.Windows())
        EXPECT_EQ(GetDlgItem(hwnd, 0xFFFF), nullptr) << "no message box";
    program.Close(ui);
}

// Without a driver beside it the program reports the failure, with its name
// as the caption, before its panel shows; a WinIo32.dll planted in its
// current directory changes nothing.
TEST(PanelProgram, ReportsAMissingDriverBeforeThePanelShows)
{
    // The program comes from the folder without a driver both times and only the current directory
    // changes, so equal results show that the planted driver was not picked up.
    for (const std::string &currentDirectory : {No_Driver_Folder(), Planted_Folder()}) {
        SCOPED_TRACE("current directory " + currentDirectory);
        Program program(No_Driver_Folder(), currentDirectory);
        Ui ui = Ui::Of_Process(program.process.dwProcessId);
        const Ui::MessageBoxSeen box = ui.Message_Box();
        EXPECT_EQ(box.caption, "Kestrun_IO_Sample");
        EXPECT_EQ(box.text, "Initial Library failed!!!");
        // Checked while the message box is still open; once it is dismissed the panel may show.
        EXPECT_FALSE(IsWindowVisible(ui.Panel()));
        // Must come before Close(), which posts to the visible panel, and the panel is hidden
        // until the box is gone.
        ui.Dismiss(box.hwnd);
        program.Close(ui);
    }
}

} // namespace
