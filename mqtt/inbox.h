// What the daemon's other threads hand its own thread: the client library's
// network thread (a connection made or lost, a message, an acknowledgement,
// a broker that could not be reached) and the signal thread (a stop). The
// daemon's thread takes them in the order they came, so that the board and
// the daemon's state are only ever touched from there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace kestrun::mqtt {

struct Connected {
    int rc; // the broker's CONNACK code: 0 accepted
};
struct Disconnected {
    int rc;
};
struct Incoming {
    std::string topic;
    std::string payload; // empty when oversized
    bool retained;
    bool oversized = false; // longer than any command: dropped unread
    // MQTT 5: where the sender wants its answer, and what to send with it
    // to tell it which request it answers (binary); empty when not asked.
    std::string responseTopic;
    std::string correlation;
};
struct Acked {
    int mid;
};
struct Unreachable {
    int rc;
    int error;          // errno, for MOSQ_ERR_ERRNO
    std::string detail; // what the client library logged as an error (OpenSSL's reason), or a time-out
};
struct Stop {
    int signal;
};
using Event = std::variant<Connected, Disconnected, Incoming, Acked, Unreachable, Stop>;

class Inbox {
public:
    void Post(Event event)
    {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
    }

    // Everything posted so far, waiting for it until `deadline`.
    std::deque<Event> Take(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [this] { return !events_.empty(); });
        return std::exchange(events_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Event> events_;
};

} // namespace kestrun::mqtt
