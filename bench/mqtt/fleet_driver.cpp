// The fleet benchmark's load and stopwatch: changes an input of every board
// about once a second (straight into the boards' state files, as
// `kestrun-sim set` does), sends output commands one at a time, and times
// both ends in this one process with one clock:
//   input change  -> the change's event at a subscriber,
//   command sent  -> the output register changed.
// Prints one JSON object with the figures.
//
//   fleet_driver PORT PREFIX SECONDS FORMAT STATE_FILE...
// (board i is <PREFIX>/fleet-<i>, on STATE_FILE i; FORMAT json, sparkplug or
// both: the daemons' topics. With Sparkplug, board i is the edge node
// fleet-<i> of the group PREFIX, read from its NDATA and commanded by NCMD;
// with both, both are timed side by side, the commands alternating, and
// each format's bytes per change are counted: topic and payload.)
#include "items.h"
#include "node.h"
#include "payload.h"

#include <kestrun_sim/simulated_board.h>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Board {
    std::unique_ptr<kestrun::sim::Board> sim;
    std::vector<Clock::time_point> changed;             // GPI2's change n was made at changed[n]
    std::map<std::uint64_t, Clock::time_point> arrived; // seq of a GPI2 event -> its first arrival
    std::vector<Clock::time_point> data;                // GPI2's NDATA, as they arrived
    bool high = false;
};

std::mutex mutex;
std::vector<Board> boards;
std::string prefix;
std::atomic<long> duplicates{0}, notices{0};
// Bytes (topic and payload) and count of GPI2's messages, per format.
std::atomic<long> jsonBytes{0}, jsonMessages{0}, sparkplugBytes{0}, sparkplugMessages{0};

void On_Data(const mosquitto_message *message, Clock::time_point now)
{
    // spBv1.0/<prefix>/NDATA/fleet-<i>
    const std::string topic = message->topic;
    const auto dash = topic.rfind('-');
    const std::size_t index = std::stoul(topic.substr(dash + 1));
    const auto payload = kestrun::mqtt::sparkplug::Decode(
        std::string_view(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen)));
    if (!payload || index >= boards.size())
        return;
    static const std::uint64_t gpi2 = kestrun::mqtt::sparkplug::Node::Alias(kestrun::core::Gpi(2));
    for (const auto &metric : payload->metrics)
        if (metric.alias == gpi2) {
            sparkplugBytes += static_cast<long>(topic.size()) + message->payloadlen;
            ++sparkplugMessages;
            std::lock_guard lock(mutex);
            boards[index].data.push_back(now);
        }
}

