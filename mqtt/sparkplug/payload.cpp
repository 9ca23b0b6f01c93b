/*
 * Turns the plain Payload values into protobuf bytes and back, through the structures protobuf-c
 * generates. Encode fills a tree of those structures, whose strings still belong to the caller's
 * Payload and whose nodes a local Pieces owns, then packs the tree in one go before either can
 * disappear. Decode goes the other way: it unpacks into a tree protobuf-c allocates, copies what
 * it needs into a Payload and frees the tree. Optional fields carry a has_ flag beside them, so a
 * field that is absent and one that is zero stay distinct in both directions.
 */
#include "payload.h"

#include "sparkplug_b.pb-c.h"

#include <memory>

namespace kestrun::mqtt::sparkplug {

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

// protobuf-c's structures point at their strings and children: these keep
// them alive while a payload is packed.
struct Pieces {
    // Each node has its own allocation, so the raw pointers between nodes stay valid when these
    // vectors grow. Holding the nodes by value would leave those pointers dangling at the first
    // reallocation.
    std::vector<std::unique_ptr<PbMetric>> metrics;
    std::vector<std::unique_ptr<PbPropertySet>> sets;
    std::vector<std::unique_ptr<PbPropertyValue>> values;
    std::vector<std::unique_ptr<PbPropertyValue *[]>> valueArrays;
    std::vector<std::unique_ptr<char *[]>> keyArrays;
};

// The structures want a mutable char *, but packing only reads it. Nothing is copied: the string
// must outlive the pack and stay unchanged until then. Its length is taken up to the first NUL, so
// anything after an embedded one is not sent.
char *Text(const std::string &text) { return const_cast<char *>(text.c_str()); }

// Tells which number field carries a type: the 64-bit one for these three, the 32-bit one for the
// rest. The declared type decides, not the size of the number.
bool Is_Long(DataType type)
{
    return type == DataType::Int64 || type == DataType::UInt64 || type == DataType::DateTime;
}

void Put_Property(PbPropertyValue &out, const Property &property)
{
    out.has_type = true;
    out.type = static_cast<std::uint32_t>(property.type);
    // A null sets no value field at all, only the flag; Decode finds no value case and gives
    // std::monostate again.
    if (std::holds_alternative<std::monostate>(property.value)) {
        out.has_is_null = true;
        out.is_null = true;
    } else if (const bool *flag = std::get_if<bool>(&property.value)) {
        out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
        out.boolean_value = *flag;
    } else if (const std::uint64_t *number = std::get_if<std::uint64_t>(&property.value)) {
        if (Is_Long(property.type)) {
            out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE;
            out.long_value = *number;
        } else {
            out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
            // Keeps the low 32 bits: 4294967301 under a UInt32 type would go out as 5.
            out.int_value = static_cast<std::uint32_t>(*number);
        }
    } else {
        out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
        out.string_value = Text(std::get<std::string>(property.value));
    }
}

PbPropertySet *Put_Properties(Pieces &pieces, const std::vector<Property> &properties)
{
    auto set = std::make_unique<PbPropertySet>();
    org__eclipse__tahu__protobuf__payload__property_set__init(set.get());
    // A property set is two parallel arrays, keys[i] belonging to values[i], both sized once here
    // as the count is known.
    auto keys = std::make_unique<char *[]>(properties.size());
    auto values = std::make_unique<PbPropertyValue *[]>(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i) {
        auto value = std::make_unique<PbPropertyValue>();
        org__eclipse__tahu__protobuf__payload__property_value__init(value.get());
        Put_Property(*value, properties[i]);
        keys[i] = Text(properties[i].key);
        values[i] = value.get();
        pieces.values.push_back(std::move(value));
    }
    set->n_keys = set->n_values = properties.size();
    set->keys = keys.get();
    set->values = values.get();
    // Moving a unique_ptr hands over the ownership but leaves the array where it is, so the
    // addresses stored in the set just above still hold.
    pieces.keyArrays.push_back(std::move(keys));
    pieces.valueArrays.push_back(std::move(values));
    pieces.sets.push_back(std::move(set));
    return pieces.sets.back().get();
}

// Expects `out` already initialised: what is not set here keeps protobuf-c's defaults and stays
// off the wire.
void Put_Metric(Pieces &pieces, PbMetric &out, const Metric &metric)
{
    if (!metric.name.empty())
        out.name = Text(metric.name);
    if (metric.alias) {
        out.has_alias = true;
        out.alias = *metric.alias;
    }
    if (metric.timestamp) {
        out.has_timestamp = true;
        out.timestamp = *metric.timestamp;
    }
    out.has_datatype = true;
    out.datatype = static_cast<std::uint32_t>(metric.type);
    // Sent only when true; Decode takes its absence as false.
    if (metric.historical) {
        out.has_is_historical = true;
        out.is_historical = true;
    }
    if (!metric.properties.empty())
        out.properties = Put_Properties(pieces, metric.properties);
    if (std::holds_alternative<std::monostate>(metric.value)) {
        out.has_is_null = true;
        out.is_null = true;
    } else if (const bool *flag = std::get_if<bool>(&metric.value)) {
        out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
        out.boolean_value = *flag;
    } else if (const std::uint64_t *number = std::get_if<std::uint64_t>(&metric.value)) {
        if (Is_Long(metric.type)) {
            out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            out.long_value = *number;
        } else {
            out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE;
            out.int_value = static_cast<std::uint32_t>(*number);
        }
    } else {
        out.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
        out.string_value = Text(std::get<std::string>(metric.value));
    }
}

// A metric's or a property's value as it was sent, whatever the field.
template <typename Pb, typename Case> Value Value_Of(const Pb &pb, Case boolean, Case integer, Case longer, Case string)
{
    if (pb.value_case == boolean)
        return static_cast<bool>(pb.boolean_value);
    // Widened without regard to the sign: an Int32 of -1, sent as its 32-bit pattern, comes out as
    // 4294967295.
    if (pb.value_case == integer)
        return static_cast<std::uint64_t>(pb.int_value);
    if (pb.value_case == longer)
        return static_cast<std::uint64_t>(pb.long_value);
    if (pb.value_case == string && pb.string_value != nullptr)
        return std::string(pb.string_value);
    // Floats, doubles and the other kinds of value end here, as does a message with no value
    // field.
    return std::monostate{};
}

} // namespace

