#include "daemon.h"

#include "cli.h"
#include "commands.h"
#include "discovery.h"
#include "edge.h"
#include "items.h"
#include "outbox.h"
#include "power.h"
#include "session.h"
#include "store.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace kestrun::mqtt {

using core::Failure;
using core::UsageError;
using std::chrono::steady_clock;

namespace {

constexpr const char *PROG = "kestrun-mqtt";
constexpr int QOS = 1;
// Changes handed to the client library at a time; the rest wait in order.
constexpr std::size_t WINDOW = 64;
// An event's source: a command of this daemon, a change it saw and did not
// make (another program, the board itself), or an input's change.
constexpr const char *SOURCE_COMMAND = "command";
constexpr const char *SOURCE_UNKNOWN = "unknown";
constexpr const char *SOURCE_OUTSIDE = "outside";

void Log(const std::string &message) { std::cerr << PROG << ": " << message << std::endl; }

// What the other threads hand the daemon's thread.
struct Connected {
    int rc;
};
struct Disconnected {
    int rc;
};
struct Incoming {
    std::string topic;
    std::string payload; // empty when oversized
    bool retained;
    bool oversized = false; // longer than any command: dropped unread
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
    std::deque<Event> Take(steady_clock::time_point deadline)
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

class Daemon {
public:
    Daemon(const Config &config, const std::optional<Credentials> &credentials, Inbox &inbox)
        : config_(config), base_(config.Base()), commands_(config.allowWatchdog, config.allowPowerDelays),
          run_(Make_Run_Id()), outbox_(config.queueLimit, config.queueMaxBytes, run_), inbox_(inbox)
    {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(config.clientId.c_str(), true, this);
        if (mosq_ == nullptr) {
            mosquitto_lib_cleanup();
            throw Failure("could not create the MQTT client");
        }
        try {
            Configure(credentials);
        } catch (...) {
            mosquitto_destroy(mosq_);
            mosquitto_lib_cleanup();
            throw;
        }
    }

    ~Daemon()
    {
        if (network_.joinable()) {
            stopping_ = true;
            mosquitto_disconnect(mosq_);
            network_.join();
        }
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
    }

    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    int Run(core::BoardSession &board)
    {
        board_ = &board;
        Open_Store();
        if (config_.sparkplug)
            edge_ = std::make_unique<sparkplug::Edge>(config_, Library_Version(), Kept_Bd_Seq());
        // The state as the first connection shows it; a board that cannot be
        // read yet shows "unknown" until it can.
        if (const std::optional<Board_State> state = Read_Board())
            for (const core::Item &item : core::ITEMS)
                if (item.group != core::Group::Watchdog)
                    Known(item) = item.get(*state);

        network_ = std::thread([this] { Network(); });

        std::optional<int> stop;
        for (auto poll = steady_clock::now() + config_.pollInterval; !stop;) {
            for (Event &event : inbox_.Take(poll)) {
                if (const auto *signal = std::get_if<Stop>(&event))
                    stop = signal->signal;
                else
                    Handle(event);
            }
            if (!stop && steady_clock::now() >= poll) {
                // Before the poll, so that a change it sees has until the
                // next one to be acknowledged: on a good link it then never
                // needs writing.
                Commit(false);
                Poll();
                Publish_Power(false);
                poll = core::Next_Poll(poll, config_.pollInterval);
            }
            Flush();
        }
        Drain();
        Shut_Down();
        return core::EXIT_DONE;
    }

private:
    // ---- the client library -------------------------------------------------

    static std::uint64_t Seconds(core::Duration duration)
    {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    }

    std::string Where() const { return config_.host + ":" + std::to_string(config_.Port()); }

    static std::string Error_Text(int rc)
    {
        if (rc == MOSQ_ERR_ERRNO)
            return std::strerror(errno);
        return mosquitto_strerror(rc);
    }

