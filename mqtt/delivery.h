// The changes on their way to the broker: the outbox (outbox.h) and, where
// the configuration names one, the queue file that keeps it across restarts
// and power cuts (store.h), written at most every commit_interval.
//
// A format hands a change in with Push() and decides, in the function it
// gives Flush(), what message a change goes out as; the broker's
// acknowledgements come back through Acked().
#pragma once

#include "config.h"
#include "outbox.h"
#include "store.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrun::mqtt {

class Delivery {
public:
    // Publishes a change; the message id, or nothing when the client
    // library did not take it (the change waits for the next Flush).
    using Publisher = std::function<std::optional<int>(const Change &change)>;

    Delivery(const Config &config, std::string run);

    // Takes what earlier runs left in the queue file, which goes first.
    void Open();
    // Writes what is pending to the queue file: at once with `now`, else at
    // most every commit_interval.
    void Commit(bool now);

    // A change seen now, after all others.
    void Push(std::string name, std::string value, std::string source, Clock::time_point time);
    // Hands the client library the oldest changes not handed over yet, so
    // many that at most a window of them are unacknowledged.
    void Flush(const Publisher &publish);
    void Acked(int mid) { outbox_.Acked(mid); }
    void Connection_Lost() { outbox_.Connection_Lost(); }

    // A number kept in the queue file beside the queue (store.h), for a
    // format; nothing without a file, or where it was never written or
    // cannot be read. A write that fails is logged, and the number is then
    // not kept.
    std::optional<std::int64_t> Read_Value(const std::string &name);
    void Write_Value(const std::string &name, std::int64_t value);

    std::size_t Size() const { return outbox_.Size(); }
    const std::string &Run() const { return run_; }

    // After the stop: the last commit, and what was left over, logged.
    void Close();

private:
    Store::Kept Read_Only();
    bool Reopen();

    const Config &config_;
    const std::string run_; // this run's id, in every event it makes
    Outbox outbox_;
    std::unique_ptr<Store> store_; // none: the queue is in memory only
    std::uint64_t committedSeq_ = 0;
    std::chrono::steady_clock::time_point lastCommit_{};
    std::chrono::steady_clock::time_point lastAttempt_{}; // to open the file again, while it fails
    bool unread_ = false;                                 // the file could not even be read at the start
};

} // namespace kestrun::mqtt
