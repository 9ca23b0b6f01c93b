// The board I/O library against the recording test driver, through the real
// run-time binding. Which driver build the process gets is set by the test
// runner (see CMakeLists.txt); each suite is written for one of them.
#include "Kestrun_IO.h"
#include "driver_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <dlfcn.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>

#include <aclapi.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace testdrv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Every test starts with the library released and the driver at defaults.
class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        Library_Release();
        Control_Block().Reset();
        ASSERT_EQ(Resident(), 0);
    }
    void TearDown() override { Library_Release(); }

    // Puts the library in Ready and forgets the calls that took.
    void Ready()
    {
        ASSERT_EQ(Library_Initial(), 1);
        Clear_Calls();
    }
};

// ---- Lifecycle --------------------------------------------------------------

TEST_F(Library, AnyOperationInitialisesOnDemandAndOnlyOnce)
{
    Control_Block().ports[GPIO] = 0x10;
    EXPECT_EQ(GPIO_ReadGPI_1(), 1);
    EXPECT_EQ(Library_Initial(), 1);
    EXPECT_EQ(Library_Initial(), 1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 1);
    EXPECT_THAT(Calls(), ElementsAre(Init(), Get(GPIO), Get(GPIO), Set(GPIO, 0x11)));
    EXPECT_EQ(Resident(), 1);
}

TEST_F(Library, ReleaseShutsDownOnceAndUnloads)
{
    Ready();
    Library_Release();
    Library_Release();
    EXPECT_THAT(Calls(), ElementsAre(Shutdown()));
    EXPECT_EQ(Resident(), 0);
}

TEST_F(Library, ReleaseWithoutInitialisationTouchesNothing)
{
    const int loadsBefore = Control_Block().loads;
    Library_Release();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Control_Block().loads, loadsBefore);
    EXPECT_EQ(Library_Initial(), 1) << "release must leave the library usable";
}

// A driver that does not say how it reaches the board is named by its file;
// asking starts the library as Library_Initial does and touches no port.
TEST_F(Library, AccessPathOfADriverThatDoesNotSayIsItsFile)
{
    const char *words = Library_Access_Path();
    ASSERT_NE(words, nullptr) << Library_Last_Error_Text();
    EXPECT_THAT(words, ::testing::StartsWith("port-access driver "));
    EXPECT_THAT(words, ::testing::HasSubstr("WinIo32"));
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_OK);
    EXPECT_THAT(Calls(), ElementsAre(Init()));
}

TEST_F(Library, OperationAfterReleaseInitialisesAgain)
{
    Ready();
    Library_Release();
    const int loadsBefore = Control_Block().loads;
    EXPECT_EQ(WDT_Switch(1), 1);
    EXPECT_EQ(Control_Block().loads, loadsBefore + 1);
    EXPECT_THAT(Calls(), ElementsAre(Shutdown(), Init(), Get(WDT), Set(WDT, 0x08)));
}

