// The durations every tool reads, as systemd.time(7) writes them.
#include "cli.h"

#include <gtest/gtest.h>

#include <string>

using kestrun::core::Duration;
using kestrun::core::InvalidValue;
using kestrun::core::Parse_Duration;

// Two tables drive Parse_Duration: one pairs accepted texts with exact millisecond counts, the
// other pairs refused texts with a fragment of the expected error. Together they pin the upper
// limit from both sides: "8760h" passes as 31,536,000,000 ms, while "8760h 1ms" is too long.
TEST(Parse_Duration, ReadsSystemdTimeSpans)
{
    // Terms add up: "1w 1d" is 604,800,000 + 86,400,000 = 691,200,000. Case matters for a lone m,
    // where "1m" is a minute and "1M" a month of 30.4375 days, yet "5MS" still reads as
    // milliseconds.
    const struct {
        const char *text;
        long long milliseconds;
    } cases[] = {
        {"500ms", 500},
        {"30s", 30'000},
        {"30", 30'000},
        {"1.5", 1'500},
        {"1.5s", 1'500},
        {"1m", 60'000},
        {"1min 30s", 90'000},
        {"1min30s", 90'000},
        {"2h30min", 9'000'000},
        {"1 hour", 3'600'000},
        {"10 sec", 10'000},
        {"5MS", 5},
        {"0.001s", 1},
        {"1000us", 1},
        {"1M", 2'629'800'000},
        {"1w 1d", 691'200'000},
        {" 2s ", 2'000},
        {"0", 0},
        {"8760h", 31'536'000'000},
        {"0.5d 12h", 86'400'000},
        {"1.0010000000s", 1'001},
        {"0.000us", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Parse_Duration(c.text, "time"), Duration(c.milliseconds)) << c.text;
}

TEST(Parse_Duration, RefusesNonsenseAndOverflow)
{
    // Precision is judged term by term: "1.5ms 0.5ms" would sum to a whole 2 ms and is still
    // refused. The last row adds the largest unsigned 64-bit number to itself, so a sum that
    // wrapped around must not pass as a short time.
    const struct {
        const char *text;
        const char *says;
    } cases[] = {
        {"", "expected a number with a unit"},
        {"s", "expected a number with a unit"},
        {"-1s", "expected a number with a unit"},
        {".s", "expected a number with a unit"},
        {"5x", "unknown unit 'x'"},
        {"5 fortnights", "unknown unit 'fortnights'"},
        {"1.5.s", "expected a number with a unit"},
        {"1min 30", "must stand alone"},
        {"0.5ms", "finer than a millisecond"},
        // Below a microsecond is below a millisecond too: never dropped to 0.
        {".577us", "finer than a millisecond"},
        {"0.0000001s", "finer than a millisecond"},
        {"1.0005s", "finer than a millisecond"},
        {"1.5ms 0.5ms", "finer than a millisecond"},
        {"1y", "too long"},
        {"8760h 1ms", "too long"},
        {"99999999999999999999s", "too long"},
        {"18446744073709551615us 18446744073709551615us", "too long"},
    };
    for (const auto &c : cases) {
        try {
            Parse_Duration(c.text, "time");
            // Reached only when nothing was thrown; the failure is recorded without leaving the
            // loop, so later rows still run.
            ADD_FAILURE() << "accepted '" << c.text << "'";
        } catch (const InvalidValue &error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.text << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("invalid time '" + std::string(c.text) + "'"), std::string::npos);
        }
    }
}
