// The board I/O library on the simulated board under Windows: the
// simulator's driver is WinIo32.dll beside this program, and the state file
// that the driver and the test share is named by KESTRUN_SIM_STATE. Library
// and board must agree on what every register bit means.
#include "Kestrun_IO.h"
#include "kestrun_sim/simulated_board.h"
#include "panel_ui.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

using namespace kestrun::sim;

namespace {

// Cuts the program's path at its last backslash: C:\t\a.exe gives C:\t\board.state. The name is
// the same for each test here, so two of them must not run at once from one folder.
std::string State_File()
{
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string file(path, length);
    return file.substr(0, file.find_last_of('\\')) + "\\board.state";
}

// Gives each test a newly made board and a library that has been released, so that a test does not
// build on the registers or trace of the one before.
class OnSimulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        Library_Release();
        path = State_File();
        // The driver reads the variable through the same C runtime DLL; the
        // panel program gets it from the process environment.
        ASSERT_EQ(_putenv_s("KESTRUN_SIM_STATE", path.c_str()), 0);
        SetEnvironmentVariableA("KESTRUN_SIM_STATE", path.c_str());
        board = Board::Recreate(path);
    }
    void TearDown() override
    {
        // The library is released first, while the board and its state file still exist.
        Library_Release();
        board.reset();
        DeleteFileA(path.c_str());
    }
    Registers Regs() { return board->Read_Status().registers; }

    std::string path;
    std::unique_ptr<Board> board;
};

TEST_F(OnSimulator, OutputsLedModeAndInputs)
{
    board->Set_Inputs({{Input::Gpi2, true}, {Input::Gpi4, true}, {Input::Ignition, true}});
    EXPECT_EQ(GPIO_SetGPO_1(1), 1);
    EXPECT_EQ(GPIO_SetGPO_4(1), 1);
    EXPECT_EQ(GPIO_SetGPO_1(0), 1);
    EXPECT_EQ(LED_Control_UMTS_LED(1), 1);
    // 0x08 for GPO4, 0x20 for GPI2 and 0x80 for GPI4 make 0xA8; GPO1's 0x01 is absent because it
    // was set back to 0.
    EXPECT_EQ(Regs().gpio, 0xA8) << "GPO4 high, GPI2 and GPI4 as driven";
    EXPECT_EQ(Regs().ledStatus & LED_MODE, LED_MODE);
    EXPECT_EQ(GPIO_ReadGPI_2(), 1);
    EXPECT_EQ(GPIO_ReadGPI_3(), 0);
    EXPECT_EQ(LED_Control_GetIgnition(), 1);
}

TEST_F(OnSimulator, WatchdogAndConfigurationBank)
{
    EXPECT_EQ(WDT_Time_Setting(5), 1);
    EXPECT_EQ(WDT_Switch(1), 1);
    EXPECT_EQ(Module_Wireless_WAN_Switch(1), 1);
    EXPECT_EQ(Module_Wireless_LAN_Switch(0), 1);
    EXPECT_EQ(Power_On_Delay_Time(7), 1);
    EXPECT_EQ(Power_On_Delay(1), 1);
    EXPECT_EQ(Power_Off_Delay_Time(2), 1);
    EXPECT_EQ(Power_Off_Delay_Time(-1), 0) << "no code, no write";

    // Taken while the watchdog is still on; switching it off at the end does not alter this copy.
    const Status status = board->Read_Status();
    EXPECT_TRUE(status.watchdog.enabled);
    EXPECT_EQ(status.watchdog.code, 5u);
    EXPECT_EQ(status.registers.bank[CFG_REG_WIRELESS] & (WWAN_POWER | WLAN_POWER), WWAN_POWER);
    // One register holds three settings: code 7 shifted left by 3 is 0x38, the enable bit stands
    // beside it, and the off code is 2. A setter that overwrote its neighbours would fail here,
    // and so would a refused -1 that wrote all the same.
    EXPECT_EQ(status.registers.bank[CFG_REG_POWER_DELAY] & (POWER_ON_CODE | POWER_ON_ENABLE | POWER_OFF_CODE),
              0x38 | POWER_ON_ENABLE | 0x02);
    EXPECT_EQ(WDT_Switch(0), 1);
}

TEST_F(OnSimulator, FaultsAndTheTraceOfThisProcess)
{
    board->Fail(FaultKind::Init);
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    board->Heal();
    board->Fail(FaultKind::Read, PORT_GPIO);
    // The earlier failed start must not stick, and a read fault on one port must not keep the
    // library from starting.
    EXPECT_EQ(Library_Initial(), 1);
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    EXPECT_NE(LED_Control_GetIgnition(), -1) << "only 0xEE4 fails";
    board->Heal();
    // Must come before the trace is read, since it adds the shutdown entry expected last.
    Library_Release();

    const auto trace = board->Trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back().entry, Entry::ShutdownWinIo);
    for (const TraceEntry &entry : trace)
        EXPECT_EQ(entry.pid, GetCurrentProcessId()) << Entry_Name(entry.entry);
}

// The panel program on the simulated board, as a user works it.
TEST_F(OnSimulator, PanelProgramWorksTheBoard)
{
    board->Set_Inputs({{Input::Gpi3, true}});
    std::string folder = path.substr(0, path.find_last_of('\\'));
    // Quoted because the folder may contain spaces: with no application name given, CreateProcess
    // takes the program from the command line.
    std::string commandLine = "\"" + folder + "\\Kestrun_IO_Sample.exe\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The null environment lets the child inherit this process's, and with it the
    // KESTRUN_SIM_STATE that SetUp set.
    ASSERT_TRUE(CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                               &startup, &process));
    try {
        panel_test::Ui ui = panel_test::Ui::Of_Process(process.dwProcessId);
        HWND panel = ui.Visible_Panel();
        // Sent, not posted: a click returns once the panel has handled it, so the registers can be
        // checked below without waiting.
        SendMessageA(GetDlgItem(panel, 1007), BM_CLICK, 0, 0); // GPO-1 High
        SendMessageA(GetDlgItem(panel, 1014), BM_CLICK, 0, 0); // Read GPI-3
        SendMessageA(GetDlgItem(panel, 1028), CB_SETCURSEL, 7, 0);
        SendMessageA(GetDlgItem(panel, 1029), BM_CLICK, 0, 0); // Power On Delay Time Set: "1 hour"
        EXPECT_EQ(Regs().gpio & GPO_MASK, 0x01);
        EXPECT_EQ(panel_test::Window_Text(GetDlgItem(panel, 1011)), "GPI-3 : High");
        EXPECT_EQ(Regs().bank[CFG_REG_POWER_DELAY] & POWER_ON_CODE, 7 << 3);
        PostMessageA(panel, WM_CLOSE, 0, 0);
    } catch (const panel_test::Timeout &timeout) {
        ADD_FAILURE() << timeout.what();
    }
    // After a Timeout no WM_CLOSE was posted, so a panel still open uses up these 10 s and is then
    // ended by force, lest it outlive the test.
    if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the panel did not end";
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    const auto trace = board->Trace();
    ASSERT_FALSE(trace.empty());
    // The test itself calls no library function after the board is made, so the first entry must
    // come from the panel program.
    EXPECT_EQ(trace.front().entry, Entry::InitializeWinIo);
    EXPECT_EQ(trace.back().entry, Entry::ShutdownWinIo) << "released when the panel closed";
    EXPECT_EQ(trace.back().pid, process.dwProcessId);
}

} // namespace
