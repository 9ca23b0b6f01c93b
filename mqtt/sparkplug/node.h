// The board as a Sparkplug B edge node: its topics, its birth and death
// certificates, a change as a data message, and what a command message asks
// for. No client library here: the daemon publishes what this makes and
// hands it what the broker delivers.
//
// Every item of the board's table is a metric named by its topic (gpo1,
// power-on-delay/time ...), with an alias (its place in the table, from 1):
// a two-state item a Boolean (true: the state of value 1, "high", "on",
// "enabled", "3.5g"), a time setting a String of its word ("30s"). The
// birth gives each metric its properties: `words` (the words of its values:
// for a Boolean the false one then the true one, for a time every word of
// its table) and, for a time, `seconds` (the seconds each of those words
// stands for). With a device id, the items are that device's metrics
// (DBIRTH, DDATA, DCMD) and the node's own are only bdSeq, the node
// properties and Node Control/Rebirth.
#pragma once

#include "items.h"
#include "payload.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::mqtt::sparkplug {

inline constexpr std::string_view NAMESPACE = "spBv1.0";
inline constexpr std::string_view BD_SEQ = "bdSeq";
inline constexpr std::string_view REBIRTH = "Node Control/Rebirth";
inline constexpr std::string_view LIBRARY_VERSION = "Properties/Library_Version";
inline constexpr std::string_view BOARD_ID = "Properties/Board_Id";
// How many changes the queue dropped, when full, in this run (UInt64).
inline constexpr std::string_view DROPPED = "Queue/Dropped Changes";

struct Settings {
    std::string group;       // the group id
    std::string node;        // the edge node id
    std::string device;      // empty: the items are the node's own metrics
    std::string primaryHost; // empty: no primary host application to wait for
};

struct Message {
    std::string topic;
    std::string payload;
};

// Every item's value by the table's order, nothing where it is not known.
using Values = std::array<std::optional<int>, core::ITEM_COUNT>;

class Node {
public:
    Node(Settings settings, std::string libraryVersion, std::string boardId);

    const Settings &Config() const { return settings_; }

    // spBv1.0/<group>/<type>/<node>, and /<device> after it for a device's.
    std::string Topic(std::string_view type) const;
    std::string Device_Topic(std::string_view type) const;
    // spBv1.0/STATE/<primary host>; empty without one.
    std::string State_Topic() const;
    // What to subscribe to for commands: NCMD, and DCMD with a device.
    std::vector<std::string> Command_Topics() const;

    // A new connection with this bdSeq: nothing is born on it yet.
    void Start_Session(std::uint8_t bdSeq);
    std::uint8_t Bd_Seq() const { return bdSeq_; }
    // NDEATH with a session's bdSeq: the will of its connection. Reads
    // only the settings: the network thread makes its wills with it.
    Message Death(std::uint8_t bdSeq) const;
    // NBIRTH (and DBIRTH with a device) for the values as they are now;
    // the message sequence starts again at 0 with it.
    std::vector<Message> Birth(const Values &values, std::uint64_t dropped, std::chrono::system_clock::time_point now);
    // One item's change as NDATA (DDATA with a device), with the time it
    // was read and the next seq; `historical`: held back, delivered late.
    Message Data(const core::Item &item, int value, std::chrono::system_clock::time_point seen, bool historical,
                 std::chrono::system_clock::time_point now);
    // The count of dropped changes is now `dropped`, since `time`: an NDATA.
    Message Dropped(std::uint64_t dropped, std::chrono::system_clock::time_point time, bool historical,
                    std::chrono::system_clock::time_point now);
    // The seq the last message carried.
    std::uint8_t Seq() const { return seq_; }

    // A message on the primary host's STATE topic: true online, false
    // offline; nothing for one that is malformed or older than the last.
    std::optional<bool> Host_State(std::string_view payload);

    // What a command message asks: items to set (each with the word the
    // JSON topics' command would carry, so that both take the same rules),
    // a rebirth, and the metrics refused for what they are (unknown, of
    // the wrong type, not settable), with why.
    struct Request {
        const core::Item *item;
        std::string word;
    };
    struct Command {
        std::vector<Request> requests;
        bool rebirth = false;
        std::vector<std::string> refused;
    };
    // Nothing when the topic is not one of Command_Topics() or the payload
    // is no Sparkplug payload.
    std::optional<Command> Parse_Command(std::string_view topic, std::string_view payload) const;

    // An item's metric in a birth: typed, named, with its alias and
    // properties; its value or null.
    static Metric Item_Metric(const core::Item &item, std::optional<int> value);
    static std::uint64_t Alias(const core::Item &item);
    static std::uint64_t Rebirth_Alias() { return core::ITEM_COUNT + 1; }
    static std::uint64_t Dropped_Alias() { return core::ITEM_COUNT + 2; }

private:
    std::uint8_t Next_Seq();

    Settings settings_;
    std::string libraryVersion_;
    std::string boardId_;
    std::uint8_t bdSeq_ = 0;
    std::uint8_t seq_ = 0;
    std::optional<std::uint64_t> hostTime_; // of the last STATE message taken
};

} // namespace kestrun::mqtt::sparkplug
