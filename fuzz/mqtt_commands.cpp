// Commands on kestrun-mqtt's <base>/<topic>/set topics. Input: a byte of
// flags (bit 0 allows the watchdog, bit 1 the power delays), the topic, a
// newline, then the payload.
#include "commands.h"
#include "harness.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) // NOLINT: libFuzzer's name
{
    if (size < 1)
        return 0;
    const bool watchdog = (data[0] & 1) != 0, delays = (data[0] & 2) != 0;
    std::string_view text = fuzz::As_Text(data + 1, size - 1);
    const auto newline = text.find('\n');
    const std::string topic(text.substr(0, newline));
    const std::string_view payload = newline == std::string_view::npos ? "" : text.substr(newline + 1);

    static const mqtt::Commands both(true, true), none(false, false), onlyWatchdog(true, false),
        onlyDelays(false, true);
    const mqtt::Commands &commands = watchdog ? (delays ? both : onlyWatchdog) : (delays ? onlyDelays : none);
    mqtt::Order order;
    try {
        order = commands.Parse(topic, payload);
    } catch (const core::InvalidInput &) {
        return 0;
    }
    fuzz::Require(order.item != nullptr && order.item->Settable(), "an order sets a settable item");
    fuzz::Require(watchdog || order.item->permission != "allow_watchdog", "the watchdog only when allowed");
    fuzz::Require(delays || order.item->permission != "allow_power_delays", "the power delays only when allowed");
    fuzz::Require(mqtt::Is_Plain_Word(payload), "only a plain word is taken");
    if (order.item->kind == core::Kind::Time)
        fuzz::Require(order.value >= 0 && static_cast<std::size_t>(order.value) < order.item->times->size(),
                      "a time is one of the item's table");
    else
        fuzz::Require(order.value == 0 || order.value == 1, "a two-state item is set to 0 or 1");
    // The word the daemon publishes for the value is taken back as the same value.
    fuzz::Require(core::Parse_Value(*order.item, core::Value_Word(*order.item, order.value)) == order.value,
                  "the published word reads back as the value");
    return 0;
}
