#include "mini_torvek/dungeon/dungeon_run.hpp"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "base/enum_texts.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::dungeon {

namespace {

using nlohmann::json;
namespace dp = dungeon_profiles;

// The stored form of a signature record.
std::string signature_text(const json& record) { return base::dump_canonical(record, {.compact = false, .ensure_ascii = false}); }

json signature_record(const DungeonRunPlan& plan, const std::optional<std::string>& queue_task_id) {
    json record = {{"module", plan.module},
                   {"mode", mode_text(plan.mode)},
                   {"repetitions", plan.repetitions},
                   {"destination", destination_json(plan.destination)},
                   {"double_loot", plan.double_loot}};
    if (plan.module == "abyss") {
        record["abyss_reentry"] = reentry_text(plan.abyss_reentry);
        if (!plan.rotation.empty()) record["abyss_rotation"] = destinations_json(plan.rotation);
    }
    if (queue_task_id) record["queue_task_id"] = *queue_task_id;
    return record;
}

}  // namespace

json destination_json(const DungeonDestination& destination) {
    json out = json::object();
    if (!destination.name.empty()) out["name"] = destination.name;
    if (destination.difficulty) out["difficulty"] = *destination.difficulty;
    if (destination.section) out["section"] = *destination.section;
    if (destination.party) out["party"] = *destination.party;
    return out;
}

json destinations_json(const std::vector<DungeonDestination>& destinations) {
    json out = json::array();
    for (const DungeonDestination& destination : destinations) out.push_back(destination_json(destination));
    return out;
}

DungeonDestination destination_of(const json& record) {
    DungeonDestination out;
    const auto text = [&record](const char* key) -> std::optional<std::string> {
        const json* value = base::find_member(record, key);
        return value && value->is_string() ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
    };
    out.name = text("name").value_or("");
    out.difficulty = text("difficulty");
    out.section = text("section");
    out.party = text("party");
    return out;
}

std::string_view reentry_text(AbyssReentry way) { return way == AbyssReentry::retry ? "retry" : "other_dungeon"; }

namespace {

constexpr base::EnumTexts<DungeonMode, 5> MODE_TEXTS = {{
    {DungeonMode::count, "count"},
    {DungeonMode::until_stopped, "until_stopped"},
    {DungeonMode::free_count, "free_count"},
    {DungeonMode::free_infinite, "free_infinite"},
    {DungeonMode::currency_exhausted, "currency_exhausted"},
}};

}  // namespace

std::string_view mode_text(DungeonMode mode) { return base::text_of(MODE_TEXTS, mode); }

std::optional<DungeonMode> mode_of(std::string_view text) { return base::value_named(MODE_TEXTS, text); }

DungeonRunPlan plan_dungeon_run(const DungeonRunRequest& request, const std::optional<std::string>& queue_task_id) {
    DungeonRunPlan plan;
    plan.module = request.module;
    // The frozen rotation and the working destination.
    plan.rotation = request.abyss_rotation;
    plan.destination = plan.rotation.empty() ? request.destination : plan.rotation.front();
    dp::validate_destination(request.module, destination_json(plan.destination));
    // The end condition and what follows from it.
    plan.mode = request.mode;
    using enum DungeonMode;
    plan.unbounded = plan.mode == currency_exhausted || plan.mode == free_infinite || plan.mode == until_stopped;
    const bool paid_kind = request.module == "dungeon" || request.module == "deep";
    plan.free_entry = (plan.mode == free_count || plan.mode == free_infinite) && paid_kind;
    plan.stop_on_currency = plan.mode == currency_exhausted && (paid_kind || request.module == "hunt");
    // The Abyss re-entry way: as given only for an Abyss run without a rotation.
    plan.abyss_reentry = request.module == "abyss" && plan.rotation.empty() ? request.abyss_reentry : AbyssReentry::other_dungeon;
    plan.repetitions = request.repetitions;
    plan.abyss_repair = request.abyss_repair;
    // Double loot exists for normal dungeons and hunting grounds.
    plan.double_loot = request.double_loot && (request.module == "dungeon" || request.module == "hunt");
    plan.signature = signature_text(signature_record(plan, queue_task_id));
    return plan;
}

bool migrate_older_record(Store& store, const DungeonRunPlan& plan) {
    if (plan.module != "abyss" && plan.module != "vanguard") return false;
    json stored;
    {
        const StoreHold held(store);
        const auto& doc = held.document();
        if (!doc.contains("run") || !doc["run"].is_object()) return false;
        stored = json(doc["run"]);
    }
    if (stored.value("kind", json()) != "dungeon" || !stored.contains("signature") || !stored["signature"].is_string()) return false;
    const std::string old_signature = stored["signature"].get<std::string>();
    if (old_signature == plan.signature) return false;
    json record = json::parse(old_signature, nullptr, false);
    if (!record.is_object() || record.value("module", json()) != plan.module) return false;
    const auto mode = record.find("mode");
    if (mode == record.end() || !mode->is_string()) return false;
    try {
        record["mode"] = dp::canonical_mode(plan.module, mode->get<std::string>());
    } catch (const MiniError&) {
        return false;  // a mode the kind does not offer
    }
    if (plan.module == "abyss" && !record.contains("abyss_reentry")) record["abyss_reentry"] = "other_dungeon";
    if (signature_text(record) != plan.signature) return false;
    store.set_run({{"signature", plan.signature}, {"mode", mode_text(plan.mode)}});
    return true;
}

bool repetition_double_loot(const DungeonRunPlan& plan, std::int64_t completed) {
    return plan.double_loot && !plan.free_entry && (plan.unbounded || plan.repetitions - completed >= 2);
}

}  // namespace mini_torvek::dungeon