void On_Message(mosquitto *, void *, const mosquitto_message *message)
{
    const auto now = Clock::now();
    const std::string topic = message->topic;
    if (topic.starts_with("spBv1.0/")) {
        On_Data(message, now);
        return;
    }
    // <prefix>/fleet-<i>/events
    const auto start = prefix.size() + 7;
    const auto slash = topic.find('/', start);
    if (slash == std::string::npos)
        return;
    const std::size_t index = std::stoul(topic.substr(start, slash - start));
    const auto payload = nlohmann::json::parse(
        std::string(static_cast<const char *>(message->payload), static_cast<std::size_t>(message->payloadlen)),
        nullptr, false);
    if (payload.is_discarded() || index >= boards.size())
        return;
    if (payload.contains("dropped")) {
        ++notices;
        return;
    }
    // The commands' own changes of GPO1 are events too, between GPI2's.
    if (payload.value("name", "") != "gpi2")
        return;
    jsonBytes += static_cast<long>(topic.size()) + message->payloadlen;
    ++jsonMessages;
    std::lock_guard lock(mutex);
    if (!boards[index].arrived.emplace(payload["seq"].get<std::uint64_t>(), now).second)
        ++duplicates;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

nlohmann::json Summary(const std::vector<double> &ms)
{
    return {{"count", ms.size()},
            {"p50_ms", Percentile(ms, 50)},
            {"p99_ms", Percentile(ms, 99)},
            {"max_ms", ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end())}};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Mean(long bytes, long messages)
{
    return messages == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(messages);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::cerr << "usage: fleet_driver PORT PREFIX SECONDS FORMAT STATE_FILE...\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    prefix = argv[2];
    const auto duration = std::chrono::seconds(std::stoi(argv[3]));
    const std::string format = argv[4];
    const bool json = format != "sparkplug", sparkplug = format != "json";
    for (int i = 5; i < argc; ++i)
        boards.push_back(Board{kestrun::sim::Board::Open(argv[i]), {}, {}, {}, false});
    const std::size_t count = boards.size();

    mosquitto_lib_init();
    mosquitto *events = mosquitto_new("fleet-bench-events", true, nullptr);
    mosquitto *commands = mosquitto_new("fleet-bench-commands", true, nullptr);
    mosquitto_message_callback_set(events, On_Message);
    if (mosquitto_connect(events, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(commands, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::cerr << "fleet_driver: cannot connect to the broker\n";
        return 1;
    }
    const std::string filter = prefix + "/+/events", data = "spBv1.0/" + prefix + "/NDATA/+";
    if (json)
        mosquitto_subscribe(events, nullptr, filter.c_str(), 1);
    if (sparkplug)
        mosquitto_subscribe(events, nullptr, data.c_str(), 1);
    mosquitto_loop_start(events);
    mosquitto_loop_start(commands);
    std::this_thread::sleep_for(1s); // the subscription in place

    // Commands, one at a time, each timed until its register shows it.
    std::vector<double> commandMs, ncmdMs;
    std::atomic<bool> done{false};
    std::thread commander([&] {
        for (std::size_t n = 0; !done; ++n) {
            const std::size_t i = (n * 37) % count; // spread over the fleet
            const bool high = (n / count) % 2 == 0;
            // With both, every other command is an NCMD.
            const bool ncmd = sparkplug && (!json || n % 2 == 1);
            const auto sent = Clock::now();
            if (ncmd) {
                kestrun::mqtt::sparkplug::Payload payload;
                kestrun::mqtt::sparkplug::Metric metric;
                metric.name = "gpo1";
                metric.type = kestrun::mqtt::sparkplug::DataType::Boolean;
                metric.value = high;
                payload.metrics.push_back(metric);
                const std::string bytes = kestrun::mqtt::sparkplug::Encode(payload);
                const std::string topic = "spBv1.0/" + prefix + "/NCMD/fleet-" + std::to_string(i);
                mosquitto_publish(commands, nullptr, topic.c_str(), static_cast<int>(bytes.size()), bytes.data(), 1,
                                  false);
            } else {
                const std::string topic = prefix + "/fleet-" + std::to_string(i) + "/gpo1/set";
                const char *word = high ? "high" : "low";
                mosquitto_publish(commands, nullptr, topic.c_str(), static_cast<int>(std::strlen(word)), word, 1,
                                  false);
            }
            const auto deadline = sent + 10s;
            bool seen = false;
            while (!seen && Clock::now() < deadline) {
                {
                    std::lock_guard lock(mutex);
                    seen = kestrun::board::GPO[0].In(boards[i].sim->Read_Status().registers.gpio) == high;
                }
                if (!seen)
                    std::this_thread::sleep_for(1ms);
            }
            if (seen)
                (ncmd ? ncmdMs : commandMs).push_back(Ms(Clock::now() - sent));
            std::this_thread::sleep_for(100ms);
        }
    });

    // Inputs: board i toggles GPI2 once a second, at its own offset in the second.
    const auto start = Clock::now() + 100ms;
    const auto end = start + duration;
    for (std::size_t tick = 0;; ++tick) {
        const std::size_t i = tick % count;
        const auto when = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                      static_cast<double>(tick) / static_cast<double>(count)));
        if (when >= end)
            break;
        std::this_thread::sleep_until(when);
        std::lock_guard lock(mutex);
        boards[i].high = !boards[i].high;
        boards[i].sim->Set_Inputs({{kestrun::sim::Input::Gpi2, boards[i].high}});
        boards[i].changed.push_back(Clock::now());
    }
    done = true;
    commander.join();

    // Late events still count, up to a grace time.
    const auto grace = Clock::now() + 15s;
    for (bool complete = false; !complete && Clock::now() < grace;) {
        std::this_thread::sleep_for(100ms);
        std::lock_guard lock(mutex);
        complete = std::all_of(boards.begin(), boards.end(), [&](const Board &b) {
            return (!json || b.arrived.size() >= b.changed.size()) && (!sparkplug || b.data.size() >= b.changed.size());
        });
    }

    std::vector<double> inputMs, dataMs;
    long made = 0, lost = 0, outOfOrder = 0, dataLost = 0;
    {
        std::lock_guard lock(mutex);
        for (const Board &board : boards) {
            made += static_cast<long>(board.changed.size());
            // NDATA's seq wraps at 255: its changes are matched by arrival,
            // which the node's order and QoS 1 on one connection keep.
            for (std::size_t n = 0; sparkplug && n < board.changed.size(); ++n)
                if (n < board.data.size())
                    dataMs.push_back(Ms(board.data[n] - board.changed[n]));
                else
                    ++dataLost;
            if (!json)
                continue;
            // GPI2's events in seq order are its changes in the order made.
            Clock::time_point last{};
            auto found = board.arrived.begin();
            for (std::size_t n = 0; n < board.changed.size(); ++n, ++found) {
                if (found == board.arrived.end()) {
                    lost += static_cast<long>(board.changed.size() - n);
                    break;
                }
                if (found->second < last)
                    ++outOfOrder;
                last = found->second;
                inputMs.push_back(Ms(found->second - board.changed[n]));
            }
        }
    }
    mosquitto_disconnect(events);
    mosquitto_disconnect(commands);
    mosquitto_loop_stop(events, false);
    mosquitto_loop_stop(commands, false);
    mosquitto_destroy(events);
    mosquitto_destroy(commands);
    mosquitto_lib_cleanup();

    nlohmann::json result{
        {"boards", count}, {"seconds", duration.count()}, {"input_changes", made}, {"format", format}};
    if (json)
        result.update({{"input_to_subscriber", Summary(inputMs)},
                       {"command_to_register", Summary(commandMs)},
                       {"lost", lost},
                       {"out_of_order", outOfOrder},
                       {"duplicates", duplicates.load()},
                       {"drop_notices", notices.load()},
                       {"bytes_per_change", Mean(jsonBytes, jsonMessages)}});
    if (sparkplug)
        result["sparkplug"] = {{"input_to_host", Summary(dataMs)},
                               {"command_to_register", Summary(ncmdMs)},
                               {"lost", dataLost},
                               {"bytes_per_change", Mean(sparkplugBytes, sparkplugMessages)}};
    std::cout << result.dump() << std::endl;
    return 0;
}
