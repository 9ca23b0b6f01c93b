#include "link.h"

#include "cli.h"
#include "log.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace kestrun::mqtt {

using core::Failure;
using core::UsageError;
using std::chrono::steady_clock;

namespace {

std::uint64_t Seconds(core::Duration duration)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

std::string Error_Text(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

// A pause drawn at random between half of `pause` and all of it: a fleet
// that lost its broker at once (a broker restarted, a shared link down)
// spreads its reconnections out instead of coming back in lock-step.
core::Duration Jittered(core::Duration pause, std::mt19937_64 &random)
{
    std::uniform_int_distribution<core::Duration::rep> draw(pause.count() / 2, pause.count());
    return core::Duration(draw(random));
}

} // namespace

Link::Link(const Config &config, const std::optional<Credentials> &credentials, const Message &will,
           std::size_t maxIncoming, Inbox &inbox)
    : config_(config), maxIncoming_(maxIncoming), inbox_(inbox)
{
    mosquitto_lib_init();
    mosq_ = mosquitto_new(config.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
        mosquitto_lib_cleanup();
        throw Failure("could not create the MQTT client");
    }
    try {
        Configure(credentials, will);
    } catch (...) {
        mosquitto_destroy(mosq_);
        mosquitto_lib_cleanup();
        throw;
    }
}

Link::~Link()
{
    Stop();
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
}

void Link::Start()
{
    network_ = std::thread([this] { Network(); });
}

void Link::Stop()
{
    if (!network_.joinable())
        return;
    stopping_ = true;
    mosquitto_disconnect(mosq_);
    network_.join();
}

std::string Link::Where() const { return config_.host + ":" + std::to_string(config_.Port()); }

void Link::Configure(const std::optional<Credentials> &credentials, const Message &will)
{
    const auto check = [](int rc, const std::string &what) {
        if (rc != MOSQ_ERR_SUCCESS)
            throw UsageError(what + ": " + Error_Text(rc));
    };
    check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                               config_.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311),
          "protocol");
    check(mosquitto_will_set(mosq_, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(), QOS,
                             will.retain),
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
        check(mosquitto_tls_set(mosq_, file(config_.tlsCaFile), config_.tlsCaFile.empty() ? "/etc/ssl/certs" : nullptr,
                                file(config_.tlsCertFile), file(config_.tlsKeyFile), noPassphrase),
              "TLS files");
        check(mosquitto_tls_opts_set(mosq_, 1 /* verify the broker */, nullptr, nullptr), "TLS");
        check(mosquitto_tls_insecure_set(mosq_, false), "TLS");
    }
    // Publications come from the daemon's thread while the network
    // thread runs the client's loop.
    check(mosquitto_threaded_set(mosq_, true), "threads");

    mosquitto_connect_callback_set(mosq_, [](mosquitto *, void *self, int rc) {
        if (rc == 0)
            static_cast<Link *>(self)->accepted_ = true;
        static_cast<Link *>(self)->inbox_.Post(Connected{rc});
    });
    mosquitto_disconnect_callback_set(
        mosq_, [](mosquitto *, void *self, int rc) { static_cast<Link *>(self)->inbox_.Post(Disconnected{rc}); });
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto *, void *self, int mid) { static_cast<Link *>(self)->inbox_.Post(Acked{mid}); });
    mosquitto_log_callback_set(mosq_, [](mosquitto *, void *self, int level, const char *text) {
        if (level != MOSQ_LOG_ERR || text == nullptr)
            return;
        auto *link = static_cast<Link *>(self);
        std::lock_guard lock(link->loggedMutex_);
        // A handshake's failure comes as a few lines; the first say why.
        if (link->logged_.size() < 400)
            link->logged_ += (link->logged_.empty() ? "" : "; ") + std::string(text);
    });
    mosquitto_message_v5_callback_set(mosq_, [](mosquitto *, void *self, const mosquitto_message *message,
                                                const mosquitto_property *properties) {
        // A broker passes payloads of up to 256 MB: one longer than any
        // command is refused by its length, never copied.
        auto *link = static_cast<Link *>(self);
        const bool oversized =
            message->payloadlen < 0 || static_cast<std::size_t>(message->payloadlen) > link->maxIncoming_;
        std::string payload;
        if (!oversized && message->payload != nullptr && message->payloadlen > 0)
            payload.assign(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen));
        Incoming incoming{message->topic, std::move(payload), message->retain, oversized, {}, {}};
        char *responseTopic = nullptr;
        if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false) != nullptr &&
            responseTopic != nullptr) {
            incoming.responseTopic = responseTopic;
            std::free(responseTopic);
        }
        void *correlation = nullptr;
        std::uint16_t length = 0;
        if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &length, false) !=
                nullptr &&
            correlation != nullptr) {
            incoming.correlation.assign(static_cast<const char *>(correlation), length);
            std::free(correlation);
        }
        link->inbox_.Post(std::move(incoming));
    });
}

