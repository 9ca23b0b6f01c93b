#include "outbox.h"

#include "cli.h"

#include <nlohmann/json.hpp>

namespace kestrun::mqtt {

std::string To_Json(const Change &change)
{
    const std::string time = core::Format_Timestamp(change.time);
    if (change.dropped != 0)
        return nlohmann::json{{"time", time},
                              {"dropped", change.dropped},
                              {"first_seq", change.firstDropped},
                              {"last_seq", change.lastDropped}}
            .dump();
    return nlohmann::json{
        {"seq", change.seq}, {"time", time}, {"name", change.name}, {"value", change.value}, {"source", change.source}}
        .dump();
}

Outbox::Outbox(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

std::uint64_t Outbox::Push(std::string name, std::string value, std::string source, Clock::time_point time)
{
    if (changes_ >= limit_)
        Drop_Oldest();
    Change change;
    change.seq = nextSeq_++;
    change.time = time;
    change.name = std::move(name);
    change.value = std::move(value);
    change.source = std::move(source);
    entries_.emplace(change.seq, Entry{std::move(change)});
    ++changes_;
    return nextSeq_ - 1;
}

void Outbox::Drop_Oldest()
{
    auto oldest = entries_.begin();
    while (oldest != entries_.end() && oldest->second.change.dropped != 0)
        ++oldest;
    if (oldest == entries_.end())
        return;
    const Change gone = oldest->second.change;
    if (oldest->second.sent)
        --inFlight_;
    entries_.erase(oldest);
    --changes_;
    ++droppedTotal_;

    // One notice for a run of drops, until it is sent; it stands where the
    // dropped changes stood, before every change kept.
    Change notice;
    notice.time = Clock::now();
    notice.firstDropped = gone.seq;
    if (openNotice_) {
        const auto open = entries_.find(*openNotice_);
        notice = open->second.change;
        entries_.erase(open);
    }
    notice.dropped += 1;
    notice.lastDropped = gone.seq;
    openNotice_ = Key_Of(notice);
    entries_.emplace(*openNotice_, Entry{std::move(notice)});
}

std::vector<Change> Outbox::Next(std::size_t window) const
{
    std::vector<Change> next;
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
    ++inFlight_;
    mids_[mid] = key;
    if (openNotice_ == key)
        openNotice_.reset();
}

void Outbox::Acked(int mid)
{
    const auto found = mids_.find(mid);
    if (found == mids_.end())
        return;
    const auto entry = entries_.find(found->second);
    mids_.erase(found);
    if (entry == entries_.end())
        return;
    if (entry->second.sent)
        --inFlight_;
    if (entry->second.change.dropped == 0)
        --changes_;
    else if (openNotice_ == entry->first)
        openNotice_.reset();
    entries_.erase(entry);
}

void Outbox::Connection_Lost()
{
    // The message ids stay known: the client library may deliver its own
    // copy of an unacknowledged message on the next connection, and its
    // acknowledgement then settles the change as well.
    for (auto &[key, entry] : entries_)
        entry.sent = false;
    inFlight_ = 0;
}

} // namespace kestrun::mqtt
