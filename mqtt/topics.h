// The daemon's own format: every item's state retained on
// <prefix>/<board_id>/<item topic>, commands on <item topic>/set answered on
// result, changes as JSON on events, availability on status (the last
// will), whether the board can be read on health, the ignition power-off
// on power, and Home Assistant's discovery.
#pragma once

#include "config.h"
#include "format.h"
#include "power.h"

#include <string>

namespace kestrun::mqtt {

class Topics : public Format {
public:
    explicit Topics(const Config &config);

    Message Will() const override;
    std::size_t Max_Incoming() const override;
    void Connected(Link &link, const Mirror &mirror) override;
    void State(Link &link, const Mirror &mirror, const core::Item &item) override;
    void Health(Link &link, const Mirror &mirror) override;
    void Received(Link &link, const Incoming &message, const CarryOut &carryOut) override;
    std::optional<int> Event(Link &link, const Change &change) override;
    void Poll(Link *link) override;
    std::vector<Message> Offline() const override;

private:
    std::string Topic(const std::string &name) const { return base_ + "/" + name; }
    void Publish_Power(Link *link, bool connection);

    const Config &config_;
    const std::string base_;
    bool cleared_ = false; // the watchdog's stale state topics are removed
    PowerState power_{Power_State_File()};
};

} // namespace kestrun::mqtt
