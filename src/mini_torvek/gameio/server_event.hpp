// Private header: source files include it, no header does (a server event is a JSON object).
#pragma once
// The decoded server event of the capture (packet_protocol.hpp): the JSON
// object itself, with the typed fields and envelope a hot consumer reads.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/gameio/packet_protocol.hpp"

namespace mini_torvek {

// The envelope of a delivered event, typed: its `at` when that is a finite
// number, and its `flow`. Only `stamp_flow` makes one, and only for an object
// without an `epoch` of its own (the epoch is then the flow's leading digits).
struct EventEnvelope {
    std::optional<double> at;
    std::string flow;
};

// A decoded server event: an object with `kind`, the decoder's fields, `at`
// (capture time in wall-clock seconds, when known) and, once delivered by a
// capture, `flow`. It is the JSON object itself; a decoder may also attach
// `typed`, the same fields it wrote into the object, and a capture its
// `envelope`, so that a hot consumer reads them without walking the object.
// Code that edits a decoder's fields in the object afterwards must drop
// `typed`; code that edits `at`, `flow` or `epoch` must drop `envelope`.
// Converting to plain JSON keeps the object only.
class ServerEvent : public nlohmann::json {
public:
    using nlohmann::json::json;
    ServerEvent() = default;
    ServerEvent(const nlohmann::json& fields) : nlohmann::json(fields) {}
    ServerEvent(nlohmann::json&& fields) : nlohmann::json(std::move(fields)) {}

    std::shared_ptr<const TypedEventFields> typed;
    std::optional<EventEnvelope> envelope;
};

}  // namespace mini_torvek

// JSON made from a server event is a copy of its object: without this, the
// library's generic conversion would take the derived type for a container.
template <>
struct nlohmann::adl_serializer<mini_torvek::ServerEvent> {
    static void to_json(nlohmann::json& out, const mini_torvek::ServerEvent& event) {
        out = static_cast<const nlohmann::json&>(event);
    }
    static void from_json(const nlohmann::json& in, mini_torvek::ServerEvent& event) {
        static_cast<nlohmann::json&>(event) = in;
        event.typed.reset();
        event.envelope.reset();
    }
};
