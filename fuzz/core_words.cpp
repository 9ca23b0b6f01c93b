// The words every program takes: durations, item values, ITEM=VALUE, the
// power delays' words, line numbers and counts. Input: a byte choosing the
// parser (and, for an item's value, the item), then the text.
#include "cli.h"
#include "harness.h"
#include "items.h"

#include <vector>

using namespace kestrun;
using core::Group;

namespace {

// Text that is refused leaves here as InvalidInput and is caught in LLVMFuzzerTestOneInput, so the
// checks see accepted durations only.
void Duration_Of(std::string_view text)
{
    const core::Duration duration = core::Parse_Duration(text, "fuzz");
    fuzz::Require(duration.count() >= 0 && duration <= core::MAX_DURATION, "a duration is within its bounds");
    // What the tools print is read back as the same duration.
    fuzz::Require(core::Parse_Duration(core::Format_Duration(duration), "fuzz") == duration,
                  "a printed duration reads back");
}

// The word read back need not be the text that came in: only the values are compared, so several
// spellings of one value may pass.
void Value_Of(const core::Item &item, std::string_view text)
{
    const int value = core::Parse_Value(item, text);
    fuzz::Require(core::Parse_Value(item, core::Value_Word(item, value)) == value, "a value's word reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    if (size < 1)
        return 0;
    const std::string_view text = fuzz::As_Text(data + 1, size - 1);
    const std::uint8_t choice = data[0];
    try {
        // The remainder picks the parser and the quotient the item, so one byte sets both: 15
        // gives case 1 with ITEMS[2 % ITEM_COUNT].
        switch (choice % 7) {
        case 0: Duration_Of(text); break;
        case 1: Value_Of(core::ITEMS[(choice / 7) % core::ITEM_COUNT], text); break;
        case 2: {
            const core::Assignment set = core::Parse_Assignment(text, {Group::Output, Group::Setting});
            fuzz::Require(set.item->group == Group::Output || set.item->group == Group::Setting,
                          "an assignment is to an item of the groups asked for");
            break;
        }
        // The result is dropped: here the parser only has to return or throw InvalidInput.
        case 3: core::Parse_Assignment(text, {Group::Input}); break;
        case 4: {
            // Built once, on the first input that gets here. The loop takes each item by
            // reference, so the pointers lead into core::ITEMS itself and not to copies.
            static const std::vector<const core::Item *> delays = [] {
                std::vector<const core::Item *> found;
                for (const core::Item &item : core::ITEMS)
                    if (core::Time_Of(item) != nullptr)
                        found.push_back(&item);
                return found;
            }();
            const core::Item &delay = *delays[(choice / 7) % delays.size()];
            // Dereferenced without a test because only items with a non-null Time_Of entered the
            // list.
            const core::Item &time = *core::Time_Of(delay);
            const core::Assignment set = core::Parse_Delay(delay, time, text);
            // Addresses are compared, so an equal copy of either item would not pass.
            fuzz::Require(set.item == &delay || set.item == &time, "a delay's word sets the delay or its time");
            break;
        }
        case 5: {
            const int line = core::Parse_Line(text, "line");
            fuzz::Require(line >= 1 && line <= 4, "a line is 1 to 4");
            break;
        }
        case 6: fuzz::Require(core::Parse_Count(text, "count") >= 1, "a count is positive"); break;
        }
    } catch (const core::InvalidInput &) {}
    // A refusal ends here like a success; an exception of another type escapes and libFuzzer
    // reports it as a crash.
    return 0;
}