TEST_F(Library, FailedInitialisationIsRetriedByEveryCallAndNeverTouchesAPort)
{
    Control_Block().initResult = 0;
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(Library_Initial(), 0);
    for (auto read : {LED_Control_GetIgnition, GPIO_ReadGPI_1, GPIO_ReadGPI_2, GPIO_ReadGPI_3, GPIO_ReadGPI_4})
        EXPECT_EQ(read(), -1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(WDT_Clear_Timer(), 0);
    EXPECT_EQ(Power_On_Delay(1), 0);
    EXPECT_THAT(Calls(), ElementsAreArray(std::vector<Call>(10, Init())));
    EXPECT_EQ(Resident(), 1) << "failed attempts must not pile up loads";

    Library_Release();
    EXPECT_THAT(Calls(), ElementsAreArray(std::vector<Call>(10, Init()))) << "no shutdown after a failed start";
    EXPECT_EQ(Resident(), 0) << "one release unloads the driver after any number of failed attempts";
}

TEST_F(Library, InitialisationSucceedsOnceTheDriverDoes)
{
    Control_Block().initResult = 0;
    EXPECT_EQ(GPIO_ReadGPI_2(), -1);
    Control_Block().initResult = 1;
    EXPECT_EQ(GPIO_ReadGPI_2(), 0);
    EXPECT_EQ(GPIO_ReadGPI_2(), 0);
    EXPECT_THAT(Calls(), ElementsAre(Init(), Init(), Get(GPIO), Get(GPIO)));
    Library_Release();
    EXPECT_EQ(Calls().back(), Shutdown());
    EXPECT_EQ(Resident(), 0);
}

// A start that failed with a non-zero result leaves a driver that must be
// shut down before its load is given back, also when an attempt follows.
TEST_F(Library, RetryAfterANonZeroFailedStartShutsTheEarlierStartDown)
{
    Control_Block().initResult = 2;
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(Library_Initial(), 0);
    Library_Release();
    EXPECT_THAT(Calls(), ElementsAre(Init(), Shutdown(), Init(), Shutdown()));
    EXPECT_EQ(Resident(), 0);
}

// Driver results count in their low byte only; a start result that is not 1
// but non-zero still asks for a shutdown on release.
TEST_F(Library, DriverResultsCountInTheirLowByte)
{
    struct Case {
        std::uint32_t initResult;
        int initial;
        bool shutdownOnRelease;
    } cases[] = {
        {0x00000001, 1, true},  {0xFFFFFF01, 1, true}, {0x00000100, 0, false},
        {0x00000000, 0, false}, {0x00000002, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "InitializeWinIo returns 0x" << std::hex << c.initResult);
        Library_Release();
        Control_Block().Reset();
        Control_Block().initResult = c.initResult;
        EXPECT_EQ(Library_Initial(), c.initial);
        Library_Release();
        EXPECT_EQ(Calls().size(), c.shutdownOnRelease ? 2u : 1u);
        EXPECT_EQ(Resident(), 0);
    }

    struct ReadCase {
        std::uint32_t getResult;
        int expected;
    } reads[] = {{0x101, 1}, {0xFF01, 1}, {0x100, -1}, {0x02, -1}, {0, -1}};
    for (const ReadCase &r : reads) {
        SCOPED_TRACE(::testing::Message() << "GetPortVal returns 0x" << std::hex << r.getResult);
        Control_Block().Reset();
        Control_Block().ports[LED] = 0x04;
        Control_Block().getResult = r.getResult;
        EXPECT_EQ(LED_Control_GetIgnition(), r.expected);
    }
}

// ---- Register operations ----------------------------------------------------

struct SetCase {
    const char *name;
    std::function<int()> call;
    bool bank;
    std::uint16_t where; // port, or bank register
    std::uint8_t before;
    std::optional<std::uint8_t> written;
};

std::vector<Call> Expected_Calls(const SetCase &c)
{
    if (!c.bank) {
        if (c.written)
            return {Get(c.where), Set(c.where, *c.written)};
        return {Get(c.where)};
    }
    if (c.written)
        return {Set(IDX, c.where), Get(DATA), Set(IDX, c.where), Set(DATA, *c.written)};
    return {Set(IDX, c.where), Get(DATA)};
}

const std::vector<SetCase> &Set_Cases()
{
    static const std::vector<SetCase> cases = {
        // The write happens even when the bit already has its value.
        {"GPO1 high on 0xA5", [] { return GPIO_SetGPO_1(1); }, false, GPIO, 0xA5, 0xA5},
        {"GPO1 low on 0xA5", [] { return GPIO_SetGPO_1(0); }, false, GPIO, 0xA5, 0xA4},
        {"GPO2 high on 0x00", [] { return GPIO_SetGPO_2(1); }, false, GPIO, 0x00, 0x02},
        {"GPO3 low on 0xFF", [] { return GPIO_SetGPO_3(0); }, false, GPIO, 0xFF, 0xFB},
        {"GPO4 high on 0xA5", [] { return GPIO_SetGPO_4(1); }, false, GPIO, 0xA5, 0xAD},
        {"GPO2 with -1", [] { return GPIO_SetGPO_2(-1); }, false, GPIO, 0xA5, std::nullopt},
        {"GPO4 with 2", [] { return GPIO_SetGPO_4(2); }, false, GPIO, 0xA5, std::nullopt},
        {"LED mode 1 on 0xA5", [] { return LED_Control_UMTS_LED(1); }, false, LED, 0xA5, 0xA7},
        {"LED mode 0 on 0xA7", [] { return LED_Control_UMTS_LED(0); }, false, LED, 0xA7, 0xA5},
        {"LED mode 2", [] { return LED_Control_UMTS_LED(2); }, false, LED, 0xA5, std::nullopt},
        {"WDT time 0 on 0xA5", [] { return WDT_Time_Setting(0); }, false, WDT, 0xA5, 0xA0},
        {"WDT time 3 on 0xA5", [] { return WDT_Time_Setting(3); }, false, WDT, 0xA5, 0xA3},
        {"WDT time 7 on 0xA5", [] { return WDT_Time_Setting(7); }, false, WDT, 0xA5, 0xA7},
        {"WDT time 2 keeps enable", [] { return WDT_Time_Setting(2); }, false, WDT, 0x0D, 0x0A},
        {"WDT time 8", [] { return WDT_Time_Setting(8); }, false, WDT, 0xA5, std::nullopt},
        {"WDT time -1", [] { return WDT_Time_Setting(-1); }, false, WDT, 0xA5, std::nullopt},
        {"WDT time INT_MIN", [] { return WDT_Time_Setting(INT_MIN); }, false, WDT, 0xA5, std::nullopt},
        {"WDT on", [] { return WDT_Switch(1); }, false, WDT, 0xA5, 0xAD},
        {"WDT off", [] { return WDT_Switch(0); }, false, WDT, 0xAD, 0xA5},
        {"WDT switch 2", [] { return WDT_Switch(2); }, false, WDT, 0xA5, std::nullopt},
        {"power-on time 0 on 0xA5", [] { return Power_On_Delay_Time(0); }, true, DELAY, 0xA5, 0x85},
        {"power-on time 7 on 0xA5", [] { return Power_On_Delay_Time(7); }, true, DELAY, 0xA5, 0xBD},
        {"power-on time 2 on 0x47", [] { return Power_On_Delay_Time(2); }, true, DELAY, 0x47, 0x57},
        {"power-on time -1", [] { return Power_On_Delay_Time(-1); }, true, DELAY, 0xA5, std::nullopt},
        {"power-off time 0 on 0xA5", [] { return Power_Off_Delay_Time(0); }, true, DELAY, 0xA5, 0xA0},
        {"power-off time 7 on 0xA5", [] { return Power_Off_Delay_Time(7); }, true, DELAY, 0xA5, 0xA7},
        {"power-off time 8", [] { return Power_Off_Delay_Time(8); }, true, DELAY, 0xA5, std::nullopt},
        {"power-off time -1", [] { return Power_Off_Delay_Time(-1); }, true, DELAY, 0xA5, std::nullopt},
        {"power-off delay on", [] { return Power_Off_Delay(1); }, true, DELAY, 0xA5, 0xE5},
        {"power-on delay off", [] { return Power_On_Delay(0); }, true, DELAY, 0xA5, 0x25},
        {"power-on delay on", [] { return Power_On_Delay(1); }, true, DELAY, 0x25, 0xA5},
        {"power-off delay 3", [] { return Power_Off_Delay(3); }, true, DELAY, 0xA5, std::nullopt},
        {"WWAN off on 0xA5", [] { return Module_Wireless_WAN_Switch(0); }, true, WIRELESS, 0xA5, 0xA4},
        {"WWAN on on 0xA4", [] { return Module_Wireless_WAN_Switch(1); }, true, WIRELESS, 0xA4, 0xA5},
        {"WLAN on on 0xA5", [] { return Module_Wireless_LAN_Switch(1); }, true, WIRELESS, 0xA5, 0xA7},
        {"WLAN 2", [] { return Module_Wireless_LAN_Switch(2); }, true, WIRELESS, 0xA5, std::nullopt},
    };
    return cases;
}

void Set_Register(const SetCase &c, std::uint8_t value)
{
    if (c.bank)
        Control_Block().bank[c.where] = value;
    else
        Control_Block().ports[c.where] = value;
}

TEST_F(Library, EverySettingOperationMakesExactlyItsDriverCalls)
{
    for (const SetCase &c : Set_Cases()) {
        SCOPED_TRACE(c.name);
        Ready();
        Set_Register(c, c.before);
        EXPECT_EQ(c.call(), c.written ? 1 : 0);
        EXPECT_THAT(Calls(), ElementsAreArray(Expected_Calls(c)));
    }
}

TEST_F(Library, SettingOperationsStopWhenTheReadFailsAndReportAFailedWrite)
{
    for (const SetCase &c : Set_Cases()) {
        if (!c.written)
            continue;
        SCOPED_TRACE(c.name);
        Ready();
        Set_Register(c, c.before);
        Control_Block().getResult = 0;
        EXPECT_EQ(c.call(), 0);
        if (c.bank)
            EXPECT_THAT(Calls(), ElementsAre(Set(IDX, c.where), Get(DATA)));
        else
            EXPECT_THAT(Calls(), ElementsAre(Get(c.where)));

        Control_Block().getResult = 1;
        Control_Block().setResultFor[c.bank ? DATA : c.where] = 0;
        Clear_Calls();
        EXPECT_EQ(c.call(), 0) << "a write the driver refused is not a success";
        EXPECT_THAT(Calls(), ElementsAreArray(Expected_Calls(c)));
        Control_Block().setResultFor.clear();
    }
}

// A data access after a failed index write would reach whichever bank
// register happened to be selected.
TEST_F(Library, BankOperationsStopAfterAFailedIndexWrite)
{
    Ready();
    Control_Block().bank[0x10] = 0x5A;
    Control_Block().bankIndex = 0x10;
    Control_Block().setResultFor[IDX] = 0;
    EXPECT_EQ(Power_On_Delay(1), 0);
    EXPECT_THAT(Calls(), ElementsAre(Set(IDX, DELAY)));
    EXPECT_EQ(Control_Block().bank[0x10], 0x5A);

    // The second selection fails: the data write must not follow.
    Control_Block().setResultFor.clear();
    Control_Block().setResultsNext[IDX] = {1, 0};
    Clear_Calls();
    EXPECT_EQ(Module_Wireless_LAN_Switch(1), 0);
    EXPECT_THAT(Calls(), ElementsAre(Set(IDX, WIRELESS), Get(DATA), Set(IDX, WIRELESS)));
    EXPECT_EQ(Control_Block().bank[WIRELESS], 0x00);
}

TEST_F(Library, ReadOperationsReturnTheirBitOfTheLowByte)
{
    struct Case {
        int (*read)();
        std::uint16_t port;
        std::uint8_t value;
        std::uint32_t highBits;
        int expected;
    } cases[] = {
        {GPIO_ReadGPI_4, GPIO, 0x80, 0, 1},
        {GPIO_ReadGPI_4, GPIO, 0x7F, 0, 0},
        {GPIO_ReadGPI_1, GPIO, 0x10, 0, 1},
        {GPIO_ReadGPI_1, GPIO, 0xEF, 0, 0},
        {GPIO_ReadGPI_2, GPIO, 0x20, 0, 1},
        {GPIO_ReadGPI_3, GPIO, 0x40, 0, 1},
        {GPIO_ReadGPI_3, GPIO, 0xBF, 0, 0},
        {LED_Control_GetIgnition, LED, 0x04, 0, 1},
        {LED_Control_GetIgnition, LED, 0xFB, 0, 0},
        {GPIO_ReadGPI_4, GPIO, 0x00, 0xFFFFFF00, 0},
        {LED_Control_GetIgnition, LED, 0x00, 0x0400, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "port 0x" << std::hex << c.port << " reads 0x" << int(c.value));
        Ready();
        Control_Block().ports[c.port] = c.value;
        Control_Block().readHighBits = c.highBits;
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_THAT(Calls(), ElementsAre(Get(c.port)));
    }

    // A failed read is -1 whatever the value holds.
    Control_Block().ports[GPIO] = 0xFF;
    Control_Block().ports[LED] = 0xFF;
    Control_Block().getResult = 0;
    for (auto read : {LED_Control_GetIgnition, GPIO_ReadGPI_1, GPIO_ReadGPI_2, GPIO_ReadGPI_3, GPIO_ReadGPI_4})
        EXPECT_EQ(read(), -1);
}

TEST_F(Library, ClearTimerIsOneReadOfTheWatchdogRegister)
{
    for (std::uint32_t result : {1u, 0u}) {
        Ready();
        Control_Block().getResult = result;
        EXPECT_EQ(WDT_Clear_Timer(), static_cast<int>(result));
        EXPECT_THAT(Calls(), ElementsAre(Get(WDT)));
    }
}

TEST_F(Library, OutputWritesCarryInputsBackAsRead)
{
    Ready();
    for (int bit = 0; bit < 4; ++bit) {
        Control_Block().ports[GPIO] = 0x50;
        std::function<int(int)> set[] = {GPIO_SetGPO_1, GPIO_SetGPO_2, GPIO_SetGPO_3, GPIO_SetGPO_4};
        EXPECT_EQ(set[bit](1), 1);
        EXPECT_EQ(Control_Block().ports[GPIO], 0x50 | (1 << bit));
    }
}

// Concurrent callers in one process must not lose each other's
// read-modify-write, however the driver calls interleave.
TEST_F(Library, ConcurrentOutputChangesAreNotLost)
{
    Ready();
    Control_Block().recording = false;
    Control_Block().yieldBetweenCalls = true;
    Control_Block().ports[GPIO] = 0xA0;
    int (*const outputs[])(int) = {GPIO_SetGPO_1, GPIO_SetGPO_2, GPIO_SetGPO_3, GPIO_SetGPO_4};
    std::vector<std::thread> threads;
    for (auto set : outputs)
        threads.emplace_back([set] {
            for (int i = 0; i < 2000; ++i)
                set(i % 2);
            set(1);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(Control_Block().ports[GPIO], 0xAF);
}

// ---- Reading the board back ------------------------------------------------

Board_State Fresh_State()
{
    Board_State state{};
    state.size = sizeof state;
    return state;
}

// One pass over the four registers, in a fixed order; nothing but the bank's
// index is written, and the watchdog register only on request (reading it
// restarts the watchdog's count).
TEST_F(Library, ReadStateReadsTheFourRegistersAndTheWatchdogOnlyWhenAsked)
{
    Ready();
    Control_Block().ports[LED] = 0x06;     // LED mode 1, ignition on
    Control_Block().ports[GPIO] = 0xA5;    // GPO1 GPO3 high, GPI2 GPI4 high
    Control_Block().bank[WIRELESS] = 0xFE; // WWAN off, WLAN on
    Control_Block().bank[DELAY] = 0x9D;    // on-delay enabled code 3, off-delay disabled code 5
    Control_Block().ports[WDT] = 0x0E;     // enabled, code 6
    const std::vector<Call> fourRegisters = {Get(LED),  Get(GPIO),       Set(IDX, WIRELESS),
                                             Get(DATA), Set(IDX, DELAY), Get(DATA)};

    Board_State s = Fresh_State();
    ASSERT_EQ(Board_Read_State(&s, 0), 1);
    EXPECT_THAT(Calls(), ElementsAreArray(fourRegisters));
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_OK);
    EXPECT_EQ(s.size, sizeof s);
    EXPECT_EQ(std::vector<int>({s.ledStatus, s.gpio, s.wireless, s.powerDelay, s.wdt}),
              std::vector<int>({0x06, 0xA5, 0xFE, 0x9D, 0x00}));
    EXPECT_THAT(s.gpo, ElementsAre(1, 0, 1, 0));
    EXPECT_THAT(s.gpi, ElementsAre(0, 1, 0, 1));
    EXPECT_EQ(std::vector<int>({s.ignition, s.ledMode, s.wwanPower, s.wlanPower}), std::vector<int>({1, 1, 0, 1}));
    EXPECT_EQ(std::vector<int>({s.powerOnDelay, s.powerOnDelayTime, s.powerOffDelay, s.powerOffDelayTime}),
              std::vector<int>({1, 3, 0, 5}));
    EXPECT_EQ(s.wdtEnabled, -1);
    EXPECT_EQ(s.wdtTime, -1);

    Clear_Calls();
    ASSERT_EQ(Board_Read_State(&s, BOARD_STATE_WATCHDOG), 1);
    std::vector<Call> withWatchdog = fourRegisters;
    withWatchdog.push_back(Get(WDT));
    EXPECT_THAT(Calls(), ElementsAreArray(withWatchdog));
    EXPECT_EQ(s.wdt, 0x0E);
    EXPECT_EQ(s.wdtEnabled, 1);
    EXPECT_EQ(s.wdtTime, 6);
}

// Board_State as the first header to have it (1.1) declared it, written out
// here so that the test keeps it when the header's structure grows. A
// program built then passes exactly this.
struct FirstBoardState {
    unsigned int size;
    unsigned char ledStatus, gpio, wireless, powerDelay, wdt;
    int gpo[4], gpi[4];
    int ignition, ledMode, wwanPower, wlanPower;
    int powerOnDelay, powerOnDelayTime, powerOffDelay, powerOffDelayTime;
    int wdtEnabled, wdtTime;
};

// A later caller's larger structure is filled as far as this version knows
// it; a bad call touches no port and leaves the structure alone.
TEST_F(Library, ReadStateChecksItsArgumentsFirst)
{
    Ready();
    struct Larger {
        Board_State known;
        int later;
    } larger{};
    larger.known.size = sizeof larger;
    larger.later = 77;
    ASSERT_EQ(Board_Read_State(&larger.known, 0), 1);
    EXPECT_EQ(larger.known.size, sizeof larger);
    EXPECT_EQ(larger.later, 77);

    Clear_Calls();
    Board_State small = Fresh_State();
    small.size = sizeof(FirstBoardState) - 1;
    small.gpio = 0x5A;
    Board_State good = Fresh_State();
    struct Case {
        const char *what;
        Board_State *state;
        int flags;
        const char *words;
    };
    for (const Case &c : {Case{"no structure", nullptr, 0, "no structure"}, Case{"a size too small", &small, 0, "size"},
                          Case{"unknown flags", &good, 0x2, "flags"}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Board_Read_State(c.state, c.flags), 0);
        EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_BAD_ARGUMENT);
        EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr(c.words));
    }
    EXPECT_EQ(small.gpio, 0x5A);
    EXPECT_THAT(Calls(), IsEmpty());
}

