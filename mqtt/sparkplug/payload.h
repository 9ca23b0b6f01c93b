// Sparkplug B payloads: what the edge node publishes and the commands it
// takes, as plain values, and their protobuf form (sparkplug_b.proto beside
// this file, compiled with protoc-c at build time).
//
// Only what the daemon uses has a value type here: booleans, unsigned and
// signed 64-bit numbers and strings, for metrics and their properties; a
// decoded metric of any other type keeps its type and no value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrun::mqtt::sparkplug {

// The data types' numbers, as the schema's DataType enumeration has them.
enum class DataType : std::uint32_t {
    Unknown = 0,
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
    DateTime = 13,
    Text = 14,
};

// No value (an explicit null), a boolean, a number, a string.
using Value = std::variant<std::monostate, bool, std::uint64_t, std::string>;

struct Property {
    std::string key;
    DataType type = DataType::String;
    Value value;
};

struct Metric {
    std::string name; // empty: known by its alias only (after the birth)
    std::optional<std::uint64_t> alias;
    std::optional<std::uint64_t> timestamp; // ms since the epoch: when the value was read
    DataType type = DataType::Unknown;
    bool historical = false; // a change held back and delivered late
    Value value;             // std::monostate: null
    std::vector<Property> properties;
};

struct Payload {
    std::optional<std::uint64_t> timestamp; // ms since the epoch: when the message was made
    std::optional<std::uint64_t> seq;
    std::vector<Metric> metrics;
};

// The protobuf bytes of a payload.
std::string Encode(const Payload &payload);
// A payload from protobuf bytes; nothing when they are not one.
std::optional<Payload> Decode(std::string_view bytes);

// Milliseconds since the epoch, as every Sparkplug timestamp is.
std::uint64_t Milliseconds(std::chrono::system_clock::time_point time);

} // namespace kestrun::mqtt::sparkplug