// Connects, runs the client's loop while the connection lasts, and tries
// again after a pause that doubles from reconnect_min to reconnect_max (back
// to reconnect_min once the broker has accepted a connection), each pause
// jittered. Whatever went wrong, a refused connection, a name that did not
// resolve, a failed TLS handshake, it tries again: a vehicle has no one to
// restart it.
void Link::Network()
{
    std::mt19937_64 random{std::random_device{}()};
    core::Duration pause = config_.reconnectMin;
    for (bool first = true; !stopping_; first = false) {
        accepted_ = false;
        Take_Logged_Errors();
        if (willSource_)
            if (const std::optional<Message> will = willSource_())
                mosquitto_will_set(mosq_, will->topic.c_str(), static_cast<int>(will->payload.size()),
                                   will->payload.data(), QOS, will->retain);
        const auto started = steady_clock::now();
        int rc = first ? mosquitto_connect_async(mosq_, config_.host.c_str(), config_.Port(),
                                                 static_cast<int>(Seconds(config_.keepalive)))
                       : mosquitto_reconnect_async(mosq_);
        int error = errno;
        bool timedOut = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            // A broker that never answers (a dead route, packets dropped)
            // leaves the connection half made for as long as the network
            // lets it: given up after connect_timeout.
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
        for (const auto until = steady_clock::now() + Jittered(pause, random);
             !stopping_ && steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!accepted_)
            pause = std::min(pause * 2, config_.reconnectMax);
    }
}

// What the client library logged as errors since the last call: the only
// place where it tells OpenSSL's reason for a failed handshake.
std::string Link::Take_Logged_Errors() const
{
    std::lock_guard lock(loggedMutex_);
    return std::exchange(logged_, {});
}

std::optional<int> Link::Publish(const std::string &topic, const std::string &payload, bool retain)
{
    int mid = 0;
    const int rc =
        mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), QOS, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return std::nullopt;
    return mid;
}

std::optional<int> Link::Respond(const std::string &topic, const std::string &payload, const std::string &correlation)
{
    mosquitto_property *properties = nullptr;
    if (!correlation.empty() &&
        mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                      static_cast<std::uint16_t>(correlation.size())) != MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return std::nullopt;
    }
    int mid = 0;
    const int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                        QOS, false, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS)
        return std::nullopt;
    return mid;
}

std::string Link::Subscribe(std::vector<std::string> filters)
{
    std::vector<char *> pointers;
    for (std::string &filter : filters)
        pointers.push_back(filter.data());
    const int options = config_.protocol == 5 ? MQTT_SUB_OPT_RETAIN_AS_PUBLISHED | MQTT_SUB_OPT_SEND_RETAIN_NEVER : 0;
    const int rc = mosquitto_subscribe_multiple(mosq_, nullptr, static_cast<int>(pointers.size()), pointers.data(), QOS,
                                                options, nullptr);
    return rc == MOSQ_ERR_SUCCESS ? "" : Error_Text(rc);
}

std::string Link::Reason(const Unreachable &why)
{
    const std::string code = why.rc == MOSQ_ERR_ERRNO ? std::strerror(why.error) : mosquitto_strerror(why.rc);
    if (why.detail.empty())
        return code;
    if (why.rc == MOSQ_ERR_TLS)
        return "TLS: " + why.detail;
    return why.detail;
}

std::string Link::Refusal(int rc) { return mosquitto_connack_string(rc); }

std::string Link::Lost_Reason(int rc) const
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

} // namespace kestrun::mqtt