// An older program's structure, however much this version's has grown, sits
// in its memory with other things of the program's right after it: it is
// filled, and not a byte past its size is written. A byte less than the
// first version's size is refused and nothing at all is written.
TEST_F(Library, ReadStateFillsAnOlderProgramsStructureAndNothingPastIt)
{
    constexpr unsigned char GUARD = 0xC3;
    constexpr unsigned FIRST_SIZE = sizeof(FirstBoardState);
    struct Case {
        const char *what;
        unsigned size;
        int result;
    };
    for (const Case &c : {Case{"the first version's size", FIRST_SIZE, 1}, Case{"a byte less", FIRST_SIZE - 1, 0}}) {
        SCOPED_TRACE(c.what);
        Ready();
        Control_Block().ports[GPIO] = 0xA5; // GPO1 GPO3 high, GPI2 GPI4 high
        Control_Block().bank[DELAY] = 0x9D; // power-off delay code 5
        Control_Block().ports[WDT] = 0x0E;  // enabled, code 6: the last field 1.1 had
        alignas(Board_State) unsigned char memory[sizeof(Board_State) + 64];
        std::memset(memory, GUARD, sizeof memory);
        std::memcpy(memory, &c.size, sizeof c.size);

        EXPECT_EQ(Board_Read_State(reinterpret_cast<Board_State *>(memory), BOARD_STATE_WATCHDOG), c.result);

        const std::size_t untouchedFrom = c.result == 1 ? c.size : sizeof c.size;
        std::vector<int> written;
        for (std::size_t i = untouchedFrom; i < sizeof memory; ++i)
            if (memory[i] != GUARD)
                written.push_back(static_cast<int>(i));
        EXPECT_THAT(written, IsEmpty()) << "bytes written past what the caller owns";
        if (c.result == 1) {
            FirstBoardState s{};
            std::memcpy(&s, memory, sizeof s);
            EXPECT_EQ(s.size, FIRST_SIZE);
            EXPECT_EQ(s.gpio, 0xA5);
            EXPECT_THAT(s.gpo, ElementsAre(1, 0, 1, 0));
            EXPECT_THAT(s.gpi, ElementsAre(0, 1, 0, 1));
            EXPECT_EQ(s.powerOffDelayTime, 5);
            EXPECT_EQ(s.wdtEnabled, 1);
            EXPECT_EQ(s.wdtTime, 6);
        } else {
            EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_BAD_ARGUMENT);
            EXPECT_THAT(Calls(), IsEmpty());
        }
        Library_Release();
        Control_Block().Reset();
    }
}

