// The fleet benchmark's load and stopwatch: changes an input of every board
// about once a second (straight into the boards' state files, as
// `kestrun-sim set` does), sends output commands one at a time, and times
// both ends in this one process with one clock:
//   input change  -> the change's event at a subscriber,
//   command sent  -> the output register changed.
// Prints one JSON object with the figures.
//
//   fleet_driver PORT PREFIX SECONDS STATE_FILE...
// (board i is <PREFIX>/fleet-<i>, on STATE_FILE i)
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
    bool high = false;
};

std::mutex mutex;
std::vector<Board> boards;
std::string prefix;
std::atomic<long> duplicates{0}, notices{0};

void On_Message(mosquitto *, void *, const mosquitto_message *message)
{
    const auto now = Clock::now();
    const std::string topic = message->topic;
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::cerr << "usage: fleet_driver PORT PREFIX SECONDS STATE_FILE...\n";
        return 2;
    }
    const int port = std::stoi(argv[1]);
    prefix = argv[2];
    const auto duration = std::chrono::seconds(std::stoi(argv[3]));
    for (int i = 4; i < argc; ++i)
        boards.push_back(Board{kestrun::sim::Board::Open(argv[i]), {}, {}, false});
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
    const std::string filter = prefix + "/+/events";
    mosquitto_subscribe(events, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(events);
    mosquitto_loop_start(commands);
    std::this_thread::sleep_for(1s); // the subscription in place

    // Commands, one at a time, each timed until its register shows it.
    std::vector<double> commandMs;
    std::atomic<bool> done{false};
    std::thread commander([&] {
        for (std::size_t n = 0; !done; ++n) {
            const std::size_t i = (n * 37) % count; // spread over the fleet
            const bool high = (n / count) % 2 == 0;
            const std::string topic = prefix + "/fleet-" + std::to_string(i) + "/gpo1/set";
            const char *word = high ? "high" : "low";
            const auto sent = Clock::now();
            mosquitto_publish(commands, nullptr, topic.c_str(), static_cast<int>(std::strlen(word)), word, 1, false);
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
                commandMs.push_back(Ms(Clock::now() - sent));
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
        complete = std::all_of(boards.begin(), boards.end(),
                               [](const Board &b) { return b.arrived.size() >= b.changed.size(); });
    }

    std::vector<double> inputMs;
    long made = 0, lost = 0, outOfOrder = 0;
    {
        std::lock_guard lock(mutex);
        for (const Board &board : boards) {
            made += static_cast<long>(board.changed.size());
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

    nlohmann::json result{{"boards", count},
                          {"seconds", duration.count()},
                          {"input_changes", made},
                          {"input_to_subscriber", Summary(inputMs)},
                          {"command_to_register", Summary(commandMs)},
                          {"lost", lost},
                          {"out_of_order", outOfOrder},
                          {"duplicates", duplicates.load()},
                          {"drop_notices", notices.load()}};
    std::cout << result.dump() << std::endl;
    return 0;
}