std::uint64_t Milliseconds(std::chrono::system_clock::time_point time)
{
    // Fractions of a millisecond are cut off, not rounded: 1.9996 s after the epoch gives 1999.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

std::string Encode(const Payload &payload)
{
    Pieces pieces;
    PbPayload out;
    org__eclipse__tahu__protobuf__payload__init(&out);
    if (payload.timestamp) {
        out.has_timestamp = true;
        out.timestamp = *payload.timestamp;
    }
    // The flag puts a seq of 0 on the wire too, as a birth needs.
    if (payload.seq) {
        out.has_seq = true;
        out.seq = *payload.seq;
    }
    std::vector<PbMetric *> metrics;
    for (const Metric &metric : payload.metrics) {
        auto pb = std::make_unique<PbMetric>();
        org__eclipse__tahu__protobuf__payload__metric__init(pb.get());
        Put_Metric(pieces, *pb, metric);
        metrics.push_back(pb.get());
        pieces.metrics.push_back(std::move(pb));
    }
    // Taken only once the loop is done, since push_back may move the pointer array.
    out.n_metrics = metrics.size();
    out.metrics = metrics.data();
    // Packing writes exactly this many bytes with no bound of its own, so `out` must not change
    // between the two calls.
    std::string bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&out), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&out, reinterpret_cast<std::uint8_t *>(bytes.data()));
    return bytes;
}

std::optional<Payload> Decode(std::string_view bytes)
{
    // The deleter frees the whole tree on every way out, so everything returned has to be a copy.
    // Empty input is a valid protobuf message and gives a Payload with nothing set, not nullopt.
    const std::unique_ptr<PbPayload, void (*)(PbPayload *)> pb(
        org__eclipse__tahu__protobuf__payload__unpack(nullptr, bytes.size(),
                                                      reinterpret_cast<const std::uint8_t *>(bytes.data())),
        [](PbPayload *p) { org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr); });
    if (!pb)
        return std::nullopt;
    Payload payload;
    if (pb->has_timestamp)
        payload.timestamp = pb->timestamp;
    if (pb->has_seq)
        payload.seq = pb->seq;
    for (std::size_t i = 0; i < pb->n_metrics; ++i) {
        const PbMetric &in = *pb->metrics[i];
        Metric metric;
        if (in.name != nullptr)
            metric.name = in.name;
        if (in.has_alias)
            metric.alias = in.alias;
        if (in.has_timestamp)
            metric.timestamp = in.timestamp;
        // Kept as received, so it can be a number outside the enumerators.
        if (in.has_datatype)
            metric.type = static_cast<DataType>(in.datatype);
        metric.historical = in.has_is_historical && in.is_historical;
        // The null flag wins over a value sent along with it.
        if (!(in.has_is_null && in.is_null))
            metric.value = Value_Of(in, ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE,
                                    ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE,
                                    ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE,
                                    ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE);
        // Keys and values are counted separately on the wire; the shorter list decides, so 3 keys
        // with 2 values give 2 properties.
        if (in.properties != nullptr)
            for (std::size_t k = 0; k < in.properties->n_keys && k < in.properties->n_values; ++k) {
                const PbPropertyValue &value = *in.properties->values[k];
                metric.properties.push_back(
                    {in.properties->keys[k], value.has_type ? static_cast<DataType>(value.type) : DataType::Unknown,
                     Value_Of(value, ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE,
                              ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE,
                              ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_LONG_VALUE,
                              ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE)});
            }
        payload.metrics.push_back(std::move(metric));
    }
    return payload;
}

} // namespace kestrun::mqtt::sparkplug