// A failed access ends the pass there: nothing more is touched and the
// caller's structure keeps what it had.
TEST_F(Library, ReadStateStopsAtTheFirstFailedAccess)
{
    struct Case {
        const char *what;
        bool write;
        std::uint16_t port;
        std::size_t callsMade;
        const char *words;
    };
    for (const Case &c :
         {Case{"0xEE0 read", false, LED, 1, "read port 0xEE0"}, Case{"0xEE4 read", false, GPIO, 2, "read port 0xEE4"},
          Case{"bank index write", true, IDX, 3, "select configuration register 0xE6"},
          Case{"bank data read", false, DATA, 4, "read configuration register 0xE6"}}) {
        SCOPED_TRACE(c.what);
        Ready();
        (c.write ? Control_Block().setResultFor : Control_Block().getResultFor)[c.port] = 0;
        Board_State s = Fresh_State();
        s.gpio = 0x5A;
        EXPECT_EQ(Board_Read_State(&s, BOARD_STATE_WATCHDOG), 0);
        EXPECT_EQ(Calls().size(), c.callsMade);
        EXPECT_EQ(s.gpio, 0x5A);
        EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_PORT_FAILED);
        EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr(c.words));
        Control_Block().Reset();
    }
}

// Every function says why it failed, and a success clears it; the record
// belongs to the calling thread.
TEST_F(Library, LastErrorSaysWhyEachCallFailed)
{
    Control_Block().initResult = 0;
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_DRIVER_REFUSED);
    EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr("refused to start"));
    EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr("WinIo32"));

    Control_Block().initResult = 1;
    EXPECT_EQ(Library_Initial(), 1);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_OK);
    EXPECT_STREQ(Library_Last_Error_Text(), "");

    struct Case {
        const char *what;
        std::function<int()> call;
        int code;
        const char *words;
    };
    const Case cases[] = {
        {"a switch of 2", [] { return LED_Control_UMTS_LED(2); }, KESTRUN_IO_BAD_ARGUMENT,
         "argument 2 refused: expected 0 or 1"},
        {"a time code of 8", [] { return Power_On_Delay_Time(8); }, KESTRUN_IO_BAD_ARGUMENT, "argument 8 refused"},
        {"a failed read", [] { return GPIO_ReadGPI_3() == -1 ? 0 : 1; }, KESTRUN_IO_PORT_FAILED, "read port 0xEE4"},
        {"a failed write", [] { return WDT_Switch(1); }, KESTRUN_IO_PORT_FAILED, "write port 0xEE5"},
        {"a failed bank write", [] { return Module_Wireless_LAN_Switch(1); }, KESTRUN_IO_PORT_FAILED,
         "write configuration register 0xE6"},
    };
    Control_Block().getResultFor[GPIO] = 0;
    Control_Block().setResultFor[WDT] = 0;
    Control_Block().setResultsNext[DATA] = {0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(Library_Last_Error(), c.code);
        EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr(c.words));
    }

    int otherThreads = -1;
    std::thread([&] { otherThreads = Library_Last_Error(); }).join();
    EXPECT_EQ(otherThreads, KESTRUN_IO_OK);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_PORT_FAILED);
}

