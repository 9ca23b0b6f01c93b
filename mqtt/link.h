// The daemon's connection to the broker, over libmosquitto: made with the
// configuration's protocol, credentials, TLS and a last will, kept up by a
// network thread that tries again after any failure, and reporting what it
// sees to the daemon's thread through its Inbox (inbox.h).
//
// Whatever a format publishes goes through Publish(); what it takes
// commands on, through Subscribe(). Both may be called from the daemon's
// thread while the network thread runs.
#pragma once

#include "config.h"
#include "inbox.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;

namespace kestrun::mqtt {

// Every message of the daemon goes at QoS 1.
inline constexpr int QOS = 1;

// One message as published.
struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
};

class Link {
public:
    // Throws a core::UsageError when the client library refuses a setting
    // (a TLS file that cannot be read), a core::Failure when it cannot start.
    // An incoming message longer than `maxIncoming` bytes is posted
    // oversized, without its payload.
    Link(const Config &config, const std::optional<Credentials> &credentials, const Message &will,
         std::size_t maxIncoming, Inbox &inbox);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // A will that may change from one connection to the next: asked for
    // by the network thread before each attempt, it replaces the last (a
    // format's Next_Will()). Set before Start().
    void Set_Will_Source(std::function<std::optional<Message>()> source) { willSource_ = std::move(source); }

    // Starts the network thread, which connects and keeps connecting.
    void Start();
    // Disconnects (no last will) and ends the network thread.
    void Stop();

    // Publishes at QoS 1; returns the message id, or nothing when the
    // client library did not take it.
    std::optional<int> Publish(const std::string &topic, const std::string &payload, bool retain);
    std::optional<int> Publish(const Message &message)
    {
        return Publish(message.topic, message.payload, message.retain);
    }
    // Publishes an answer at QoS 1 on an MQTT 5 response topic, with the
    // request's correlation data (none when empty).
    std::optional<int> Respond(const std::string &topic, const std::string &payload, const std::string &correlation);
    // Subscribes at QoS 1; under MQTT 5 the broker keeps the retain flag of
    // what it forwards and sends nothing retained before. Returns "" or why
    // it failed.
    std::string Subscribe(std::vector<std::string> filters);

    // host:port, for messages.
    std::string Where() const;
    // Why a connection went or could not be made, in words.
    std::string Lost_Reason(int rc) const;
    static std::string Reason(const Unreachable &why);
    // Why the broker refused a connection (a CONNACK code), in words.
    static std::string Refusal(int rc);

private:
    void Configure(const std::optional<Credentials> &credentials, const Message &will);
    void Network();
    std::string Take_Logged_Errors() const;

    const Config &config_;
    const std::size_t maxIncoming_;
    Inbox &inbox_;
    mosquitto *mosq_ = nullptr;
    std::thread network_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false}; // the broker accepted the current connection
    mutable std::mutex loggedMutex_;
    mutable std::string logged_; // the client library's errors since the connection was tried
    std::function<std::optional<Message>()> willSource_;
};

} // namespace kestrun::mqtt
