// What the daemon's messages look like on the broker: its topics and
// payloads, as one format. The daemon (daemon.cpp) runs everything that is
// the same whatever the format:
//
//   Link      the connection, kept up across outages (link.h)
//   Mirror    the board as last read, and whether reading it fails (mirror.h)
//   Delivery  the queue of changes, kept across outages and restarts (delivery.h)
//   Commands  which item a command names and what value it takes (commands.h)
//
// and calls its format at the moments a format has something to say. The
// daemon's own topics (<prefix>/<board_id>/..., topics.h) are one format;
// another is a class of its own that implements this interface, chosen in
// Make_Format (daemon.cpp) from the configuration.
//
// Every call comes from the daemon's thread, and only while a connection is
// up, except Will(), Max_Incoming() and Poll().
#pragma once

#include "commands.h"
#include "delivery.h"
#include "link.h"
#include "mirror.h"
#include "outbox.h"

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrun::mqtt {

// Carries out a command: the item named by `name` (a command topic's name or
// an item's word) takes the value `value` (a word, as kestrun-io takes it).
// The board is written and the item's state and event follow. Throws a
// core::InvalidInput saying why a command is refused (nothing is written),
// a core::Failure when the board's write failed.
using CarryOut = std::function<Order(std::string_view name, std::string_view value)>;

class Format {
public:
    virtual ~Format() = default;

    // The last will, set before the first connection.
    virtual Message Will() const = 0;
    // From the network thread, before each connection attempt: a will that
    // replaces the last, for a format whose will differs per connection.
    virtual std::optional<Message> Next_Will() { return std::nullopt; }
    // The queue (and its file) is open, before the first connection: what
    // the format keeps across runs can be read from it.
    virtual void Opened(Delivery &delivery) { (void)delivery; }
    // Incoming payloads longer than this are dropped unread (posted
    // oversized, for the format to refuse).
    virtual std::size_t Max_Incoming() const = 0;

    // The broker accepted a connection: subscribe to the command topics and
    // publish everything a new subscriber needs (availability, every
    // item's state known, the board's health, discovery).
    virtual void Connected(Link &link, const Mirror &mirror) = 0;
    // The item's value in `mirror` is new.
    virtual void State(Link &link, const Mirror &mirror, const core::Item &item) = 0;
    // The board's health (mirror.Health()) changed; a format that shows
    // no health ignores it.
    virtual void Health(Link &link, const Mirror &mirror) { (void)link, (void)mirror; }
    // A message on a subscribed topic: carry out what it asks through
    // `carryOut`, and answer it.
    virtual void Received(Link &link, const Incoming &message, const CarryOut &carryOut) = 0;
    // One queued change, in order: the message id, or nothing when the
    // client library did not take it (it is offered again later).
    virtual std::optional<int> Event(Link &link, const Change &change) = 0;
    // Every poll, connected or not (`link` is null while not), for what
    // the format watches on its own.
    virtual void Poll(Link *link) = 0;
    // A clean stop sends no last will: what to publish instead, if anything.
    virtual std::vector<Message> Offline() const = 0;
};

} // namespace kestrun::mqtt