// ---- The machine-wide lock ---------------------------------------------------

#if !defined(_WIN32)

double Seconds_Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The lock file of the environment (KESTRUN_IO_LOCK), made by the library,
// as one of either kind (board_lock.h): only its owner may write it (the
// mutex), or its group too (the kernel's lock). Leaves the library released.
void Make_Lock_Of_Kind(bool byKernel)
{
    Library_Release();
    ASSERT_EQ(Library_Initial(), 1);
    Library_Release();
    ASSERT_EQ(chmod(std::getenv("KESTRUN_IO_LOCK"), byKernel ? 0660 : 0600), 0);
}

// Another process holding the board's lock: lock_holder, which takes it as
// the library does. Says "held" once it has it.
class Holder {
public:
    explicit Holder(const std::string &path, bool stop = false)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            for (int fd : {in[0], in[1], out[0], out[1]})
                close(fd);
            execl(LOCK_HOLDER, LOCK_HOLDER, path.c_str(), stop ? "--stop" : nullptr, nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        char said[5] = {};
        held_ = read(out[0], said, 4) == 4 && std::string(said) == "held";
        close(out[0]);
    }
    ~Holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0)
            close(input_);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;
    bool Held() const { return held_; }
    pid_t Pid() const { return pid_; }
    // Ends its input: it gives the lock back and ends.
    void Let_Go()
    {
        close(input_);
        input_ = -1;
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool held_ = false;
};

