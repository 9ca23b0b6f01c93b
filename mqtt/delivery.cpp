#include "delivery.h"

#include "log.h"

#include <algorithm>

namespace kestrun::mqtt {

using std::chrono::steady_clock;

namespace {

// Changes handed to the client library at a time; the rest wait in order.
constexpr std::size_t WINDOW = 64;

} // namespace

Delivery::Delivery(const Config &config, std::string run)
    : config_(config), run_(std::move(run)), outbox_(config.queueLimit, config.queueMaxBytes, run_)
{}

void Delivery::Push(std::string name, std::string value, std::string source, Clock::time_point time)
{
    outbox_.Push(std::move(name), std::move(value), std::move(source), time);
}

void Delivery::Flush(const Publisher &publish)
{
    for (const Change &change : outbox_.Next(WINDOW)) {
        const std::optional<int> mid = publish(change);
        if (!mid)
            return;
        if (change.dropped != 0)
            Log("the queue was full: " + std::to_string(change.dropped) + " oldest changes were dropped");
        outbox_.Sent(change, *mid);
    }
}

std::optional<std::int64_t> Delivery::Read_Value(const std::string &name)
{
    try {
        if (store_)
            return store_->Read_Value(name);
    } catch (const StoreError &why) {
        Log("queue file " + config_.queueFile + ": " + why.what() + "; " + name + " not read");
    }
    return std::nullopt;
}

void Delivery::Write_Value(const std::string &name, std::int64_t value)
{
    try {
        if (store_)
            store_->Write_Value(name, value);
    } catch (const StoreError &why) {
        Log("queue file " + config_.queueFile + ": " + why.what() + "; " + name + " not kept");
    }
}

// What earlier runs left in the queue file goes first. A damaged file is
// moved aside and a new one started with what could be read from it. A file
// that cannot be written now is read where it can be, and tried again at
// every commit; the queue is kept in memory meanwhile.
void Delivery::Open()
{
    const std::string &path = config_.queueFile;
    Log("run " + run_ + (path.empty() ? ", changes queued in memory only" : ", queue file " + path));
    if (path.empty())
        return;
    Store::Kept kept;
    bool inFile = true;
    try {
        store_ = std::make_unique<Store>(path);
        kept = store_->Load();
        if (!kept.error.empty())
            throw StoreError(kept.error, true);
    } catch (const StoreError &why) {
        store_.reset();
        inFile = false;
        if (!why.Corrupt()) {
            Log("queue file " + path + ": " + why.what() + "; keeping changes in memory until it can be written");
            kept = Read_Only();
        } else {
            try {
                const std::string aside = Store::Move_Aside(path);
                store_ = std::make_unique<Store>(path);
                Log("queue file " + path + ": " + why.what() + "; moved aside as " + aside + ", " +
                    std::to_string(kept.entries.size()) + " changes read from it, " + std::to_string(kept.lost) +
                    " lost, a new queue file started");
            } catch (const StoreError &again) {
                store_.reset();
                Log("queue file " + path + ": " + why.what() + " (" + again.what() +
                    "); keeping changes in memory until it can be written");
            }
        }
    }
    if (!kept.entries.empty())
        Log(std::to_string(kept.entries.size()) + " changes kept from an earlier run");
    outbox_.Restore(std::move(kept.entries), kept.nextSeq, inFile);
    committedSeq_ = inFile ? kept.nextSeq : 0;
    Commit(true);
}

// What a file that cannot be written holds, where it can be read: its
// changes go first and their seq goes on, as after any restart.
Store::Kept Delivery::Read_Only()
{
    try {
        Store reader(config_.queueFile, Store::Access::Read);
        return reader.Load();
    } catch (const StoreError &) {
        unread_ = true;
        return {};
    }
}

// Tries the file again; true once it holds the whole queue. A file that
// could not be read at the start may hold an earlier run's changes, which
// can no longer go before this run's: it is moved aside whole.
bool Delivery::Reopen()
{
    const std::string &path = config_.queueFile;
    try {
        auto store = std::make_unique<Store>(path);
        if (unread_) {
            const Store::Kept kept = store->Load();
            if (!kept.entries.empty() || !kept.error.empty()) {
                store.reset();
                const std::string aside = Store::Move_Aside(path, "unread");
                Log("queue file " + path + ": " + std::to_string(kept.entries.size()) +
                    " changes of an earlier run, which could not be read at the start, moved aside as " + aside);
                store = std::make_unique<Store>(path);
            }
            unread_ = false;
        }
        outbox_.Journal_All();
        store->Write(outbox_.Take_Journal(), outbox_.Next_Seq(), true);
        store_ = std::move(store);
    } catch (const StoreError &why) {
        if (why.Corrupt()) {
            try {
                const std::string aside = Store::Move_Aside(path);
                Log("queue file " + path + ": " + why.what() + "; moved aside as " + aside);
            } catch (const StoreError &) {
                // Tried again at the next commit.
            }
        }
        return false;
    }
    committedSeq_ = outbox_.Next_Seq();
    lastCommit_ = steady_clock::now();
    Log("queue file " + path + ": writable again, " + std::to_string(outbox_.Size()) + " changes written to it");
    return true;
}

// A change counts as queued once it is in the file: at most commit_interval
// after it was seen, in one transaction with all others of that interval.
// A file that failed is tried again at every commit (at most once a
// second), and then written whole.
void Delivery::Commit(bool now)
{
    if (config_.queueFile.empty()) {
        outbox_.Take_Journal();
        return;
    }
    if (!store_) {
        outbox_.Take_Journal();
        const core::Duration pause = std::max<core::Duration>(config_.commitInterval, std::chrono::seconds(1));
        if (!now && steady_clock::now() - lastAttempt_ < pause)
            return;
        lastAttempt_ = steady_clock::now();
        Reopen();
        return;
    }
    if (outbox_.Journal_Empty() && outbox_.Next_Seq() == committedSeq_)
        return;
    if (!now && steady_clock::now() - lastCommit_ < config_.commitInterval)
        return;
    try {
        store_->Write(outbox_.Take_Journal(), outbox_.Next_Seq());
        committedSeq_ = outbox_.Next_Seq();
        lastCommit_ = steady_clock::now();
    } catch (const StoreError &why) {
        Log("queue file " + config_.queueFile + ": " + why.what() +
            "; keeping changes in memory until it can be written again");
        store_.reset();
        lastAttempt_ = steady_clock::now();
    }
}

void Delivery::Close()
{
    Commit(true);
    if (outbox_.Size() > 0)
        Log(std::to_string(outbox_.Size()) + " changes were not delivered before the stop" +
            (store_ ? ", kept in the queue file for the next run" : ""));
    if (store_)
        Log("queue file: " + std::to_string(store_->Commits()) + " commits in this run");
}

} // namespace kestrun::mqtt
