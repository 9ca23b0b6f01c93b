// The changes on their way to the broker: kept in order, each with the time
// it was seen, until the broker has acknowledged it, across any number of
// lost connections. Bounded by a count and by bytes: when full, the oldest
// change goes, and a notice saying which ones went takes its place in the
// order.
//
// The outbox is always the whole queue. Where a queue file keeps it across
// restarts, the outbox also notes what the file has not seen yet (entries
// added, replaced or gone since the last write), for the daemon to write in
// one transaction now and then (store.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrun::mqtt {

using Clock = std::chrono::system_clock;

struct Change {
    std::uint64_t seq = 0; // 1, 2, 3 ..., continued by the next run where a queue file keeps it; 0 in a notice
    Clock::time_point time;
    std::string name;   // the item's word: gpi1, gpo3, led, power-off-delay-time ...
    std::string value;  // its state word: high, off, 3.5g, 5min ...
    std::string source; // who made it: "command", "unknown" (another program), "outside" (an input)
    std::string run;    // the run of the daemon that saw it (Make_Run_Id)
    // A notice of changes dropped when the outbox was full: how many, the
    // first and last seq among them, and `time` when the first went.
    std::uint64_t dropped = 0, firstDropped = 0, lastDropped = 0;
};

// The JSON text a change or notice is published as.
std::string To_Json(const Change &change);

// A new id for this run of the daemon: 32 random hex digits.
std::string Make_Run_Id();

class Outbox {
public:
    // The order of entries: a change's seq; a notice takes its last dropped seq.
    using Key = std::uint64_t;
    // What the queue file lacks: per key, the entry as it is now, or nothing
    // where the entry is gone.
    using Journal = std::map<Key, std::optional<Change>>;

    Outbox(std::size_t limit, std::size_t maxBytes, std::string run);

    // Takes what a queue file kept from earlier runs (in order, all older
    // than anything pushed here) and continues their seq; `inFile`: the file
    // they come from still holds them (else they go in the journal).
    void Restore(std::vector<Change> kept, std::uint64_t nextSeq, bool inFile = true);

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
    // The connection went. The client library keeps every message it was
    // handed and sends it again, in order, on the next connection; sending
    // our own copies would put them after newer ones. So nothing new goes
    // out until every change handed over before is acknowledged.
    void Connection_Lost();

    // Everything the queue file lacks, since the last call; the file is
    // taken to hold it from now on.
    Journal Take_Journal();
    // The queue file holds nothing known any more (a write of it failed):
    // the journal becomes the whole queue, to be written in its place.
    void Journal_All();
    bool Journal_Empty() const { return journal_.empty(); }

    std::size_t Size() const { return entries_.size(); }
    std::size_t Bytes() const { return bytes_; }
    std::size_t In_Flight() const { return inFlight_; }
    std::uint64_t Next_Seq() const { return nextSeq_; }
    std::uint64_t Dropped_Total() const { return droppedTotal_; }

private:
    struct Entry {
        Change change;
        std::size_t bytes = 0; // of its event
        bool sent = false;
        int mid = 0; // the message id it was handed over as
    };

    static Key Key_Of(const Change &change) { return change.dropped != 0 ? change.lastDropped : change.seq; }
    void Add(Change change);
    void Remove(std::map<Key, Entry>::iterator entry);
    bool Drop_Oldest(); // false when there is no change to drop

    std::size_t limit_;
    std::size_t maxBytes_;
    std::string run_;
    std::uint64_t nextSeq_ = 1;
    std::map<Key, Entry> entries_;
    std::map<int, Key> mids_; // of the entries handed over
    Journal journal_;
    std::set<Key> inFile_;  // keys the queue file holds, as far as it was given them
    bool held_ = false;     // changes handed over before the connection went are not all acknowledged
    std::size_t bytes_ = 0; // of the changes' events
    std::size_t inFlight_ = 0;
    std::size_t changes_ = 0;       // entries that are changes, not notices
    std::optional<Key> openNotice_; // a notice not yet sent, which further drops add to
    std::uint64_t droppedTotal_ = 0;
};

} // namespace kestrun::mqtt