// Names the holder, by its process (the kernel's lock) or thread id (the
// mutex): lock_holder has one thread.
void Expect_Holder_Delays_By_The_Bound_Only(bool byKernel)
{
    const char *path = std::getenv("KESTRUN_IO_LOCK");
    ASSERT_NE(path, nullptr);
    struct Case {
        const char *what;
        std::function<int()> call;
        int failure;
    };
    const Case cases[] = {
        {"a setting", [] { return GPIO_SetGPO_1(1); }, 0},
        {"a read", [] { return LED_Control_GetIgnition(); }, -1},
        {"a bank setting", [] { return Power_Off_Delay_Time(2); }, 0},
        {"the watchdog restart", [] { return WDT_Clear_Timer(); }, 0},
    };
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "a stopped holder, then killed" : "a holder that lets go");
        Holder holder(path, stopped);
        ASSERT_TRUE(holder.Held());
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.call(), c.failure);
            EXPECT_GE(Seconds_Since(start), 0.9);
            EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_LOCK_TIMEOUT);
            EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr(path));
            EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr((byKernel ? "(process " : "(thread ") +
                                                                        std::to_string(holder.Pid()) + ")"));
        }
        EXPECT_THAT(Calls(), IsEmpty());
        Library_Release();
        EXPECT_THAT(Calls(), ElementsAre(Shutdown()));
        EXPECT_EQ(Library_Initial(), 1) << "starting touches no port and takes no lock";
        Clear_Calls();

        if (stopped)
            holder.Kill();
        else
            holder.Let_Go();
        EXPECT_EQ(GPIO_SetGPO_1(1), 1) << Library_Last_Error_Text();
        EXPECT_EQ(Calls().size(), 2u);
        Clear_Calls();
    }
}

// A holder that keeps the lock (stopped, or just slow) makes every operation
// wait the bound, then fail as a failed access does, touching no port.
// Starting and releasing the library do not wait for it. One that lets go,
// or dies holding the lock, keeps no one out.
TEST_F(Library, AnOtherHolderDelaysOperationsByTheBoundAndOneThatDiedIsRecovered)
{
    for (const bool byKernel : {false, true}) {
        SCOPED_TRACE(byKernel ? "the kernel's lock" : "the mutex");
        Make_Lock_Of_Kind(byKernel);
        Ready();
        Expect_Holder_Delays_By_The_Bound_Only(byKernel);
    }
}

