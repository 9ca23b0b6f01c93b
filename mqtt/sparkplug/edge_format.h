// Sparkplug B as one of the daemon's formats (format.h): the board as an
// edge node (edge.h, node.h), alone or beside the daemon's own topics.
//
// Changes go out of the daemon's queue as data only once the node is born;
// until then (no connection, or the primary host offline) they wait in it,
// and follow the next birth as historical data.
#pragma once

#include "edge.h"
#include "format.h"
#include "topics.h"

namespace kestrun::mqtt::sparkplug {

class EdgeFormat : public mqtt::Format {
public:
    explicit EdgeFormat(const Config &config);

    mqtt::Message Will() const override;
    std::optional<mqtt::Message> Next_Will() override;
    void Opened(Delivery &delivery) override;
    std::size_t Max_Incoming() const override { return MAX_COMMAND_PAYLOAD; }
    void Connected(Link &link, const Mirror &mirror) override;
    // A change goes out from the queue, in order, as data: nothing here.
    void State(Link &, const Mirror &, const core::Item &) override {}
    void Received(Link &link, const Incoming &message, const CarryOut &carryOut) override;
    std::optional<int> Event(Link &link, const Change &change) override;
    void Poll(Link *) override {}
    std::vector<mqtt::Message> Offline() const override;

    bool Is_Ours(std::string_view topic) const { return edge_.Is_Ours(topic); }
    // Born: data may go out.
    bool Ready() const { return edge_.Born(); }

private:
    void Birth(Link &link);
    void Command(const Incoming &message, const CarryOut &carryOut);

    const Config &config_;
    Edge edge_;
    Delivery *delivery_ = nullptr;   // for the bdSeq kept in the queue file
    const Mirror *mirror_ = nullptr; // the daemon's, for the values of a birth
};

// The daemon's own topics and the edge node on one connection. Its will is
// the NDEATH (a connection has one will); a clean stop says both. A change
// goes to both at once, so that neither gets ahead: while the node waits
// for its host, the events wait too.
class BothFormats : public mqtt::Format {
public:
    explicit BothFormats(const Config &config) : topics_(config), edge_(config) {}

    mqtt::Message Will() const override { return edge_.Will(); }
    std::optional<mqtt::Message> Next_Will() override { return edge_.Next_Will(); }
    void Opened(Delivery &delivery) override { edge_.Opened(delivery); }
    std::size_t Max_Incoming() const override { return std::max(topics_.Max_Incoming(), edge_.Max_Incoming()); }
    void Connected(Link &link, const Mirror &mirror) override;
    void State(Link &link, const Mirror &mirror, const core::Item &item) override { topics_.State(link, mirror, item); }
    void Health(Link &link, const Mirror &mirror) override { topics_.Health(link, mirror); }
    void Received(Link &link, const Incoming &message, const CarryOut &carryOut) override;
    std::optional<int> Event(Link &link, const Change &change) override;
    void Poll(Link *link) override { topics_.Poll(link); }
    std::vector<mqtt::Message> Offline() const override;

private:
    Topics topics_;
    EdgeFormat edge_;
};

} // namespace kestrun::mqtt::sparkplug
