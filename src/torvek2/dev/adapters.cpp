#include "torvek2/dev/adapters.hpp"

#include <chrono>
#include <stdexcept>

#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using nlohmann::json;

SyntheticAdapter::SyntheticAdapter(Catalog catalog, json fixture, std::string session, std::int64_t cursor,
                                   std::string epoch)
    : catalog_(std::move(catalog)),
      fixture_(std::move(fixture)),
      session_(std::move(session)),
      cursor_(cursor),
      epoch_(std::move(epoch)),
      epoch_instant_(stamp(epoch_)),
      tape_(catalog_) {
    if (!fixture_.is_object() || fixture_.value("mode", json()) != "synthetic" ||
        !fixture_.value("schema", json()).is_number_integer() || fixture_.value("schema", json()) != 1) {
        throw ValueRefusal(std::string(MSG_FIXTURE_NOT_SYNTHETIC));
    }
    fingerprint_ = escaped_fingerprint(fixture_);
}

std::vector<Observation> SyntheticAdapter::facts(const json& facts, std::int64_t event_number) const {
    const std::string at = base::iso_utc(epoch_instant_ + std::chrono::microseconds(event_number + 1));
    const std::string source = "synthetic:" + fixture_.value("id", std::string());
    const json version = fixture_.value("version", json());
    std::vector<Observation> out;
    if (!facts.is_object()) return out;
    for (const auto& [key, value] : facts.items()) {
        out.emplace_back(json{{"id", session_ + ":" + std::to_string(event_number) + ":" + key},
                              {"key", key},
                              {"value", value},
                              {"source", source},
                              {"source_version", version},
                              {"observed_at", at},
                              {"scope", "synthetic"},
                              {"session", session_}});
    }
    return out;
}

std::vector<Observation> SyntheticAdapter::seed() const { return facts(fixture_.value("seed", json::object()), -1); }

const json* SyntheticAdapter::next_event(std::string_view action) const {
    const auto events = fixture_.find("events");
    if (events == fixture_.end() || !events->is_array() || cursor_ < 0 ||
        static_cast<std::size_t>(cursor_) >= events->size()) {
        return nullptr;
    }
    const json& event = (*events)[static_cast<std::size_t>(cursor_)];
    return event.value("action", json()) == action ? &event : nullptr;
}

Outcome SyntheticAdapter::perform(const ActionRequest& request) {
    const json* event = next_event(request.action);
    if (!event) return Outcome{"waiting", {}, "fixture_has_no_matching_event", json::object()};
    ++cursor_;
    const json& contract = catalog_.contracts().at("actions").at(request.action);
    json details = {{"adapter", "synthetic"},
                    {"game_input_count", 0},
                    {"request", request.action},
                    {"semantic_effects", ADAPTER_SEMANTIC_EFFECTS}};
    const json tape = contract.at("tape");
    if (tape.is_string() && !tape.get_ref<const std::string&>().empty()) {
        details["recorded_tape"] = tape_.run_tape(tape.get<std::string>());
        details["tape_limit"] = ADAPTER_TAPE_LIMIT;
    }
    const json reason = event->value("reason", json());
    return Outcome{event->value("status", std::string()), facts(event->value("facts", json::object()), cursor_),
                   reason.is_string() ? reason.get<std::string>() : std::string(), std::move(details)};
}

Outcome SyntheticAdapter::observe() {
    const json* event = next_event("$observe");
    if (!event) return Outcome{"waiting", {}, "no_additional_observation", json::object()};
    ++cursor_;
    return Outcome{"observed", facts(event->value("facts", json::object()), cursor_), "", json::object()};
}

}  // namespace torvek2