// The lock file is one only the board's users can reach: made complete when
// missing, refused when another user could open, replace or make it, or when
// it is not a lock of this version. Each case runs in a child process, which
// opens the lock afresh.
TEST_F(Library, TheMachineLockIsAFileOnlyTheBoardsUsersCanReach)
{
    char name[] = "/tmp/kestrun-io-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    std::ofstream(dir + "/empty") << "";
    std::ofstream(dir + "/other") << "not a lock, but long enough to be mistaken for one if nobody looked";
    mkdir((dir + "/folder").c_str(), 0700);
    mkfifo((dir + "/fifo").c_str(), 0600);
    chmod((dir + "/empty").c_str(), 0600);
    chmod((dir + "/other").c_str(), 0600);
    symlink((dir + "/empty").c_str(), (dir + "/link").c_str());
    for (const auto &[folder, mode] : {std::pair{"/everyones", 0777}, {"/sticky", 01777}, {"/group", 02770}}) {
        mkdir((dir + folder).c_str(), 0700);
        chmod((dir + folder).c_str(), static_cast<mode_t>(mode));
    }
    const bool root = geteuid() == 0;

    struct Case {
        const char *what;
        std::string path;
        std::function<void()> before; // runs first, in the child
        const char *says;             // in the reason; nullptr: works
        mode_t mode = 0;              // the file's mode once made
    };
    const auto copyOfMade = [dir](const char *to, mode_t mode, uid_t owner) {
        return [dir, to, mode, owner] {
            std::filesystem::copy_file(dir + "/made.lock", dir + to);
            chmod((dir + to).c_str(), mode);
            if (owner != 0)
                (void)chown((dir + to).c_str(), owner, owner);
        };
    };
    const std::vector<Case> cases = {
        {"a missing file is made, for its owner alone", dir + "/made.lock", nullptr, nullptr, 0600},
        {"that file again", dir + "/made.lock", nullptr, nullptr, 0600},
        {"in the board's group folder, for the group too", dir + "/group/lock", nullptr, nullptr, 0660},
        {"in a sticky folder such as /tmp", dir + "/sticky/lock", nullptr, nullptr, 0600},
        {"in a folder every user can change", dir + "/everyones/lock", nullptr, "can be changed by every user"},
        {"a file every user can open", dir + "/open.lock", copyOfMade("/open.lock", 0644, 0), "every user can open it"},
        {"an empty file: an older version's lock", dir + "/empty", nullptr, "older Kestrun_IO"},
        {"a file of something else", dir + "/other", nullptr, "not a Kestrun_IO lock file"},
        {"a symlink", dir + "/link", nullptr, "symbolic link"},
        {"a folder", dir + "/folder", nullptr, "Is a directory"},
        {"a FIFO, which must not block", dir + "/fifo", nullptr, "not a regular file"},
        {"a relative path", "kestrun-io.lock", nullptr, "not an absolute path"},
        {"a file of the system's", "/proc/self/status", nullptr, "cannot be used"},
        // The reason comes after the path, however long the path.
        {"a long path to a folder that does not exist",
         dir + "/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c') + "/lock",
         nullptr, "does not exist"},
    };
    std::vector<Case> all = cases;
    if (root)
        all.push_back({"a file another user made", dir + "/theirs.lock", copyOfMade("/theirs.lock", 0600, 65534),
                       "belongs to another user"});
    for (const auto &c : all) {
        SCOPED_TRACE(c.what);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            umask(0);
            if (c.before)
                c.before();
            Library_Release();
            setenv("KESTRUN_IO_LOCK", c.path.c_str(), 1);
            Control_Block().Reset();
            const bool works = GPIO_SetGPO_2(1) == 1;
            const std::string said = Library_Last_Error_Text();
            const bool saidRight = c.says == nullptr ? Library_Last_Error() == KESTRUN_IO_OK
                                                     : Library_Last_Error() == KESTRUN_IO_LOCK_UNUSABLE &&
                                                           said.find(c.says) != std::string::npos &&
                                                           said.find(c.path) != std::string::npos;
            bool touched = false;
            for (const Call &call : Calls())
                touched = touched || call.entry == Entry::GetPort || call.entry == Entry::SetPort;
            struct stat st {};
            const bool modeRight =
                c.says != nullptr || (stat(c.path.c_str(), &st) == 0 && (st.st_mode & 07777) == c.mode);
            if (!saidRight || !modeRight)
                std::fprintf(stderr, "said: %s\n", said.c_str());
            _exit(works == (c.says == nullptr) && touched == works && saidRight && modeRight ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::filesystem::remove_all(dir);
}

// Whoever may not use the board cannot open its lock, so cannot hold it
// either: the board's users go on.
TEST_F(Library, AnotherUserCannotOpenTheLockAndTheBoardGoesOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as another user";
    Ready();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(10);
        // The driver stays loaded across the release: the build tree may sit
        // in a folder the other user cannot reach (e.g. under /root), and it
        // is the lock that is tried here. Whichever way the lock is out of
        // its reach (the file's rights, or a folder above it), it is refused.
        if (dlopen("libWinIo32.so", RTLD_NOW) == nullptr)
            _exit(2);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        Library_Release();
        const bool refused = GPIO_SetGPO_3(1) == 0 && Library_Last_Error() == KESTRUN_IO_LOCK_UNUSABLE;
        if (!refused)
            std::fprintf(stderr, "said: %s\n", Library_Last_Error_Text());
        _exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GPIO_SetGPO_1(1), 1);
}

void Expect_Forked_Children_Make_Their_Own_Calls()
{
    Control_Block().Reset();
    ASSERT_EQ(Library_Initial(), 1);
    Clear_Calls();
    Control_Block().yieldBetweenCalls = true;
    // The callers pause while a child runs, so that the child waits for no
    // one but a holder stuck in its copy of the library's lock.
    std::atomic<bool> stop{false}, paused{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&stop, &paused] {
            while (!stop) {
                if (paused)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                else
                    GPIO_SetGPO_1(1);
            }
        });
    int hung = 0, failed = 0;
    for (int i = 0; i < 30; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            _exit(GPIO_SetGPO_2(1) == 1 && GPIO_ReadGPI_1() >= 0 ? 0 : 1);
        }
        paused = true;
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        paused = false;
        hung += WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? 1 : 0;
        failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    stop = true;
    for (std::thread &caller : callers)
        caller.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// A program whose threads are calling the library forks: every child makes
// its own calls and ends, whichever thread held the library's lock when it
// was forked.
TEST_F(Library, AChildForkedWhileThreadsUseTheLibraryMakesItsOwnCalls)
{
    for (const bool byKernel : {false, true}) {
        SCOPED_TRACE(byKernel ? "the kernel's lock" : "the mutex");
        Make_Lock_Of_Kind(byKernel);
        Expect_Forked_Children_Make_Their_Own_Calls();
    }
}

#else

// The machine's mutex, made by the library, lets only administrators and the
// system open it: no other user can hold it and stop the board.
TEST_F(Library, TheMachinesMutexIsForAdministratorsAndTheSystemOnly)
{
    const char *name = "Global\\Access_ISABUS.HTP.Method";
    const char *set = std::getenv("KESTRUN_IO_LOCK");
    const std::string before = std::string("KESTRUN_IO_LOCK=") + (set != nullptr ? set : "");
    _putenv("KESTRUN_IO_LOCK=");
    ASSERT_EQ(GPIO_SetGPO_1(1), 1) << Library_Last_Error_Text();
    HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, name);
    ASSERT_NE(mutex, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr) << "no DACL: everybody may open it";
    std::vector<WELL_KNOWN_SID_TYPE> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER *ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void **>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
        for (const auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid})
            if (IsWellKnownSid(sid, type))
                allowed.push_back(type);
    }
    EXPECT_EQ(dacl->AceCount, 2u);
    EXPECT_THAT(allowed, ::testing::UnorderedElementsAre(WinLocalSystemSid, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    CloseHandle(mutex);
    Library_Release();
    _putenv(before.c_str());
}

#endif

// ---- Driver builds that lack an entry, and no driver at all ---------------

using MissingInitialize = Library;
using MissingShutdown = Library;
using MissingPortEntry = Library;
using NoDriver = Library;

TEST_F(MissingInitialize, InitialisationFailsAndReleaseStillUnloads)
{
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_DRIVER_INCOMPLETE);
    EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr("it lacks InitializeWinIo"));
    EXPECT_EQ(GPIO_ReadGPI_1(), -1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(Resident(), 1);
    Library_Release();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Resident(), 0);
}

