#include "panel_data.h"

#include <algorithm>

namespace kestrun::panel {

namespace {

// Every read result other than 1 or 0 is a failed read (the library returns
// -1), and must not be shown as a valid level.
template <typename Text> Text byResult(int result, Text high, Text low, Text failed)
{
    return result == 1 ? high : result == 0 ? low : failed;
}

// A list's texts are the board description's labels, index i being code i.
constexpr TimeList Labels(const board::TimeTable &times)
{
    TimeList labels{};
    for (std::size_t code = 0; code < times.size(); ++code)
        labels[code] = times[code].label;
    return labels;
}

} // namespace

const TimeList wdtTimes = Labels(board::WATCHDOG_TIMES);
const TimeList powerOnTimes = Labels(board::POWER_ON_TIMES);
const TimeList powerOffTimes = Labels(board::POWER_OFF_TIMES);

const TimeList *timeList(int listId)
{
    switch (listId) {
    case IDC_WDT_TIME: return &wdtTimes;
    case IDC_POWER_ON_TIME: return &powerOnTimes;
    case IDC_POWER_OFF_TIME: return &powerOffTimes;
    default: return nullptr;
    }
}

std::string gpiReadOut(int input, int result)
{
    return "GPI-" + std::to_string(input) + " : " + byResult<std::string>(result, "High", "Low", "Error");
}

std::string_view ignitionMessage(int result)
{
    return byResult(result, texts::ignitionOn, texts::ignitionOff, texts::ignitionFailed);
}

namespace {
using enum Argument;
using enum Shows;
} // namespace

const ButtonBinding *findButton(int id)
{
    const auto it = std::ranges::find(buttons, id, &ButtonBinding::id);
    return it == buttons.end() ? nullptr : &*it;
}

void runButton(const ButtonBinding &binding, PanelView &view)
{
    // The selection goes to the library unchecked: -1 (nothing selected)
    // makes the library read the register and leave it as it was.
    int argument = 0;
    switch (binding.argument) {
    case None: break;
    case Constant: argument = binding.value; break;
    case ListSelection: argument = view.listSelection(binding.value); break;
    }

    const int result = binding.call(argument);

    switch (binding.shows) {
    case Nothing: break;
    case GpiReadOut: view.show(ShowIn::ReadOutField, gpiReadOut(binding.input, result)); break;
    case IgnitionBox: view.show(ShowIn::MessageWindow, ignitionMessage(result)); break;
    }
}

} // namespace kestrun::panel
