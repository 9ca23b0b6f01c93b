/*
 * Queues changes in key order until the broker acknowledges them, within a limit on their number
 * and on their JSON size. A change enters through Push(), is offered by Next(), marked by Sent()
 * and removed by Acked(). When room runs out, the oldest changes give way to a notice that counts
 * them. Alongside, a journal gathers what has to be written to or removed from the file since it
 * was last taken.
 */
#include "outbox.h"

#include "cli.h"

#include <nlohmann/json.hpp>

#include <sys/random.h>

#include <array>
#include <cstdio>
#include <stdexcept>

namespace kestrun::mqtt {

// A notice, known by its nonzero dropped count, gives the range of lost numbers in place of a name
// and value.
std::string To_Json(const Change &change)
{
    const std::string time = core::Format_Timestamp(change.time);
    if (change.dropped != 0)
        return nlohmann::json{{"time", time},
                              {"run", change.run},
                              {"dropped", change.dropped},
                              {"first_seq", change.firstDropped},
                              {"last_seq", change.lastDropped}}
            .dump();
    return nlohmann::json{{"seq", change.seq},   {"run", change.run},     {"time", time},
                          {"name", change.name}, {"value", change.value}, {"source", change.source}}
        .dump();
}

std::string Make_Run_Id()
{
    // 16 bytes give 32 hex digits; the padding keeps a byte of 10 as "0a", so the length is fixed.
    std::array<unsigned char, 16> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("no random bytes for the run id");
    std::string id;
    for (const unsigned char byte : bytes) {
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", byte);
        id += hex.data();
    }
    return id;
}

// A limit of 0 is taken as 1, so that a pushed change always has a place.
Outbox::Outbox(std::size_t limit, std::size_t maxBytes, std::string run)
    : limit_(limit > 0 ? limit : 1), maxBytes_(maxBytes), run_(std::move(run))
{}

void Outbox::Restore(std::vector<Change> kept, std::uint64_t nextSeq, bool inFile)
{
    for (Change &change : kept) {
        const Key key = Key_Of(change);
        // Numbering goes on past everything kept, dropped numbers included: a change 7 and a
        // notice ending at 9 make the next one 10.
        nextSeq = std::max(nextSeq, change.dropped != 0 ? change.lastDropped + 1 : change.seq + 1);
        Add(std::move(change));
        if (inFile) {
            // Add() has just journaled the entry, but the file holds it already. Remembering the
            // key lets a later removal be journaled.
            journal_.erase(key);
            inFile_.insert(key);
        }
    }
    nextSeq_ = std::max(nextSeq_, nextSeq);
    // An earlier run's queue may be fuller than this one allows.
    while (changes_ > limit_ || (bytes_ > maxBytes_ && changes_ > 0))
        if (!Drop_Oldest())
            break;
}

void Outbox::Add(Change change)
{
    const Key key = Key_Of(change);
    Entry entry{std::move(change)};
    // Notices count towards neither limit, so replacing a change with one always frees room.
    if (entry.change.dropped == 0) {
        entry.bytes = To_Json(entry.change).size();
        bytes_ += entry.bytes;
        ++changes_;
    }
    journal_[key] = entry.change;
    entries_.insert_or_assign(key, std::move(entry));
}

void Outbox::Remove(std::map<Key, Entry>::iterator entry)
{
    // An entry can go while still in flight, when it is dropped. Its message id goes too, and the
    // last one in flight lifts the hold set by Connection_Lost().
    if (entry->second.sent) {
        mids_.erase(entry->second.mid);
        if (--inFlight_ == 0)
            held_ = false;
    }
    if (entry->second.change.dropped == 0) {
        bytes_ -= entry->second.bytes;
        --changes_;
    } else if (openNotice_ == entry->first) {
        openNotice_.reset();
    }
    // Never written: nothing to take back from the file either.
    if (inFile_.contains(entry->first))
        journal_[entry->first] = std::nullopt;
    else
        journal_.erase(entry->first);
    entries_.erase(entry);
}

std::uint64_t Outbox::Push(std::string name, std::string value, std::string source, Clock::time_point time)
{
    Change change;
    change.seq = nextSeq_++;
    change.time = time;
    change.name = std::move(name);
    change.value = std::move(value);
    change.source = std::move(source);
    change.run = run_;
    // Measured before queueing, to make room first. With 950 of 1000 bytes used, a change of 100
    // drops old ones; one larger than the whole limit is still queued, alone.
    const std::size_t bytes = To_Json(change).size();
    while (changes_ >= limit_ || (changes_ > 0 && bytes_ + bytes > maxBytes_))
        if (!Drop_Oldest())
            break;
    Add(std::move(change));
    return nextSeq_ - 1;
}

// Returns false when only notices are left, which ends the callers' loops.
bool Outbox::Drop_Oldest()
{
    auto oldest = entries_.begin();
    while (oldest != entries_.end() && oldest->second.change.dropped != 0)
        ++oldest;
    if (oldest == entries_.end())
        return false;
    // A copy, since Remove() erases the entry and its number is needed for the notice.
    const Change gone = oldest->second.change;
    Remove(oldest);
    ++droppedTotal_;

    // One notice for a run of drops, until it is sent; it stands where the
    // dropped changes stood, before every change kept.
    Change notice;
    notice.time = Clock::now();
    notice.run = run_;
    notice.firstDropped = gone.seq;
    // Extends the open notice by taking it out and adding it again: after dropping 1 and then 2,
    // it reads dropped 2, first 1, last 2.
    if (openNotice_) {
        const auto open = entries_.find(*openNotice_);
        notice = open->second.change;
        Remove(open);
    }
    notice.dropped += 1;
    notice.lastDropped = gone.seq;
    openNotice_ = Key_Of(notice);
    Add(std::move(notice));
    return true;
}

std::vector<Change> Outbox::Next(std::size_t window) const
{
    std::vector<Change> next;
    if (held_)
        return next;
    // With a window of 10 and 4 in flight, 6 are offered. The comparison keeps the unsigned
    // subtraction from wrapping when the window is the smaller. Nothing is marked here, so an
    // entry is offered again until Sent() is called for it.
    std::size_t room = window > inFlight_ ? window - inFlight_ : 0;
    for (auto entry = entries_.begin(); entry != entries_.end() && room > 0; ++entry)
        if (!entry->second.sent) {
            next.push_back(entry->second.change);
            --room;
        }
    return next;
}

void Outbox::Sent(const Change &change, int mid)
{
    const Key key = Key_Of(change);
    const auto entry = entries_.find(key);
    if (entry == entries_.end() || entry->second.sent)
        return;
    entry->second.sent = true;
    entry->second.mid = mid;
    mids_[mid] = key;
    ++inFlight_;
    // A notice handed over must not change any more, so the next drop starts a new one.
    if (openNotice_ == key)
        openNotice_.reset();
}

void Outbox::Acked(int mid)
{
    // Only the entry handed over as `mid`: a notice may stand where a change
    // that was handed over before it was dropped.
    const auto found = mids_.find(mid);
    // Link reports acknowledgements for all its publications, so ids that belong to no queued
    // entry are expected.
    if (found == mids_.end())
        return;
    const auto entry = entries_.find(found->second);
    if (entry != entries_.end() && entry->second.sent && entry->second.mid == mid)
        Remove(entry);
    else
        mids_.erase(found);
}

// Holds back new entries until those in flight are acknowledged or dropped, so that none is handed
// over ahead of them after a reconnection.
void Outbox::Connection_Lost() { held_ = inFlight_ > 0; }

Outbox::Journal Outbox::Take_Journal()
{
    // Counts the journal as written from here on: keys with a change are now in the file, keys
    // without one are gone from it.
    for (const auto &[key, entry] : journal_)
        if (entry)
            inFile_.insert(key);
        else
            inFile_.erase(key);
    return std::exchange(journal_, {});
}

// Prepares for writing the file afresh: the next journal holds every queued entry and no removals.
void Outbox::Journal_All()
{
    journal_.clear();
    inFile_.clear();
    for (const auto &[key, entry] : entries_)
        journal_.emplace(key, entry.change);
}

} // namespace kestrun::mqtt
