#include "torvek2/dev/state.hpp"

#include <cmath>
#include <stdexcept>

#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using nlohmann::json;

namespace {

std::string required_identity(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        throw ValueRefusal(std::string(MSG_OBSERVATION_IDENTITY));
    }
    return it->get<std::string>();
}

// JSON kinds as the store compares them: a whole number is one kind however
// the parser stored it, and neither a float nor a Boolean is one.
enum class Kind { null, boolean, integer, real, text, list, object };

Kind kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return Kind::boolean;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return Kind::integer;
        case json::value_t::number_float: return Kind::real;
        case json::value_t::string: return Kind::text;
        case json::value_t::array: return Kind::list;
        case json::value_t::object: return Kind::object;
        default: return Kind::null;
    }
}

}  // namespace

Observation::Observation(const json& record) {
    const auto at = record.find("observed_at");
    const std::optional<base::WallTime> instant =
        at != record.end() && at->is_string() ? parse_zoned_time(at->get_ref<const std::string&>()) : std::nullopt;
    if (!instant) throw ValueRefusal(std::string(MSG_OBSERVATION_ZONE));
    instant_ = *instant;
    observed_at_ = at->get<std::string>();
    id_ = required_identity(record, "id");
    key_ = required_identity(record, "key");
    source_ = required_identity(record, "source");
    source_version_ = required_identity(record, "source_version");
    session_ = required_identity(record, "session");
    const auto scope = record.find("scope");
    static const std::set<std::string, std::less<>> scopes = {"static", "synthetic", "recorded", "current"};
    if (scope == record.end() || !scope->is_string() || !scopes.contains(scope->get_ref<const std::string&>())) {
        throw ValueRefusal(std::string(MSG_OBSERVATION_SCOPE));
    }
    scope_ = scope->get<std::string>();
    const auto confidence = record.find("confidence");
    if (confidence != record.end()) {
        if (!confidence->is_number() || !std::isfinite(confidence->get<double>()) || confidence->get<double>() < 0 ||
            confidence->get<double>() > 1) {
            throw ValueRefusal(std::string(MSG_OBSERVATION_CONFIDENCE));
        }
        confidence_ = confidence->get<double>();
    }
    const auto uncertainty = record.find("uncertainty");
    if (uncertainty != record.end() && !uncertainty->is_null()) uncertainty_ = uncertainty->get<std::string>();
    const auto value = record.find("value");
    if (value != record.end()) value_ = *value;
}

json Observation::to_json() const {
    return {{"id", id_},         {"key", key_},       {"value", value_},          {"source", source_},
            {"source_version", source_version_},      {"observed_at", observed_at_},
            {"scope", scope_},   {"session", session_}, {"confidence", confidence_}, {"uncertainty", uncertainty_}};
}

State::State(json schema, std::string session, const json& history)
    : schema_(std::move(schema)), session_(std::move(session)) {
    for (const json& entry : history) add(Observation(entry));
}

void State::add(const Observation& observation) {
    const auto declared = schema_.find(observation.key());
    if (declared == schema_.end()) throw ValueRefusal(std::string(MSG_UNDECLARED_STATE) + observation.key());
    const json& value = observation.value();
    if (!value.is_null()) {
        const json type = declared->is_object() ? declared->value("type", json()) : json();
        const std::string name = type.is_string() ? type.get<std::string>() : "";
        Kind wanted;
        if (name == "bool") wanted = Kind::boolean;
        else if (name == "int") wanted = Kind::integer;
        else if (name == "str") wanted = Kind::text;
        else if (name == "list") wanted = Kind::list;
        else throw ValueRefusal(std::string(MSG_UNKNOWN_STATE_SCHEMA_TYPE) + observation.key());
        if (kind_of(value) != wanted) throw ValueRefusal(std::string(MSG_INVALID_STATE_TYPE) + observation.key());
    }
    if (const auto known = by_id_.find(observation.id()); known != by_id_.end()) {
        if (history_[known->second] == observation) return;
        throw ValueRefusal(std::string(MSG_OBSERVATION_REUSED));
    }
    const std::size_t index = history_.size();
    history_.push_back(observation);
    by_id_.emplace(observation.id(), index);
    if (observation.session() != session_ || (observation.scope() != "synthetic" && observation.scope() != "current")) {
        return;
    }
    const auto latest = latest_.find(observation.key());
    if (latest == latest_.end() || observation.instant() > history_[latest->second].instant()) {
        latest_[observation.key()] = index;
        conflicts_.erase(observation.key());
    } else if (observation.instant() == history_[latest->second].instant() &&
               observation.value() != history_[latest->second].value()) {
        conflicts_.insert(observation.key());
    }
}

std::optional<std::size_t> State::latest_index(std::string_view key) const {
    const auto it = latest_.find(key);
    if (it == latest_.end()) return std::nullopt;
    return it->second;
}

std::optional<json> State::value(std::string_view key) const {
    const auto index = latest_index(key);
    if (!index || conflicted(key)) return std::nullopt;
    const Observation& latest = history_[*index];
    if (latest.confidence() < 1 || !latest.uncertainty().empty()) return std::nullopt;
    return latest.value();
}

bool State::holds(const json& condition, const json& parameters) const {
    const std::optional<json> actual = value(condition.at("key").get<std::string>());
    if (!actual) return false;
    json expected;
    if (const auto param = condition.find("param"); param != condition.end()) {
        const auto named = parameters.find(param->get<std::string>());
        if (named != parameters.end()) expected = *named;
    } else {
        expected = condition.value("value", json());
    }
    const std::string op = condition.value("op", std::string("eq"));
    if (op == "eq") return kind_of(*actual) == kind_of(expected) && *actual == expected;
    if (op == "gte") {
        return kind_of(*actual) == Kind::integer && kind_of(expected) == Kind::integer &&
               actual->get<std::int64_t>() >= expected.get<std::int64_t>();
    }
    throw ValueRefusal(std::string(MSG_UNKNOWN_PREDICATE) + op);
}

json State::export_history() const {
    json out = json::array();
    for (const Observation& observation : history_) out.push_back(observation.to_json());
    return out;
}

}  // namespace torvek2
