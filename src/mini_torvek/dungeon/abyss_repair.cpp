#include "mini_torvek/dungeon/abyss_repair.hpp"

#include <algorithm>
#include <set>

#include "mini_torvek/memory/repair_state_reader.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/log_labels.hpp"

namespace mini_torvek {

using json = nlohmann::json;

namespace {

bool contains_key(const std::string& haystack, const json& label) {
    if (!label.is_string()) return false;
    const std::string wanted = normalized(label.get<std::string>());
    return !wanted.empty() && haystack.find(wanted) != std::string::npos;
}

std::string text_of(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> amount(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

bool flag(const json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool below(const std::optional<std::int64_t>& money, const std::optional<std::int64_t>& cost) {
    return money && cost && *money < *cost;
}

std::set<std::string> text_set(const json& record, const char* key) {
    std::set<std::string> out;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const auto& value : *it) {
        if (value.is_string()) out.insert(value.get<std::string>());
    }
    return out;
}

json valid_trip(const json& value) {
    if (!value.is_object()) return nullptr;
    const auto schema = value.find("schema");
    if (schema == value.end() || !schema->is_number_integer() || *schema != 1) return nullptr;
    return value;
}

}  // namespace

std::optional<std::string> warning_kind(std::string_view text, const json* labels) {
    const json& table = labels != nullptr ? *labels : repair_route_rules().at("labels");
    const std::string key = normalized(text);
    if (key.find(normalized("취소")) == std::string::npos) return std::nullopt;
    if (contains_key(key, table.value("warning", json()))) return "combat";
    if (contains_key(key, table.value("party_warning", json()))) return "party";
    return std::nullopt;
}

json new_repair_trip() {
    return {{"schema", 1}, {"phase", "exit"}, {"payment", "unsent"}, {"wings_reserved", false}};
}

std::optional<json> stored_repair_trip(const json& state) {
    if (!state.is_object()) return std::nullopt;
    if (const auto it = state.find("abyss_repair_checkpoint"); it != state.end()) {
        if (json trip = valid_trip(*it); !trip.is_null()) return trip;
    }
    if (const auto run = state.find("run"); run != state.end() && run->is_object()) {
        if (const auto it = run->find("abyss_repair_trip"); it != run->end()) {
            if (json trip = valid_trip(*it); !trip.is_null()) return trip;
        }
    }
    return std::nullopt;
}

bool repair_trip_unfinished(const json& state) {
    const auto trip = stored_repair_trip(state);
    return trip && text_of(*trip, "phase") != "complete";
}

json merged_trip(json trip, const json& changes) {
    for (const auto& [key, value] : changes.items()) trip[key] = value;
    return trip;
}

RepairDecision gold_shortage(const json& trip, const json& state, bool refusal_message) {
    RepairDecision out;
    out.kind = RepairDecision::Kind::Shortage;
    const auto money = amount(state, "money");
    auto cost = amount(state, "cost");
    if (!cost) cost = amount(trip, "cost");
    out.changes = {{"phase", "gold_shortage"},
                   {"payment", "refused"},
                   {"money", money ? json(*money) : json(nullptr)},
                   {"cost", cost ? json(*cost) : json(nullptr)},
                   {"refusal_message", refusal_message}};
    std::string reason(MSG_REPAIR_REFUSED_BY_GAME);
    if (!refusal_message) {
        reason = "장비 수리 골드 부족 · 보유 " + (money ? thousands(static_cast<long long>(*money)) : std::string("?")) + " / 필요 " +
                 (cost ? thousands(static_cast<long long>(*cost)) : std::string("?"));
    }
    out.message = reason + std::string(MSG_REPAIR_STOP_SUFFIX);
    return out;
}

RepairDecision settle_payment(const json& trip, const json& state) {
    RepairDecision out;
    if (text_of(trip, "payment") != "possibly_sent" || !state.is_object()) return out;
    const json notice = state.value("notice", json());
    const json seen = trip.value("notice", json());
    if (notice.is_object() && notice != seen) {
        const std::string kind = text_of(notice, "kind");
        if (kind == "gold_shortage") return gold_shortage(trip, state, true);
        std::set<std::string> successes = text_set(trip, "successes");
        if (kind == "equipment" || kind == "tools") successes.insert(kind);
        out.kind = RepairDecision::Kind::Save;
        out.changes["notice"] = notice;
        out.changes["successes"] = json(std::vector<std::string>(successes.begin(), successes.end()));
        const std::set<std::string> expected = text_set(trip, "expected_successes");
        if (!expected.empty() && std::includes(successes.begin(), successes.end(), expected.begin(), expected.end())) {
            out.changes["phase"] = "return";
            out.changes["payment"] = "effect_observed";
            return out;
        }
    }
    if (text_of(state, "kind") == "shop" && amount(state, "cost") == 0) {
        out.kind = RepairDecision::Kind::Save;
        out.changes["phase"] = "return";
        out.changes["payment"] = "effect_observed";
        out.status = MSG_REPAIR_ZERO_AFTER_PAYMENT;
    }
    return out;
}

RepairDecision at_confirmation(const json& trip, const json& state) {
    RepairDecision out;
    const std::string phase = text_of(trip, "phase");
    if (text_of(state, "kind") != "confirmation" || (phase != "confirm" && phase != "gold_shortage")) return out;
    if (text_of(trip, "payment") == "possibly_sent") return out;  // a sent payment only settles
    if (text_of(state, "list_kind") != "AllEquipment") return out;
    json expected = json::array();
    if (flag(state, "equipment")) expected.push_back("equipment");
    if (flag(state, "tools")) expected.push_back("tools");
    if (expected.empty()) return out;
    const auto money = amount(state, "money");
    const auto cost = amount(state, "cost");
    if (below(money, cost)) return gold_shortage(trip, state, false);
    if (!cost || *cost <= 0) return out;
    out.kind = RepairDecision::Kind::Press;
    out.changes = {{"phase", "payment"},
                   {"payment", "possibly_sent"},
                   {"cost", *cost},
                   {"money", money ? json(*money) : json(nullptr)},
                   {"notice", state.value("notice", json())},
                   {"successes", json::array()},
                   {"expected_successes", expected}};
    out.status = MSG_REPAIR_CONFIRM_SENT;
    return out;
}

RepairDecision at_shop(const json& trip, const json& state) {
    RepairDecision out;
    const std::string phase = text_of(trip, "phase");
    if (text_of(state, "kind") != "shop" || (phase != "shop" && phase != "confirm" && phase != "gold_shortage")) return out;
    if (text_of(trip, "payment") == "possibly_sent") return out;
    const auto money = amount(state, "money");
    const auto cost = amount(state, "cost");
    if (below(money, cost)) return gold_shortage(trip, state, false);
    if (cost == 0) {
        out.kind = RepairDecision::Kind::Save;
        out.changes = {{"phase", "return"}, {"payment", "not_needed"}};
        out.status = MSG_REPAIR_NOT_NEEDED;
        return out;
    }
    if (!cost) return out;
    out.kind = RepairDecision::Kind::Press;
    out.changes = {{"phase", "confirm"}, {"payment", "unsent"}};
    return out;
}

}  // namespace mini_torvek
