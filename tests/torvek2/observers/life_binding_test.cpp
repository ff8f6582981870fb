// A `life.gather` node bound to its native route through the exact typed
// gatherable sheet id of its current objective program.
#include "torvek2/observers/life_binding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "life_goal_kit.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
using testing::LifeDataRoot;
using testing::LifeGoalWorld;
using testing::LifeShippedRoot;

std::string refusal(const char* reason) { return std::string(GATHER_BINDING_REFUSED) + reason; }

// On the shipped schema and route bindings: the first gatherable
// of the catalog binds its route with every owner field and the digests of
// both files.
TEST(LifeGatherBinding, BindsTheShippedRouteOfTheExactSheetId) {
    LifeShippedRoot shipped;
    const json snapshot = LifeGoalWorld::snapshot({LifeGoalWorld::program()});
    const json out = bind_native_gather_objective(shipped.path, LifeGoalWorld::node(), snapshot, nullptr);
    ASSERT_EQ(out.at("missing"), json::array());
    EXPECT_EQ(out.at("ready"), true);
    EXPECT_EQ(out.at("confirmed"), true);
    EXPECT_EQ(out.at("native_route_id"), LifeGoalWorld::ROUTE);
    EXPECT_EQ(out.at("route_binding"),
              json({{"route_id", LifeGoalWorld::ROUTE}, {"sheet_id_type", "GatherableSheetId"}, {"selected_sheet_id", LifeGoalWorld::SHEET}}));
    EXPECT_EQ(out.at("target"), LifeGoalWorld::gatherable(LifeGoalWorld::SHEET));
    EXPECT_EQ(out.at("node_id"), "gather-0");
    EXPECT_EQ(out.at("semantics"), "life.gather");
    EXPECT_EQ(out.at("identity_binding"), "current_GatherableName_exact_GatherableSheetId_to_source_route");
    EXPECT_EQ(out.at("completion_basis"), "separate_current_quest_objective_native_IsAchieved");
    EXPECT_EQ(out.at("auto_play_substitution"), false);
    EXPECT_EQ(out.at("current_route_eligibility_confirmed"), false);
    const json program = LifeGoalWorld::program();
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "process_started_at",
                            "session_id", "character_id", "source", "source_version"}) {
        EXPECT_EQ(out.at(key), program.at(key)) << key;
    }
    const json bindings = LifeGoalWorld::shipped_json(ROUTE_BINDINGS_FILE);
    json refs = {{{"path", "data/arbeit-quest-program/source-schema.json"},
                  {"sha256", base::file_sha256(LifeGoalWorld::shipped(quest_program::SCHEMA_FILE))}},
                 {{"path", "data/r3-life-selection/route-bindings.json"}, {"sha256", base::file_sha256(LifeGoalWorld::shipped(ROUTE_BINDINGS_FILE))}}};
    for (const json& ref : bindings.at("source_refs")) refs.push_back(ref);
    EXPECT_EQ(out.at("source_refs"), refs);
    EXPECT_EQ(selection_bindings(shipped.path), bindings);
}

// Every route of the shipped catalog has exactly one row, and the shipped
// rows bind every gatherable one through its own sheet id.
TEST(LifeGatherBinding, EveryShippedGatherableRowBindsItsOwnRoute) {
    LifeShippedRoot shipped;
    const json bindings = selection_bindings(shipped.path);
    const json catalog = json::parse(fixtures::read_text(std::filesystem::path(TORVEK_BIN_DIR) / "resources" / "gather_catalog.json"));
    for (const json& group : catalog.at("groups")) {
        for (const json& node : group.at("nodes")) {
            const std::string route = node.at("id");
            SCOPED_TRACE(route);
            const json* row = route_binding_row(bindings, route);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(row->at("sheet_id_type"), route.starts_with("fishing-") ? "FisherySheetId" : "GatherableSheetId");
            if (row->at("sheet_id_type") != "GatherableSheetId") continue;
            const json out = bind_native_gather_objective(shipped.path, LifeGoalWorld::node(), LifeGoalWorld::snapshot({LifeGoalWorld::program(row->at("selected_sheet_id"))}),
                                                          nullptr);
            EXPECT_EQ(out.at("native_route_id"), route);
        }
    }
}

