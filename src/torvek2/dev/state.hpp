// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The synthetic executor's facts: an Observation is one immutable fact with
// its provenance, checked when it is made; a State is the typed fact store of
// one run, with the whole history in arrival order, the fact that currently
// holds per key, and the keys whose current value is contested.
//
// Only facts of the store's own session and of scope "synthetic" or
// "current" can become current; a later instant replaces, an equal instant
// with another value contests. Threads: one (the executor's).

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_OBSERVATION_ZONE = "Observation time requires an explicit timezone";
inline constexpr std::string_view MSG_OBSERVATION_IDENTITY = "Observation identity/source/version is required";
inline constexpr std::string_view MSG_OBSERVATION_SCOPE = "Unknown observation scope";
inline constexpr std::string_view MSG_OBSERVATION_CONFIDENCE = "Invalid confidence";
inline constexpr std::string_view MSG_UNDECLARED_STATE = "Undeclared state field: ";
inline constexpr std::string_view MSG_INVALID_STATE_TYPE = "Invalid state type: ";
inline constexpr std::string_view MSG_UNKNOWN_STATE_SCHEMA_TYPE = "Unknown state schema type: ";
inline constexpr std::string_view MSG_OBSERVATION_REUSED = "Observation id reused with different evidence";
inline constexpr std::string_view MSG_UNKNOWN_PREDICATE = "Unknown predicate: ";

class Observation {
public:
    // From a record with the ten fields (`confidence` defaults to 1.0,
    // `uncertainty` to ""); std::invalid_argument with the messages above.
    explicit Observation(const nlohmann::json& record);

    const std::string& id() const { return id_; }
    const std::string& key() const { return key_; }
    const nlohmann::json& value() const { return value_; }
    const std::string& source() const { return source_; }
    const std::string& source_version() const { return source_version_; }
    const std::string& observed_at() const { return observed_at_; }
    const std::string& scope() const { return scope_; }
    const std::string& session() const { return session_; }
    double confidence() const { return confidence_; }
    const std::string& uncertainty() const { return uncertainty_; }
    // The absolute instant of observed_at, so offsets compare correctly.
    base::WallTime instant() const { return instant_; }

    // The ten fields as an object.
    nlohmann::json to_json() const;
    bool operator==(const Observation& other) const { return to_json() == other.to_json(); }

private:
    std::string id_, key_;
    nlohmann::json value_;
    std::string source_, source_version_, observed_at_, scope_, session_;
    double confidence_ = 1.0;
    std::string uncertainty_;
    base::WallTime instant_;
};

class State {
public:
    // `schema`: state key to {type: bool|int|str|list}; `history` is replayed
    // through add() in order.
    State(nlohmann::json schema, std::string session, const nlohmann::json& history = nlohmann::json::array());

    // Stores one observation (std::invalid_argument for an undeclared key, a
    // value of another type, or a reused id with other evidence; an identical
    // repeat is ignored).
    void add(const Observation& observation);
    // The value that currently holds; nothing when none, contested, of
    // confidence below 1 or carrying an uncertainty.
    std::optional<nlohmann::json> value(std::string_view key) const;
    // A condition {key, param | value, op eq|gte} against the current value.
    bool holds(const nlohmann::json& condition, const nlohmann::json& parameters) const;

    const std::vector<Observation>& history() const { return history_; }
    // Index in history() of the observation that currently holds `key`.
    std::optional<std::size_t> latest_index(std::string_view key) const;
    bool conflicted(std::string_view key) const { return conflicts_.contains(std::string(key)); }
    // The history as a list of observation objects.
    nlohmann::json export_history() const;

private:
    nlohmann::json schema_;
    std::string session_;
    std::vector<Observation> history_;
    std::map<std::string, std::size_t, std::less<>> by_id_;
    std::map<std::string, std::size_t, std::less<>> latest_;
    std::set<std::string, std::less<>> conflicts_;
};

}  // namespace torvek2
