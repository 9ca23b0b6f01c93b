/*
 * Connects the session in Edge to the daemon's link, queue and mirror. Opened() restores the
 * bdSeq, Connected() stores the next one, subscribes and gives birth if nothing holds it back, and
 * Event() lets queued changes out once the node is born. Received() takes host states and
 * commands; either can make a birth due, which it then sends itself. BothFormats puts the daemon's
 * own topics beside this and holds their events back until the node is ready.
 */
#include "edge_format.h"

#include "log.h"

#include <Kestrun_IO.h>

namespace kestrun::mqtt::sparkplug {

namespace {

// "NCMD/truck-07", "DCMD/truck-07/io": a command topic as the log shows it.
std::string Shown(const std::string &topic)
{
    // The search starts behind the slash that ends the namespace, so it finds the one after the
    // group: <namespace>/<group>/NCMD/truck-07 is shown as NCMD/truck-07.
    const std::size_t group = topic.find('/', NAMESPACE.size() + 1);
    return group == std::string::npos ? topic : topic.substr(group + 1);
}

} // namespace

// Only a reference to the configuration is kept in config_, so it must outlive this object.
EdgeFormat::EdgeFormat(const Config &config) : config_(config), edge_(config, Library_Version()) {}

// Replaced by Next_Will() before every attempt; the first connection's
// will until then.
mqtt::Message EdgeFormat::Will() const { return {edge_.Edge_Node().Topic("NDEATH"), edge_.Death().payload, false}; }

std::optional<mqtt::Message> EdgeFormat::Next_Will()
{
    const sparkplug::Message death = edge_.Next_Will();
    return mqtt::Message{death.topic, death.payload, false};
}

void EdgeFormat::Opened(Delivery &delivery)
{
    delivery_ = &delivery;
    // Has to happen before the first Next_Will(), or that will would count from 0 instead of from
    // where the last run stopped.
    edge_.Continue_From(delivery.Read_Value(BD_SEQ_VALUE));
}

void EdgeFormat::Connected(Link &link, const Mirror &mirror)
{
    // Set before any birth, because Birth() reads the item values through this pointer without a
    // check.
    mirror_ = &mirror;
    const std::int64_t next = edge_.Connected();
    // Handed over on each connection, not at the stop, so that it does not depend on a clean end.
    if (delivery_ != nullptr)
        delivery_->Write_Value(BD_SEQ_VALUE, next);
    // Subscribing comes before the birth, so that a host answering the birth with a command is
    // heard. A failure is logged and does not hold up the birth.
    if (const std::string failed = link.Subscribe(edge_.Subscriptions()); !failed.empty())
        Log("Sparkplug: could not subscribe to the command and STATE topics: " + failed);
    if (edge_.Wants_Birth())
        Birth(link);
}

void EdgeFormat::Birth(Link &link)
{
    Values values;
    for (const core::Item &item : core::ITEMS)
        values[static_cast<std::size_t>(&item - core::ITEMS.data())] = mirror_->Value(item);
    for (const sparkplug::Message &message : edge_.Birth(values))
        link.Publish(message.topic, message.payload, false);
    const std::size_t waiting = delivery_ != nullptr ? delivery_->Size() : 0;
    Log("Sparkplug: born as " + edge_.Edge_Node().Topic("NBIRTH") + " (bdSeq " +
        std::to_string(edge_.Edge_Node().Bd_Seq()) + ")" +
        (waiting > 0 ? ", " + std::to_string(waiting) + " changes follow as historical data" : ""));
}

void EdgeFormat::Received(Link &link, const Incoming &message, const CarryOut &carryOut)
{
    if (message.topic == edge_.Edge_Node().State_Topic()) {
        // A stale or malformed state gives nothing: it is not logged and leaves the host as it
        // was.
        if (const std::optional<bool> online = edge_.Host_State(message.payload))
            Log("Sparkplug: the primary host " + config_.sparkplugPrimaryHost + " is " +
                (*online ? "online" : "offline; changes wait for it"));
    } else if (edge_.Is_Ours(message.topic)) {
        Command(message, carryOut);
    }
    // A host that came back, or a rebirth asked for.
    if (edge_.Wants_Birth())
        Birth(link);
}

// Set as the daemon's own commands are, with the same permissions; the
// change they make goes out as data. Sparkplug has no answer to a command:
// what is refused is logged with why, and changes nothing.
void EdgeFormat::Command(const Incoming &message, const CarryOut &carryOut)
{
    const std::string shown = "Sparkplug " + Shown(message.topic);
    // A broker delivers a retained message again on a new subscription, so an old command would be
    // carried out once more after a reconnection.
    if (message.retained || message.oversized) {
        Log(shown + ": " + (message.retained ? "a retained command" : "an oversized command") + ": refused");
        return;
    }
    const std::optional<Node::Command> command = edge_.Command(message.topic, message.payload);
    if (!command) {
        Log(shown + ": not a Sparkplug payload: refused");
        return;
    }
    for (const std::string &refused : command->refused)
        Log(shown + " " + refused + ": refused");
    // Each request has its own try, so one that is rejected or fails does not stop those after it.
    for (const Node::Request &request : command->requests) {
        const std::string what = shown + " " + std::string(request.item->topic) + " " + request.word;
        try {
            carryOut(request.item->topic, request.word);
            Log(what + ": accepted");
        } catch (const core::InvalidInput &why) {
            Log(what + ": rejected: " + why.what());
        } catch (const core::Failure &why) {
            Log(what + ": failed: " + why.what());
        }
    }
    if (command->rebirth) {
        Log(shown + ": rebirth");
        // This only clears the born flag; Received() sends the birth after this method returns,
        // behind all requests of the same message.
        edge_.Rebirth();
    }
}

std::optional<int> EdgeFormat::Event(Link &link, const Change &change)
{
    // Held in the queue until the node is born.
    if (!edge_.Born())
        return std::nullopt;
    // Data() takes the next sequence number, so it is called only for a change that is published
    // right away.
    const sparkplug::Message data = edge_.Data(change);
    return link.Publish(data.topic, data.payload, false);
}

std::vector<mqtt::Message> EdgeFormat::Offline() const
{
    return {{edge_.Edge_Node().Topic("NDEATH"), edge_.Death().payload, false}};
}

void BothFormats::Connected(Link &link, const Mirror &mirror)
{
    topics_.Connected(link, mirror);
    edge_.Connected(link, mirror);
}

void BothFormats::Received(Link &link, const Incoming &message, const CarryOut &carryOut)
{
    if (edge_.Is_Ours(message.topic))
        edge_.Received(link, message, carryOut);
    else
        topics_.Received(link, message, carryOut);
}

std::optional<int> BothFormats::Event(Link &link, const Change &change)
{
    // The order matters: were the topics asked first, an event would go out while the node still
    // waits, and again when the queue offers the change anew.
    if (!edge_.Ready() || !topics_.Event(link, change))
        return std::nullopt;
    // The queue follows one message id per change, here that of the Sparkplug data, published
    // second.
    return edge_.Event(link, change);
}

std::vector<mqtt::Message> BothFormats::Offline() const
{
    std::vector<mqtt::Message> messages = edge_.Offline();
    for (mqtt::Message &message : topics_.Offline())
        messages.push_back(std::move(message));
    return messages;
}

} // namespace kestrun::mqtt::sparkplug
