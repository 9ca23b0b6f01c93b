// What the public header promises beyond the functions: its named time codes
// stand for the times the board gives those codes, and its version is the
// loaded library's. Run with no driver in reach: none of this touches the
// board.
#include "Kestrun_IO.h"

#include <kestrun/board.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

struct NamedCode {
    const char *name;
    int code;
    seconds time; // what the board makes of the code, written out here
};

const kestrun::board::TimeTable &Table_Of(const std::string &name)
{
    if (name.starts_with("KESTRUN_IO_WDT_"))
        return kestrun::board::WATCHDOG_TIMES;
    if (name.starts_with("KESTRUN_IO_POWER_ON_"))
        return kestrun::board::POWER_ON_TIMES;
    return kestrun::board::POWER_OFF_TIMES;
}

#define NAMED(code, time)                                                                                              \
    NamedCode { #code, code, time }

TEST(Header, NamedTimeCodesStandForTheBoardsTimes)
{
    const NamedCode codes[] = {
        NAMED(KESTRUN_IO_WDT_1S, seconds(1)),           NAMED(KESTRUN_IO_WDT_2S, seconds(2)),
        NAMED(KESTRUN_IO_WDT_4S, seconds(4)),           NAMED(KESTRUN_IO_WDT_8S, seconds(8)),
        NAMED(KESTRUN_IO_WDT_16S, seconds(16)),         NAMED(KESTRUN_IO_WDT_32S, seconds(32)),
        NAMED(KESTRUN_IO_WDT_64S, seconds(64)),         NAMED(KESTRUN_IO_WDT_128S, seconds(128)),
        NAMED(KESTRUN_IO_POWER_ON_10S, seconds(10)),    NAMED(KESTRUN_IO_POWER_ON_30S, seconds(30)),
        NAMED(KESTRUN_IO_POWER_ON_1MIN, minutes(1)),    NAMED(KESTRUN_IO_POWER_ON_5MIN, minutes(5)),
        NAMED(KESTRUN_IO_POWER_ON_10MIN, minutes(10)),  NAMED(KESTRUN_IO_POWER_ON_15MIN, minutes(15)),
        NAMED(KESTRUN_IO_POWER_ON_30MIN, minutes(30)),  NAMED(KESTRUN_IO_POWER_ON_1H, hours(1)),
        NAMED(KESTRUN_IO_POWER_OFF_20S, seconds(20)),   NAMED(KESTRUN_IO_POWER_OFF_1MIN, minutes(1)),
        NAMED(KESTRUN_IO_POWER_OFF_5MIN, minutes(5)),   NAMED(KESTRUN_IO_POWER_OFF_10MIN, minutes(10)),
        NAMED(KESTRUN_IO_POWER_OFF_30MIN, minutes(30)), NAMED(KESTRUN_IO_POWER_OFF_1H, hours(1)),
        NAMED(KESTRUN_IO_POWER_OFF_6H, hours(6)),       NAMED(KESTRUN_IO_POWER_OFF_18H, hours(18)),
    };
    for (const NamedCode &named : codes) {
        SCOPED_TRACE(named.name);
        ASSERT_GE(named.code, 0);
        ASSERT_LE(named.code, 7);
        EXPECT_EQ(named.time, Table_Of(named.name)[static_cast<std::size_t>(named.code)].time);
    }
}

TEST(Header, VersionIsTheLoadedLibrarysAndLeavesTheLastErrorAlone)
{
    const std::string header = std::to_string(KESTRUN_IO_VERSION_MAJOR) + "." +
                               std::to_string(KESTRUN_IO_VERSION_MINOR) + "." +
                               std::to_string(KESTRUN_IO_VERSION_PATCH);
    EXPECT_EQ(header, KESTRUN_IO_VERSION_STRING);
    EXPECT_EQ(KESTRUN_IO_VERSION,
              KESTRUN_IO_VERSION_MAJOR * 10000 + KESTRUN_IO_VERSION_MINOR * 100 + KESTRUN_IO_VERSION_PATCH);
    EXPECT_GE(KESTRUN_IO_VERSION, 10100); // the version that brought the macros

    // No driver in reach: the call fails, and asking for the version after
    // it keeps the reason.
    ASSERT_EQ(GPIO_SetGPO_1(1), 0);
    const int reason = Library_Last_Error();
    ASSERT_NE(reason, KESTRUN_IO_OK);
    EXPECT_STREQ(Library_Version(), KESTRUN_IO_VERSION_STRING);
    EXPECT_EQ(Library_Last_Error(), reason);
}

TEST(Header, AccessPathWithoutADriverIsNullWithTheReason)
{
    EXPECT_EQ(Library_Access_Path(), nullptr);
    EXPECT_EQ(Library_Last_Error(), KESTRUN_IO_NO_DRIVER);
}

} // namespace