TEST_F(MissingShutdown, ReleaseSkipsTheShutdownAndStillUnloads)
{
    EXPECT_EQ(Library_Initial(), 1);
    EXPECT_EQ(GPIO_SetGPO_3(1), 1);
    Library_Release();
    EXPECT_THAT(Calls(), ElementsAre(Init(), Get(GPIO), Set(GPIO, 0x04)));
    EXPECT_EQ(Resident(), 0);
}

// A driver that cannot read or write ports is never started, and the missing
// entry is never called.
TEST_F(MissingPortEntry, DriverIsNotStartedAndNoOperationCrashes)
{
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_DRIVER_INCOMPLETE);
    EXPECT_THAT(Library_Last_Error_Text(), ::testing::AnyOf(::testing::EndsWith("it lacks GetPortVal"),
                                                            ::testing::EndsWith("it lacks SetPortVal")));
    Board_State s = Fresh_State();
    EXPECT_EQ(Board_Read_State(&s, BOARD_STATE_WATCHDOG), 0);
    for (auto read : {LED_Control_GetIgnition, GPIO_ReadGPI_1, GPIO_ReadGPI_2, GPIO_ReadGPI_3, GPIO_ReadGPI_4})
        EXPECT_EQ(read(), -1);
    EXPECT_EQ(GPIO_SetGPO_1(1), 0);
    EXPECT_EQ(WDT_Clear_Timer(), 0);
    EXPECT_EQ(Module_Wireless_WAN_Switch(1), 0);
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Resident(), 1);
    Library_Release();
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_EQ(Resident(), 0);
}

TEST_F(NoDriver, EverythingFailsCleanly)
{
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_NO_DRIVER);
    EXPECT_THAT(Library_Last_Error_Text(), ::testing::HasSubstr("was not found"));
    Board_State s = Fresh_State();
    EXPECT_EQ(Board_Read_State(&s, 0), 0);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_NO_DRIVER);
    EXPECT_EQ(Library_Initial(), 0);
    EXPECT_EQ(LED_Control_GetIgnition(), -1);
    EXPECT_EQ(GPIO_SetGPO_2(1), 0);
    EXPECT_EQ(Power_Off_Delay_Time(3), 0);
    EXPECT_EQ(WDT_Clear_Timer(), 0);
    Library_Release();
    Library_Release();
    EXPECT_EQ(Control_Block().loads, 0) << "no driver module may be loaded from anywhere";
}

} // namespace
