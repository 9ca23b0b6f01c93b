// The daemon's Sparkplug B session: which bdSeq each connection carries
// (kept across runs in the queue file), when the node is born (at once on
// a connection, or once the primary host application says it is online),
// and which changes go out as historical data.
//
// The network thread asks for the will before each connection attempt;
// everything else happens on the daemon's thread.
#pragma once

#include "config.h"
#include "node.h"
#include "outbox.h"

#include <atomic>
#include <optional>

namespace kestrun::mqtt::sparkplug {

// The name of the next bdSeq in the queue file's values.
inline constexpr const char *BD_SEQ_VALUE = "sparkplug_next_bdseq";
// An NCMD or DCMD payload may be at most this long: a host sends a few
// metrics at a time.
inline constexpr std::size_t MAX_COMMAND_PAYLOAD = 64 * 1024;

class Edge {
public:
    Edge(const Config &config, std::string libraryVersion);
    // Before the first connection: the bdSeq the last run kept, nothing on
    // a first run (0).
    void Continue_From(std::optional<std::int64_t> nextBdSeq) { nextBdSeq_ = nextBdSeq.value_or(0) & 0xff; }

    // The network thread, before each connection attempt: the NDEATH that
    // is its will, with the attempt's bdSeq (one more than the last's).
    Message Next_Will();

    // Topics to subscribe to on every connection: the host's STATE, the
    // node's (and device's) commands.
    std::vector<std::string> Subscriptions() const;
    bool Is_Ours(std::string_view topic) const;

    // The broker accepted the connection of the last will: returns the
    // bdSeq the next run starts from, for the queue file.
    std::int64_t Connected();
    void Disconnected();
    // Without a primary host, a connection is enough for a birth; with
    // one, the host must be online too.
    bool Wants_Birth() const { return connected_ && !born_ && (!waitForHost_ || hostOnline_); }
    // NBIRTH (and DBIRTH) for these values; data may follow.
    std::vector<Message> Birth(const Values &values);
    bool Born() const { return born_; }

    // The host's STATE: going offline ends the birth (changes wait in the
    // queue); coming back online is a Wants_Birth(). Returns what it says,
    // nothing for a stale or malformed message.
    std::optional<bool> Host_State(std::string_view payload);

    // A change of the queue as NDATA (DDATA); historical when it was seen
    // before the birth it goes out after. A notice of dropped changes, or a
    // change of no item of the table, is an NDATA of the count of dropped
    // changes.
    Message Data(const Change &change);

    // A command message; nothing when it is not one of ours.
    std::optional<Node::Command> Command(std::string_view topic, std::string_view payload) const
    {
        return node_.Parse_Command(topic, payload);
    }
    // The NDEATH of the current connection, for a clean stop.
    Message Death() const { return node_.Death(node_.Bd_Seq()); }
    // The rebirth's reply: the birth again, on the same connection.
    void Rebirth() { born_ = false; }

    const Node &Edge_Node() const { return node_; }

private:
    Node node_;
    const bool waitForHost_;
    std::atomic<std::int64_t> nextBdSeq_{0};
    std::atomic<std::int64_t> willBdSeq_{0}; // of the last attempt
    bool connected_ = false;
    bool born_ = false;
    bool hostOnline_ = false;
    std::chrono::system_clock::time_point bornAt_{};
    std::uint64_t dropped_ = 0; // changes the queue dropped in this run, as told
};

} // namespace kestrun::mqtt::sparkplug
