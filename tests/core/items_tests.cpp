// The words of the board's items: what every program accepts and prints.
#include "items.h"

#include <gtest/gtest.h>

#include <string>

using namespace kestrun::core;

namespace {

// Checks how item words turn into values and back, and what a refusal tells the user. Accepted
// texts are compared by resulting value, refused ones by catching InvalidValue and searching its
// message with this helper. The tests build up from a single value, through the round trip with
// Value_Word, to ITEM=VALUE assignments limited by group and to the power delay command, which
// chooses between two items.
bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(Parse_Value, TakesEachKindsWordsInAnyCase)
{
    // For the time items the value is a position in that item's list of times, not a duration.
    // "60s", "1 min" and "0.5min 30s" all come to one minute, which is entry 2 of
    // power-on-delay-time after 10s and 30s. A bare number counts as seconds, so "20" is entry 0
    // of power-off-delay-time.
    const struct {
        const char *item, *text;
        int value;
    } cases[] = {
        {"gpo1", "high", 1},
        {"gpo1", "LOW", 0},
        {"gpi2", "On", 1},
        {"gpo3", "off", 0},
        {"gpo4", "1", 1},
        {"gpi4", "0", 0},
        {"ignition", "on", 1},
        {"ignition", "OFF", 0},
        {"wwan", "high", 1},
        {"wlan", "low", 0},
        {"wlan", "1", 1},
        {"wwan", "0", 0},
        {"power-on-delay", "enabled", 1},
        {"power-off-delay", "Disabled", 0},
        {"power-on-delay", "enable", 1},
        {"wdt", "disable", 0},
        {"wdt", "on", 1},
        {"power-off-delay", "off", 0},
        {"wdt", "1", 1},
        {"led", "wireless", 0},
        {"led", "3.5G", 1},
        {"led", "1", 1},
        {"led", "0", 0},
        {"power-on-delay-time", "10s", 0},
        {"power-on-delay-time", "60s", 2},
        {"power-on-delay-time", "1 min", 2},
        {"power-on-delay-time", "0.5min 30s", 2},
        {"power-on-delay-time", "1H", 7},
        {"power-off-delay-time", "18 hour", 7},
        {"power-off-delay-time", "20", 0},
        {"wdt-timeout", "8", 3},
        {"wdt-timeout", "2m8s", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Parse_Value(Item_Named(c.item), c.text), c.value) << c.item << "=" << c.text;
}

TEST(Parse_Value, RefusesOtherKindsWordsSayingWhatItTakes)
{
    // Many of these texts are valid for another item: "20s" belongs to power-off-delay-time and
    // "10s" to power-on-delay-time, and each is refused by the other. A time that parses is
    // therefore not enough; it must be in the item's own list.
    const struct {
        const char *item, *text;
    } cases[] = {
        {"gpo1", "enabled"},
        {"gpo1", "wireless"},
        {"gpi1", "2"},
        {"gpo2", ""},
        {"ignition", "enable"},
        {"wwan", "3.5g"},
        {"led", "on"},
        {"led", "high"},
        {"power-on-delay", "high"},
        {"power-on-delay", "10s"},
        {"power-on-delay-time", "20s"},
        {"power-on-delay-time", "enabled"},
        {"power-off-delay-time", "10s"},
        {"wdt-timeout", "3"},
        {"wdt-timeout", "-1"},
    };
    for (const auto &c : cases) {
        const Item &item = Item_Named(c.item);
        try {
            Parse_Value(item, c.text);
            ADD_FAILURE() << "accepted " << c.item << "=" << c.text;
        } catch (const InvalidValue &error) {
            const std::string message = error.what();
            EXPECT_TRUE(Contains(message, "'" + std::string(c.text) + "'")) << message;
            // The expected words come from the same item, so this follows the vocabulary when it
            // changes instead of repeating it here.
            EXPECT_TRUE(Contains(message, Expected_Words(item))) << message;
        }
    }
}

// A word a program prints is one every program takes back.
TEST(Value_Word, IsTakenBackByParse_Value)
{
    for (const Item &item : ITEMS) {
        // Time items have one value per entry in their list; the other kinds have just 0 and 1.
        // Going through ITEMS means an item added there is covered without touching this test.
        const int count = item.kind == Kind::Time ? static_cast<int>(item.times->size()) : 2;
        for (int value = 0; value < count; ++value)
            EXPECT_EQ(Parse_Value(item, Value_Word(item, value)), value) << item.word << " " << value;
    }
}

TEST(Parse_Assignment, TakesAnItemOfTheGroupsGiven)
{
    const struct {
        const char *text;
        const char *item;
        int value;
    } cases[] = {
        {"GPO2=High", "gpo2", 1},
        {"power-off-delay-time=6h", "power-off-delay-time", 6},
        {"wdt=enabled", "wdt", 1},
    };
    for (const auto &c : cases) {
        const Assignment assignment = Parse_Assignment(c.text, {Group::Output, Group::Setting, Group::Watchdog});
        // Compares addresses, not contents: the assignment must point at the very object
        // Item_Named returns, not at a copy of it.
        EXPECT_EQ(assignment.item, &Item_Named(c.item)) << c.text;
        EXPECT_EQ(assignment.value, c.value) << c.text;
    }
}

TEST(Parse_Assignment, RefusesSayingWhy)
{
    // The groups lists do not own their elements. Their backing arrays live as long as this local
    // table, so rows must not be copied to anything that outlives it. The wdt row uses a text
    // accepted in the test above and fails here only because Group::Watchdog is left out.
    const struct {
        const char *text;
        std::initializer_list<Group> groups;
        std::vector<std::string> says;
    } cases[] = {
        {"gpo1", {Group::Output}, {"'gpo1' is not ITEM=VALUE"}},
        {"gpo1 high", {Group::Output}, {"is not ITEM=VALUE"}},
        {"bogus=1", {Group::Output}, {"unknown item 'bogus'", "gpo1, gpo2, gpo3, gpo4"}},
        {"=high", {Group::Output}, {"unknown item ''"}},
        {"gpi1=high", {Group::Output, Group::Setting}, {"'gpi1' is not taken here", "gpo1", "led"}},
        {"wdt=enabled", {Group::Input, Group::Output, Group::Setting}, {"'wdt'", "gpi1", "power-off-delay-time"}},
        {"gpo1=maybe", {Group::Output}, {"invalid gpo1 value 'maybe'", "high or low"}},
        {"power-on-delay-time=2h", {Group::Setting}, {"'2h'", "10s 30s 1min"}},
    };
    for (const auto &c : cases) {
        try {
            Parse_Assignment(c.text, c.groups);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const InvalidValue &error) {
            // Each fragment must appear somewhere in the message, but their order is not checked.
            for (const std::string &part : c.says)
                EXPECT_TRUE(Contains(error.what(), part)) << c.text << ": " << error.what();
        }
    }
}

// A power delay's command takes its own words or one of its times.
TEST(Parse_Delay, TakesTheDelaysWordsOrATime)
{
    const Item &delay = Item_Named("power-off-delay"), &time = Item_Named("power-off-delay-time");
    // The text decides which item is assigned: a switch word selects the delay itself, a time
    // selects its companion item. "60s" is 1 here because this list starts 20s, 1min, whereas the
    // same text is 2 for power-on-delay-time.
    const struct {
        const char *text;
        const Item *item;
        int value;
    } cases[] = {
        {"enable", &delay, 1}, {"Disabled", &delay, 0}, {"on", &delay, 1},     {"0", &delay, 0},
        {"20s", &time, 0},     {"60s", &time, 1},       {"18 hour", &time, 7},
    };
    for (const auto &c : cases) {
        const Assignment assignment = Parse_Delay(delay, time, c.text);
        EXPECT_EQ(assignment.item, c.item) << c.text;
        EXPECT_EQ(assignment.value, c.value) << c.text;
    }
    // "2min" is a well-formed duration missing from the list, so the refusal has to offer both the
    // switch words and the times.
    try {
        Parse_Delay(delay, time, "2min");
        ADD_FAILURE() << "accepted 2min";
    } catch (const InvalidValue &error) {
        EXPECT_TRUE(Contains(error.what(), "expected enable, disable or one of 20s 1min")) << error.what();
    }
}
