#pragma once
// A small developer data world written into a temporary folder: the pinned
// snapshots with a sources list whose digests match them, the contracts of
// the authored egg goal, a dependency table and fixture scenarios. A test
// edits the members it needs and writes; write() always pins the snapshots
// as they are then written unless `pin` says otherwise.

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/dev/catalog.hpp"

namespace torvek2::devtest {

using nlohmann::json;

inline json egg_quest() {
    return json::parse(R"({
      "id": 7658096, "name": "AB_Caitin_GatherableEgg", "title": "Egg errand",
      "steps": [{"id": 1, "objectives": [
        {"kind": "hold", "goal": 5, "targets": [{"kind": "item", "arguments": ["Egg"]}]},
        {"kind": "deliver", "goal": 1, "targets": [{"kind": "npc", "arguments": ["Caitin"],
          "static_location_candidates": [{"world_data_key": "village"}]}]}]}]})");
}

inline json step(const char* action, const char* status, json facts, const char* reason = nullptr) {
    json event = {{"action", action}, {"status", status}, {"facts", std::move(facts)}};
    if (reason) event["reason"] = reason;
    return event;
}

inline json scenario(const std::string& id, json seed, json events, json policy = json::object()) {
    return {{"mode", "synthetic"}, {"schema", 1}, {"id", id}, {"version", "v1"}, {"definition_id", 7658096},
            {"seed", std::move(seed)}, {"events", std::move(events)}, {"policy", std::move(policy)}};
}

struct World {
    fixtures::TempDir dir;
    json quests = {{"quests", json::array({egg_quest()})}};
    json movement = {{"destinations", json::array({{{"id", "npc:caitin"}}})}};
    json gather = {{"groups", json::array({{{"id", "daily"}, {"nodes", json::array({{{"id", "egg-nest"}, {"name", "Egg nest"}}})}}})}};
    json processing = {{"recipes", json::array({{{"id", "flour-01"}, {"name", "Flour"}}, {{"id", "bread-01"}}})}};
    json routes = json::parse(R"({
      "batches": {
        "select": {"steps": [{"kind": "key", "key": "L", "delay_before_seconds": 0},
                             {"kind": "click", "control": "life", "delay_before_seconds": 0.8},
                             {"kind": "click", "control": "egg", "delay_before_seconds": 0.5}]}},
      "controls": {
        "life": {"profile": "pc70_wide", "space": "client_content", "point": [0.5, 0.25]},
        "egg": {"profile": "pc70_wide", "space": "client_content", "point": [0.25, 0.75]}}})");
    json contracts = json::parse(R"({
      "actions": {
        "gather.obtain": {"tape": "select", "preconditions": [{"key": "bag.blocked", "value": false}],
                          "effects": [{"key": "item.Egg.count", "param": "quantity", "op": "gte"}]},
        "bag.cleanup": {"tape": null, "preconditions": [], "effects": [{"key": "bag.blocked", "value": false}]},
        "quest.deliver": {"tape": "", "preconditions": [{"key": "item.Egg.count", "param": "quantity", "op": "gte"}],
                          "effects": [{"key": "quest.delivered", "value": true}]}},
      "goal": {"steps": ["gather.obtain", "quest.deliver"]},
      "states": {"bag.blocked": {"type": "bool"}, "item.Egg.count": {"type": "int"},
                 "quest.delivered": {"type": "bool"}, "note": {"type": "str"}}})");
    json dependencies = {{"quests", {"goal"}}, {"routes", {"goal"}}, {"goal", json::array()}};
    json coverage = {{"stored", true}};
    std::map<std::string, json> scenarios;
    // Snapshot file name to the digest pinned for it; absent: its real digest.
    std::map<std::string, std::string> pin;

    std::filesystem::path root() const { return dir.path(); }

    void put(const std::string& relative, const json& value) const {
        std::filesystem::create_directories((root() / relative).parent_path());
        base::write_file_atomic(root() / relative, value.dump(1));
    }

    void write() const {
        const std::pair<const char*, const json*> snapshots[] = {
            {"quest-catalog.json", &quests},       {"movement-catalog.json", &movement},
            {"gather_catalog.json", &gather},      {"processing_catalog.json", &processing},
            {"action-paths.json", &routes}};
        json sources = json::array();
        const char* ids[] = {"quests", "movement", "gather", "processing", "routes"};
        std::size_t i = 0;
        for (const auto& [name, value] : snapshots) {
            const std::string relative = std::string("data/snapshots/") + name;
            put(relative, *value);
            const auto pinned = pin.find(name);
            sources.push_back({{"id", ids[i++]},
                               {"snapshot", relative},
                               {"sha256", pinned != pin.end() ? pinned->second : base::file_sha256(root() / relative)}});
        }
        put("data/sources.json", {{"provenance", "test"}, {"sources", sources}});
        put("data/contracts.json", contracts);
        put("data/dependencies.json", dependencies);
        put("data/coverage.json", coverage);
        for (const auto& [id, fixture] : scenarios) put("data/fixtures/" + id + ".json", fixture);
    }

    Catalog catalog() const {
        write();
        return Catalog(root());
    }
};

}  // namespace torvek2::devtest
