// The changes on their way to the broker: kept in order, each with the time
// it was seen, until the broker has acknowledged it, across any number of
// lost connections. Bounded: when full, the oldest change goes, and a notice
// saying which ones went takes its place in the order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::mqtt {

using Clock = std::chrono::system_clock;

struct Change {
    std::uint64_t seq = 0; // 1, 2, 3 ... per start of the daemon; 0 in a notice
    Clock::time_point time;
    std::string name;   // the item's word: gpi1, gpo3, led, power-off-delay-time ...
    std::string value;  // its state word: high, off, 3.5g, 5min ...
    std::string source; // who made it: "command", "unknown" (another program), "outside" (an input)
    // A notice of changes dropped when the outbox was full: how many, the
    // first and last seq among them, and `time` when the first went.
    std::uint64_t dropped = 0, firstDropped = 0, lastDropped = 0;
};

// The JSON text a change or notice is published as.
std::string To_Json(const Change &change);

class Outbox {
public:
    explicit Outbox(std::size_t limit);

    // Adds a change after all others; returns its seq.
    std::uint64_t Push(std::string name, std::string value, std::string source, Clock::time_point time);

    // The oldest entries not handed to the broker yet, so many that at most
    // `window` are unacknowledged; each must be passed to Sent() next.
    std::vector<Change> Next(std::size_t window) const;
    // Handed to the client library as message `mid`.
    void Sent(const Change &change, int mid);
    // The broker acknowledged message `mid`; unknown ids are ignored (a
    // message may be acknowledged twice after a reconnection).
    void Acked(int mid);
    // The connection went: everything unacknowledged is sent again, in order.
    void Connection_Lost();

    std::size_t Size() const { return entries_.size(); }
    std::size_t In_Flight() const { return inFlight_; }
    std::uint64_t Dropped_Total() const { return droppedTotal_; }

private:
    struct Entry {
        Change change;
        bool sent = false;
    };
    using Key = std::uint64_t; // the order of entries: a change's seq; a notice takes its last dropped seq

    static Key Key_Of(const Change &change) { return change.dropped != 0 ? change.lastDropped : change.seq; }
    void Drop_Oldest();

    std::size_t limit_;
    std::uint64_t nextSeq_ = 1;
    std::map<Key, Entry> entries_;
    std::map<int, Key> mids_;
    std::size_t inFlight_ = 0;
    std::size_t changes_ = 0;       // entries that are changes, not notices
    std::optional<Key> openNotice_; // a notice not yet sent, which further drops add to
    std::uint64_t droppedTotal_ = 0;
};

} // namespace kestrun::mqtt
