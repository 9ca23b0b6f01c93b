#include "panel_data.h"

#include <algorithm>

namespace kestrun::panel {

namespace {

// Every read result other than 1 or 0 is a failed read (the library returns
// -1), and must not be shown as a valid level.
template <typename Text> Text By_Result(int result, Text high, Text low, Text failed)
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

const TimeList WDT_TIME_LABELS = Labels(board::WATCHDOG_TIMES);
const TimeList POWER_ON_TIME_LABELS = Labels(board::POWER_ON_TIMES);
const TimeList POWER_OFF_TIME_LABELS = Labels(board::POWER_OFF_TIMES);

const TimeList *Time_List(int listId)
{
    switch (listId) {
    case IDC_WDT_TIME: return &WDT_TIME_LABELS;
    case IDC_POWER_ON_TIME: return &POWER_ON_TIME_LABELS;
    case IDC_POWER_OFF_TIME: return &POWER_OFF_TIME_LABELS;
    default: return nullptr;
    }
}

std::string Gpi_Read_Out(int input, int result)
{
    return "GPI-" + std::to_string(input) + " : " + By_Result<std::string>(result, "High", "Low", "Error");
}

std::string_view Ignition_Message(int result)
{
    return By_Result(result, texts::IGNITION_ON, texts::IGNITION_OFF, texts::IGNITION_FAILED);
}

namespace {
using enum Argument;
using enum Shows;
} // namespace

const ButtonBinding *Find_Button(int id)
{
    const auto it = std::ranges::find(BUTTONS, id, &ButtonBinding::id);
    return it == BUTTONS.end() ? nullptr : &*it;
}

void Run_Button(const ButtonBinding &binding, PanelView &view)
{
    // The selection goes to the library unchecked: -1 (nothing selected)
    // makes the library read the register and leave it as it was.
    int argument = 0;
    switch (binding.argument) {
    case None: break;
    case Constant: argument = binding.value; break;
    case ListSelection: argument = view.List_Selection(binding.value); break;
    }

    const int result = binding.call(argument);

    switch (binding.shows) {
    case Nothing: break;
    case GpiReadOut: view.Show(ShowIn::ReadOutField, Gpi_Read_Out(binding.input, result)); break;
    case IgnitionBox: view.Show(ShowIn::MessageWindow, Ignition_Message(result)); break;
    }
}

} // namespace kestrun::panel