    void Configure(const std::optional<Credentials> &credentials)
    {
        const auto check = [](int rc, const std::string &what) {
            if (rc != MOSQ_ERR_SUCCESS)
                throw UsageError(what + ": " + Error_Text(rc));
        };
        check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                                   config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
              "protocol");
        // One will per connection: with Sparkplug it is the NDEATH, set
        // before each attempt (Network()).
        const std::string will = "offline";
        if (!config_.sparkplug)
            check(mosquitto_will_set(mosq_, Topic("status").c_str(), static_cast<int>(will.size()), will.data(), QOS,
                                     true),
                  "last will");
        if (credentials)
            check(mosquitto_username_pw_set(mosq_, credentials->username.c_str(),
                                            credentials->password.empty() ? nullptr : credentials->password.c_str()),
                  "credentials");
        if (config_.tls) {
            const auto file = [](const std::string &path) { return path.empty() ? nullptr : path.c_str(); };
            // An encrypted key would make OpenSSL ask on the terminal; a
            // daemon has none, so such a key is refused.
            const auto noPassphrase = [](char *, int, int, void *) { return 0; };
            check(mosquitto_tls_set(mosq_, file(config_.tlsCaFile),
                                    config_.tlsCaFile.empty() ? "/etc/ssl/certs" : nullptr, file(config_.tlsCertFile),
                                    file(config_.tlsKeyFile), noPassphrase),
                  "TLS files");
            check(mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr, nullptr), "TLS");
            check(mosquitto_tls_insecure_set(mosq_, false), "TLS");
        }
        // Publications come from the daemon's thread while the network
        // thread runs the client's loop.
        check(mosquitto_threaded_set(mosq_, true), "threads");

        mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
            if (rc == 0)
                static_cast<Daemon *>(self)->accepted_ = true;
            static_cast<Daemon *>(self)->inbox_.Post(Connected{rc});
        });
        mosquitto_disconnect_callback_set(
            mosq_, [](mosquitto *, void *self, int rc) { static_cast<Daemon *>(self)->inbox_.Post(Disconnected{rc}); });
        mosquitto_publish_callback_set(
            mosq_, [](mosquitto *, void *self, int mid) { static_cast<Daemon *>(self)->inbox_.Post(Acked{mid}); });
        mosquitto_log_callback_set(mosq_, [](mosquitto *, void *self, int level, const char *text) {
            if (level != MOSQ_LOG_ERR || text == nullptr)
                return;
            auto *daemon = static_cast<Daemon *>(self);
            std::lock_guard lock(daemon->loggedMutex_);
            // A handshake's failure comes as a few lines; the first say why.
            if (daemon->logged_.size() < 400)
                daemon->logged_ += (daemon->logged_.empty() ? "" : "; ") + std::string(text);
        });
        mosquitto_message_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *message) {
            // A broker passes payloads of up to 256 MB: one longer than any
            // command is refused by its length, never copied.
            const bool sparkplug = std::string_view(message->topic).starts_with(sparkplug::NAMESPACE);
            const bool oversized =
                message->payloadlen > static_cast<int>(sparkplug ? sparkplug::MAX_COMMAND_PAYLOAD : MAX_PAYLOAD);
            std::string payload;
            if (!oversized && message->payload != nullptr && message->payloadlen > 0)
                payload.assign(static_cast<const char *>(message->payload),
                               static_cast<std::size_t>(message->payloadlen));
            static_cast<Daemon *>(self)->inbox_.Post(
                Incoming{message->topic, std::move(payload), message->retain, oversized});
        });
    }

    // The network thread: connects, runs the client's loop while the
    // connection lasts, and tries again after a pause that doubles from
    // reconnect_min to reconnect_max (back to reconnect_min once the broker
    // has accepted a connection). Whatever went wrong, a refused
    // connection, a name that did not resolve, a failed TLS handshake, it
    // tries again: a vehicle has no one to restart it.
    void Network()
    {
        core::Duration pause = config_.reconnectMin;
        for (bool first = true; !stopping_; first = false) {
            accepted_ = false;
            Take_Logged_Errors();
            if (edge_) {
                const sparkplug::Message will = edge_->Next_Will();
                mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                   will.payload.data(), QOS, false);
            }
            const auto started = steady_clock::now();
            int rc = first ? mosquitto_connect_async(mosq_, config_.host.c_str(), config_.Port(),
                                                     static_cast<int>(Seconds(config_.keepalive)))
                           : mosquitto_reconnect_async(mosq_);
            int error = errno;
            bool timedOut = false;
            if (rc == MOSQ_ERR_SUCCESS) {
                // A broker that never answers (a dead route, packets dropped)
                // leaves the connection half made for as long as the
                // network lets it: given up after connect_timeout.
                while (!stopping_ && (rc = mosquitto_loop(mosq_, 1000, 1)) == MOSQ_ERR_SUCCESS)
                    if (!accepted_ && steady_clock::now() - started >= config_.connectTimeout) {
                        timedOut = true;
                        break;
                    }
                error = errno;
            }
            if (stopping_)
                return;
            if (accepted_)
                pause = config_.reconnectMin;
            else
                inbox_.Post(Unreachable{rc, error,
                                        timedOut ? "no answer from " + Where() + " within " +
                                                       core::Format_Duration(config_.connectTimeout)
                                                 : Take_Logged_Errors()});
            for (const auto until = steady_clock::now() + pause; !stopping_ && steady_clock::now() < until;)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!accepted_)
                pause = std::min(pause * 2, config_.reconnectMax);
        }
    }

    // What the client library logged as errors since the last call: the
    // only place where it tells OpenSSL's reason for a failed handshake.
    std::string Take_Logged_Errors() const
    {
        std::lock_guard lock(loggedMutex_);
        return std::exchange(logged_, {});
    }

    std::string Topic(const std::string &name) const { return base_ + "/" + name; }

    // Publishes at QoS 1; returns the message id, or nothing when the client
    // library did not take it.
    std::optional<int> Publish(const std::string &topic, const std::string &payload, bool retain)
    {
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                         QOS, retain);
        if (rc != MOSQ_ERR_SUCCESS)
            return std::nullopt;
        return mid;
    }

    // ---- the board's items ----------------------------------------------------

    std::optional<int> &Known(const core::Item &item)
    {
        return known_[static_cast<std::size_t>(&item - core::ITEMS.data())];
    }

    // The watchdog's register is never read (every read restarts its
    // count): its items are shown only as a command here set them.
    bool Shown(const core::Item &item)
    {
        return item.group != core::Group::Watchdog || (config_.allowWatchdog && Known(item));
    }

    void Publish_State(const core::Item &item)
    {
        const std::optional<int> value = Known(item);
        if (connected_ && config_.json && Shown(item))
            Publish(Topic(std::string(item.topic)), value ? core::Value_Word(item, *value) : "unknown", true);
    }

    // An item has `value` now, as `source` made it: its state topic follows,
    // and an event tells of the change. A first value after none is known
    // (the board could not be read until now) is no change to tell of,
    // unless a command made it.
    void Note(const core::Item &item, int value, const char *source)
    {
        std::optional<int> &known = Known(item);
        if (known == value)
            return;
        const bool change = known.has_value() || std::string_view(source) == SOURCE_COMMAND;
        known = value;
        Publish_State(item);
        if (change)
            outbox_.Push(std::string(item.word), core::Value_Word(item, value), source, Clock::now());
    }

    // ---- events -------------------------------------------------------------

    void Handle(Event &event)
    {
        if (const auto *connected = std::get_if<Connected>(&event))
            On_Connected(connected->rc);
        else if (const auto *lost = std::get_if<Disconnected>(&event))
            On_Disconnected(lost->rc);
        else if (const auto *acked = std::get_if<Acked>(&event))
            outbox_.Acked(acked->mid);
        else if (auto *incoming = std::get_if<Incoming>(&event); incoming && edge_ && edge_->Is_Ours(incoming->topic))
            On_Sparkplug(*incoming);
        else if (incoming)
            On_Command(*incoming);
        else if (const auto *unreachable = std::get_if<Unreachable>(&event))
            On_Unreachable(*unreachable);
    }

    void On_Connected(int rc)
    {
        if (rc != 0) {
            // The broker refused us (bad credentials, not authorised): the
            // client library tries again after the reconnection delay.
            if (!refused_)
                Log("the broker at " + Where() + " refused the connection: " + mosquitto_connack_string(rc));
            refused_ = true;
            return;
        }
        refused_ = false;
        unreachable_ = false;
        connected_ = true;
        Log("connected to " + Where());

        // Every <name>/set and <name>/<part>/set topic, so that a command
        // not taken here is answered too, with why. MQTT 5 lets the broker
        // keep the retain flag of what it forwards, so that a retained
        // command can be told apart and refused, and keep back what was
        // retained before we subscribed: that is no command of now.
        std::vector<std::string> filters;
        if (config_.json)
            filters = {Topic("+/set"), Topic("+/+/set")};
        if (edge_) {
            for (std::string &topic : edge_->Subscriptions())
                filters.push_back(std::move(topic));
            Keep_Bd_Seq(edge_->Connected());
        }
        std::vector<char *> pointers;
        for (std::string &filter : filters)
            pointers.push_back(filter.data());
        const int options =
            config_.protocol == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
        if (const int subscribed = mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(pointers.size()),
                                                                pointers.data(), QOS, options, nullptr);
            subscribed != MOSQ_ERR_SUCCESS)
            Log("could not subscribe to the command topics: " + Error_Text(subscribed));

        if (!config_.json) {
            if (outbox_.Size() > 0)
                Log("delivering " + std::to_string(outbox_.Size()) + " changes kept while the broker was unreachable");
            return;
        }
        // The whole state on every connection: retained messages may have
        // been lost with a broker that restarted without persistence.
        Publish(Topic("status"), "online", true);
        // What an earlier run left of the watchdog's state is not known to
        // be true any more: removed, once, until a command here sets it.
        if (!cleared_)
            for (const core::Item *item : core::Items_In(core::Group::Watchdog))
                if (!Shown(*item))
                    Publish(Topic(std::string(item->topic)), "", true);
        cleared_ = true;
        for (const core::Item &item : core::ITEMS)
            Publish_State(item);
        if (config_.homeassistant)
            for (const DiscoveryMessage &message : Discovery_Messages(config_, KESTRUN_VERSION))
                Publish(message.topic, message.payload, true);
        if (outbox_.Size() > 0)
            Log("delivering " + std::to_string(outbox_.Size()) + " changes kept while the broker was unreachable");
        Publish_Power(true);
    }

    // The ignition power-off's announcement (power.h): when it changes, and
    // on every connection with its discovery entry. No file clears the topic.
    void Publish_Power(bool connection)
    {
        const bool changed = power_.Update();
        if (!connected_ || !config_.json || (!changed && !connection))
            return;
        Publish(Topic("power"), power_.Payload(), true);
        if (connection && config_.homeassistant) {
            const DiscoveryMessage entry = Power_Discovery(config_, KESTRUN_VERSION);
            Publish(entry.topic, entry.payload, true);
        }
    }

    void On_Unreachable(const Unreachable &why)
    {
        // Once per outage: a dead zone can last hours.
        if (!unreachable_ && !refused_)
            Log("cannot reach the broker at " + Where() + " (" + Reason(why) + "); keeping changes and trying again");
        unreachable_ = true;
    }

    static std::string Reason(const Unreachable &why)
    {
        const std::string code = why.rc == MOSQ_ERR_ERRNO ? std::strerror(why.error) : mosquitto_strerror(why.rc);
        if (why.detail.empty())
            return code;
        if (why.rc == MOSQ_ERR_TLS)
            return "TLS: " + why.detail;
        return why.detail;
    }

    std::string Lost_Reason(int rc) const
    {
        if (rc == 0)
            return "closed";
        // The client library has no words of its own for this one.
        if (rc == MOSQ_ERR_KEEPALIVE)
            return "no answer within the keep-alive time of " + core::Format_Duration(config_.keepalive);
        if (const std::string logged = Take_Logged_Errors(); !logged.empty())
            return logged;
        return mosquitto_strerror(rc);
    }

    void On_Disconnected(int rc)
    {
        outbox_.Connection_Lost();
        if (edge_)
            edge_->Disconnected();
        if (connected_) {
            Log("lost the connection to " + Where() + " (" + Lost_Reason(rc) + "); keeping changes until it is back");
            // The first failure to connect again is logged too, with its reason.
            unreachable_ = false;
        }
        connected_ = false;
    }

    void On_Command(const Incoming &message)
    {
        const std::string prefix = base_ + "/", suffix = "/set";
        if (!message.topic.starts_with(prefix) || !message.topic.ends_with(suffix) ||
            message.topic.size() < prefix.size() + suffix.size())
            return; // not subscribed to: nothing of ours
        const std::string name =
            message.topic.substr(prefix.size(), message.topic.size() - prefix.size() - suffix.size());
        const bool plain = !message.oversized && Is_Plain_Word(message.payload);
        // Every command name is a plain word; any other topic level is
        // neither echoed nor logged as it is.
        const bool plainName = Is_Plain_Word(name);
        const std::string shownName = plainName ? name : "(malformed)";
        if (message.payload.empty() && !message.oversized) {
            // What clearing a retained command sends (mosquitto_pub -r -n):
            // never a command, and nothing to answer.
            Log(shownName + "/set: an empty payload (a retained command cleared): ignored");
            return;
        }
        nlohmann::json result{{"command", plainName ? nlohmann::json(name) : nlohmann::json(nullptr)},
                              {"value", plain ? nlohmann::json(message.payload) : nlohmann::json(nullptr)}};
        try {
            // A retained command would be carried out again on every
            // connection, long after whoever sent it meant it.
            if (message.retained)
                throw core::InvalidInput("retained commands are not carried out");
            // Its value is malformed, whatever the command (the topic's
            // refusal comes first, as for any other value).
            const Order order = commands_.Parse(name, message.oversized ? std::string_view("\n") : message.payload);
            board_->Set(*order.item, order.value);
            Note(*order.item, order.value, SOURCE_COMMAND);
            result["result"] = "accepted";
        } catch (const core::InvalidInput &why) {
            result["result"] = "rejected";
            result["reason"] = why.what();
        } catch (const Failure &why) {
            result["result"] = "failed";
            result["reason"] = why.what();
        }
        result["time"] = core::Format_Timestamp(Clock::now());
        Log(shownName + "/set " + (plain ? message.payload : "(malformed)") + ": " +
            result["result"].get<std::string>() +
            (result.contains("reason") ? ": " + result["reason"].get<std::string>() : ""));
        Publish(Topic("result"), result.dump(), false);
    }

    // ---- the board ----------------------------------------------------------

    // The whole board in one pass, never the watchdog's register; a failure
    // is logged once until the board can be read again.
    std::optional<Board_State> Read_Board()
    {
        try {
            const Board_State state = board_->Read_State();
            if (failing_)
                Log("the board can be read again");
            failing_ = false;
            return state;
        } catch (const Failure &why) {
            if (!failing_)
                Log(std::string(why.what()) + "; trying again every poll");
            failing_ = true;
            return std::nullopt;
        }
    }

    // A change this daemon did not make: an input's, or another program's
    // (or the board's own) change of an output or setting.
    void Poll()
    {
        const std::optional<Board_State> state = Read_Board();
        if (!state)
            return;
        for (const core::Item &item : core::ITEMS)
            if (item.group != core::Group::Watchdog)
                Note(item, item.get(*state), item.group == core::Group::Input ? SOURCE_OUTSIDE : SOURCE_UNKNOWN);
    }

    void Flush()
    {
        if (!connected_)
            return;
        if (edge_ && edge_->Wants_Birth())
            Birth();
        // Sparkplug's data waits for a birth, and so for the primary host.
        if (edge_ && !edge_->Born())
            return;
        for (const Change &change : outbox_.Next(WINDOW)) {
            std::optional<int> mid;
            if (config_.json && !(mid = Publish(Topic("events"), To_Json(change), false)))
                return;
            if (edge_)
                if (const std::optional<sparkplug::Message> data = edge_->Data(change))
                    if (!(mid = Publish(data->topic, data->payload, false)))
                        return;
            if (!mid) {
                // A notice of dropped changes, which Sparkplug has no message
                // for: done with at once.
                Log("the queue was full: " + std::to_string(change.dropped) + " oldest changes were dropped");
                outbox_.Sent(change, --noticeMid_);
                outbox_.Acked(noticeMid_);
                continue;
            }
            if (change.dropped != 0)
                Log("the queue was full: " + std::to_string(change.dropped) + " oldest changes were dropped");
            outbox_.Sent(change, *mid);
        }
    }

    // ---- the queue file ----------------------------------------------------

    // What earlier runs left in the queue file goes first. A damaged file is
    // moved aside and a new one started with what could be read from it. A
    // file that cannot be written now is read where it can be, and tried
    // again at every commit; the queue is kept in memory meanwhile.
    void Open_Store()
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
    Store::Kept Read_Only()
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
    // could not be read at the start may hold an earlier run's changes,
    // which can no longer go before this run's: it is moved aside whole.
    bool Reopen()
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

    // A change counts as queued once it is in the file: at most
    // commit_interval after it was seen, in one transaction with all others
    // of that interval. `now` writes whatever is pending at once. A file
    // that failed is tried again at every commit (at most once a second),
    // and then written whole.
    void Commit(bool now)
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

    // ---- Sparkplug ------------------------------------------------------------

    // The next run's first bdSeq, from the queue file; nothing on a first
    // run or without a file.
    std::optional<std::int64_t> Kept_Bd_Seq()
    {
        try {
            if (store_)
                return store_->Read_Value(sparkplug::BD_SEQ_VALUE);
        } catch (const StoreError &why) {
            Log("queue file " + config_.queueFile + ": " + why.what() + "; Sparkplug's bdSeq starts at 0");
        }
        return std::nullopt;
    }

    void Keep_Bd_Seq(std::int64_t next)
    {
        try {
            if (store_)
                store_->Write_Value(sparkplug::BD_SEQ_VALUE, next);
        } catch (const StoreError &why) {
            Log("queue file " + config_.queueFile + ": " + why.what() + "; Sparkplug's bdSeq not kept");
        }
    }

    void Birth()
    {
        for (const sparkplug::Message &message : edge_->Birth(known_))
            Publish(message.topic, message.payload, false);
        Log("Sparkplug: born as " + edge_->Edge_Node().Topic("NBIRTH") + " (bdSeq " +
            std::to_string(edge_->Edge_Node().Bd_Seq()) + ")" +
            (outbox_.Size() > 0 ? ", " + std::to_string(outbox_.Size()) + " changes follow as historical data" : ""));
    }

    // The primary host's STATE, or a command: set as the JSON topics' own
    // commands are, with the same permissions; the change they make goes
    // out as data. A rebirth is a birth at the next flush.
    void On_Sparkplug(const Incoming &message)
    {
        if (message.topic == edge_->Edge_Node().State_Topic()) {
            if (const std::optional<bool> online = edge_->Host_State(message.payload))
                Log("Sparkplug: the primary host " + config_.sparkplugPrimaryHost + " is " +
                    (*online ? "online" : "offline; changes wait for it"));
            return;
        }
        const std::string shown = message.topic.substr(message.topic.rfind('/', message.topic.rfind('/') - 1) + 1);
        if (message.retained || message.oversized) {
            Log("Sparkplug " + shown + ": " + (message.retained ? "a retained command" : "an oversized command") +
                ": refused");
            return;
        }
        const std::optional<sparkplug::Node::Command> command = edge_->Command(message.topic, message.payload);
        if (!command) {
            Log("Sparkplug " + shown + ": not a Sparkplug payload: refused");
            return;
        }
        for (const std::string &refused : command->refused)
            Log("Sparkplug " + shown + " " + refused + ": refused");
        for (const sparkplug::Node::Request &request : command->requests) {
            const std::string what = "Sparkplug " + shown + " " + std::string(request.item->topic) + " " + request.word;
            try {
                const Order order = commands_.Parse(std::string(request.item->topic), request.word);
                board_->Set(*order.item, order.value);
                Note(*order.item, order.value, SOURCE_COMMAND);
                Log(what + ": accepted");
            } catch (const core::InvalidInput &why) {
                Log(what + ": rejected: " + why.what());
            } catch (const Failure &why) {
                Log(what + ": failed: " + why.what());
            }
        }
        if (command->rebirth) {
            Log("Sparkplug " + shown + ": rebirth");
            edge_->Rebirth();
        }
    }

    // ---- the stop -------------------------------------------------------------

    // SIGTERM: what is queued gets up to drain_timeout to reach the broker,
    // while the connection lasts; the board is not read any more.
    void Drain()
    {
        if (!connected_ || outbox_.Size() == 0 || config_.drainTimeout <= core::Duration::zero())
            return;
        Log("delivering " + std::to_string(outbox_.Size()) + " queued changes before the stop (at most " +
            core::Format_Duration(config_.drainTimeout) + ")");
        const auto deadline = steady_clock::now() + config_.drainTimeout;
        while (connected_ && outbox_.Size() > 0 && steady_clock::now() < deadline) {
            Flush();
            for (Event &event : inbox_.Take(std::min(deadline, steady_clock::now() + std::chrono::milliseconds(100))))
                if (!std::holds_alternative<Incoming>(event) && !std::holds_alternative<Stop>(event))
                    Handle(event);
            Commit(false);
        }
    }

    void Shut_Down()
    {
        if (connected_) {
            // A clean stop sends no last will: say "offline" ourselves and
            // wait a moment for the broker to take it.
            std::optional<int> mid;
            if (edge_) {
                const sparkplug::Message death = edge_->Death();
                mid = Publish(death.topic, death.payload, false);
            }
            if (config_.json)
                mid = Publish(Topic("status"), "offline", true);
            if (mid) {
                const auto deadline = steady_clock::now() + std::chrono::seconds(3);
                for (bool acked = false; !acked && steady_clock::now() < deadline;)
                    for (const Event &event : inbox_.Take(deadline))
                        if (const auto *ack = std::get_if<Acked>(&event)) {
                            outbox_.Acked(ack->mid);
                            acked = acked || ack->mid == *mid;
                        }
            }
        }
        stopping_ = true;
        mosquitto_disconnect(mosq_);
        network_.join();
        Commit(true);
        if (outbox_.Size() > 0)
            Log(std::to_string(outbox_.Size()) + " changes were not delivered before the stop" +
                (store_ ? ", kept in the queue file for the next run" : ""));
        if (store_)
            Log("queue file: " + std::to_string(store_->Commits()) + " commits in this run");
    }

    const Config &config_;
    const std::string base_;
    Commands commands_;
    const std::string run_; // this run's id, in every event it makes
    Outbox outbox_;
    std::unique_ptr<Store> store_; // none: the queue is in memory only
    std::uint64_t committedSeq_ = 0;
    steady_clock::time_point lastCommit_{};
    steady_clock::time_point lastAttempt_{}; // to open the file again, while it fails
    bool unread_ = false;                    // the file could not even be read at the start
    Inbox &inbox_;
    mosquitto *mosq_ = nullptr;
    core::BoardSession *board_ = nullptr;
    bool connected_ = false;
    bool refused_ = false;
    bool unreachable_ = false;
    std::thread network_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepted_{false}; // the broker accepted the current connection
    mutable std::mutex loggedMutex_;
    mutable std::string logged_; // the client library's errors since the connection was tried
    bool failing_ = false;       // the last read of the board failed
    bool cleared_ = false;       // the watchdog's stale state topics are removed
    std::array<std::optional<int>, core::ITEM_COUNT> known_; // by the table's order: as last read or set
    PowerState power_{Power_State_File()};
    std::unique_ptr<sparkplug::Edge> edge_; // with Sparkplug
    int noticeMid_ = 0;                     // below every message id: for notices Sparkplug does not send
};

} // namespace

int Run_Daemon(const Config &config, const std::optional<Credentials> &credentials)
{
    // Blocked before any thread starts, so that every thread inherits it and
    // only the signal thread takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    // Never freed: the signal thread may still wait on it while the process ends.
    static Inbox *const inbox = new Inbox;
    std::thread([stops] {
        int signal = 0;
        if (sigwait(&stops, &signal) == 0)
            inbox->Post(Stop{signal});
    }).detach();

    Daemon daemon(config, credentials, *inbox);

    core::BoardSession board;
    Log("board " + config.boardId + " on " + config.host + ":" + std::to_string(config.Port()) + ", topics under " +
        config.Base());
    return daemon.Run(board);
}

} // namespace kestrun::mqtt