// The shipped table pins prove the stand-in client's package, and their
// digest is the one the bindings carry.
TEST(LifeGatherBinding, TheShippedTablePinsProveTheKitClient) {
    LifeShippedRoot shipped;
    fixtures::TempDir dir;
    const fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::write_client_package(client.root);
    const json bindings = selection_bindings(shipped.path);
    EXPECT_EQ(mini_torvek::verify_processing_sheet_revision(client.root, bindings.at("client_revision_checks")), bindings.at("client_revision_sha256"));
    EXPECT_EQ(bindings.at("metadata_sha256"), LifeGoalWorld::pins().at("metadata_sha256"));
}

// Each check refuses with its own reason and the record keeps its shape.
TEST(LifeGatherBinding, RefusesWhatDoesNotJoinExactly) {
    LifeShippedRoot shipped;
    using Change = std::function<void(json& node, json& snapshot)>;
    const auto data = [](const char* key, json value) {
        return [key, value](json&, json& s) { s["objective_programs"][0]["data"][key] = value; };
    };
    const auto target = [](const char* key, json value) {
        return [key, value](json&, json& s) { s["objective_programs"][0]["data"]["values"]["GatherableName"][key] = value; };
    };
    const struct {
        const char* name;
        Change change;
        const char* reason;
    } cases[] = {
        {"an inventory hold, even of a gathered item", [](json& n, json&) { n["op"] = "inventory.hold"; }, "operation_not_life_gather"},
        {"no program", [](json&, json& s) { s["objective_programs"] = json::array(); }, "unique_current_owned_program_required"},
        {"two programs for the objective",
         [](json&, json& s) { s["objective_programs"].push_back(LifeGoalWorld::program(110002)); }, "unique_current_owned_program_required"},
        {"another objective's program", [](json& n, json&) { n["objective_index"] = 1; }, "unique_current_owned_program_required"},
        {"an owner not verified", [](json&, json& s) { s["objective_programs"][0]["owner_verified"] = false; },
         "fresh_same_accepted_occurrence_required"},
        {"a stale program", [](json&, json& s) { s["objective_programs"][0]["observed_at"] = "2026-12-16T02:59:50Z"; },
         "fresh_same_accepted_occurrence_required"},
        {"another accepted instance", [](json&, json& s) { s["objective_programs"][0]["instance_id"] = 12; },
         "fresh_same_accepted_occurrence_required"},
        {"another client build", [](json&, json& s) { s["objective_programs"][0]["source_version"]["game_assembly_sha256"] = std::string(64, 'a'); },
         "current_program_source_revision_changed"},
        {"a group tag objective", data("type", "MM.QDBL.CodeGenerated.GatheringSuccessGroupTagGatherableQuestObjectiveData"),
         "unsupported_objective_type_or_group_domain"},
        {"an unavailable program", data("available", false), "current_objective_discriminant_unverified"},
        {"a program with gaps", data("missing", {"GoalCount"}), "current_objective_discriminant_unverified"},
        {"another discriminant", [](json&, json& s) { s["objective_programs"][0]["data"]["discriminant"]["value"] = 6; },
         "current_objective_discriminant_unverified"},
        {"an unverified discriminant", [](json&, json& s) { s["objective_programs"][0]["data"]["discriminant"]["verified"] = false; },
         "current_objective_discriminant_unverified"},
        {"sheet id 0", target("value", 0), "exact_GatherableSheetId_domain_required"},
        {"a boolean sheet id", target("value", true), "exact_GatherableSheetId_domain_required"},
        {"a text sheet id", target("value", "110001"), "exact_GatherableSheetId_domain_required"},
        {"an uninterpreted operand", target("interpreted", false), "exact_GatherableSheetId_domain_required"},
        {"an unmapped domain", target("domain_mapping_verified", false), "exact_GatherableSheetId_domain_required"},
        {"the fishery domain", target("table_domain", "FisherySheet"), "exact_GatherableSheetId_domain_required"},
        {"another declared type", target("declared_type", "Shared.Symbols.FisherySheetId"), "exact_GatherableSheetId_domain_required"},
        {"a sheet id no route names", target("value", 990001), "source_route_not_found"},
        // The shipped fishery rows are numbered 210001...: the same number
        // as a gatherable operand finds no gatherable row.
        {"a fishery row's number", target("value", 210001), "source_route_not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json node = LifeGoalWorld::node();
        json snapshot = LifeGoalWorld::snapshot({LifeGoalWorld::program()});
        c.change(node, snapshot);
        const json out = bind_native_gather_objective(shipped.path, node, snapshot, nullptr);
        EXPECT_EQ(out, json({{"ready", false},
                             {"confirmed", false},
                             {"missing", {refusal(c.reason)}},
                             {"quest_objective", true},
                             {"semantics", "life.gather"},
                             {"node_id", "gather-0"}}));
    }
}

// Changed data files: the rows decide, by sheet id type and count.
TEST(LifeGatherBinding, TheRowsOfTheBindingsFileDecide) {
    const auto row = [](const char* route, const char* type, std::int64_t sheet) {
        return json{{"route_id", route}, {"sheet_id_type", type}, {"selected_sheet_id", sheet}};
    };
    const struct {
        const char* name;
        std::function<void(json& schema, json& bindings)> change;
        const char* route;   // the bound route, or null
        const char* reason;  // the refusal otherwise
    } cases[] = {
        {"a fishery row with the same number does not match",
         [&](json&, json& b) { b["bindings"].push_back(row("fishing-99", "FisherySheetId", LifeGoalWorld::SHEET)); }, "spider-web", nullptr},
        {"two gatherable rows of one sheet id",
         [&](json&, json& b) { b["bindings"].push_back(row("apple-tree", "GatherableSheetId", LifeGoalWorld::SHEET)); }, nullptr,
         "source_route_ambiguous"},
        {"bindings made for another metadata", [](json&, json& b) { b["metadata_sha256"] = std::string(64, 'b'); }, nullptr,
         "source_route_metadata_revision_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeDataRoot root(c.change);
        const json out = bind_native_gather_objective(root.path(), LifeGoalWorld::node(), LifeGoalWorld::snapshot({LifeGoalWorld::program()}), nullptr);
        if (c.route != nullptr) {
            EXPECT_EQ(out.at("native_route_id"), c.route);
        } else {
            EXPECT_EQ(out.at("missing"), json::array({refusal(c.reason)}));
        }
    }
}

TEST(LifeGatherBinding, BrokenDataFilesFailTheBinding) {
    const struct {
        const char* name;
        std::function<void(json& schema, json& bindings)> change;
        const char* error;
    } cases[] = {
        {"a schema without the gathering objective",
         [](json& s, json&) {
             json kept = json::array();
             for (const json& c : s.at("classes")) {
                 if (c.at("name") != "GatheringSuccessQuestObjectiveData") kept.push_back(c);
             }
             s["classes"] = kept;
         },
         "gather_objective_type_getter_not_in_source_schema"},
        {"bindings without rows", [](json&, json& b) { b.erase("bindings"); }, "life_route_bindings_invalid"},
        {"bindings without source references", [](json&, json& b) { b["source_refs"] = "none"; }, "life_route_bindings_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeDataRoot root(c.change);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>(
                      [&] { bind_native_gather_objective(root.path(), LifeGoalWorld::node(), LifeGoalWorld::snapshot({LifeGoalWorld::program()}), nullptr); }),
                  c.error);
    }
}

// The binding is observed when the older of its two records was.
TEST(LifeGatherBinding, ObservedAtIsTheEarlierOfProgramAndCurrentQuest) {
    LifeShippedRoot shipped;
    const struct {
        const char* program;
        const char* quest;
        const char* expected;
    } cases[] = {
        {"2026-12-16T02:59:59.250Z", "2026-12-16T03:00:00Z", "2026-12-16T02:59:59.250Z"},
        {"2026-12-16T03:00:00Z", "2026-12-16T02:59:58+00:00", "2026-12-16T02:59:58+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        json snapshot = LifeGoalWorld::snapshot({LifeGoalWorld::program()});
        snapshot["objective_programs"][0]["observed_at"] = c.program;
        snapshot["current_quest"]["observed_at"] = c.quest;
        EXPECT_EQ(bind_native_gather_objective(shipped.path, LifeGoalWorld::node(), snapshot, nullptr).at("observed_at"), c.expected);
    }
}

}  // namespace
}  // namespace torvek2
