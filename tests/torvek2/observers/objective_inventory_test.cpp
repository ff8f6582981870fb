// The character's quest fake items and identified equipment from the game's
// memory: the two stocks and their failures, the manual dictionary's bounds,
// equipment attributes from the loaded rune rows, the final stability check
// and the opt-in provider.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/observers/objective_inventory_material.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "inventory_kit.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace oi = objective_inventory;
using testing::CHARACTER;
using testing::InventoryKit;
using testing::STARTED;
using testing::standard_inventory;

const json& row_with(const json& domain, const char* key, const json& value) {
    for (const auto& r : domain["rows"]) {
        if (r[key] == value) return r;
    }
    throw std::out_of_range("no row");
}

TEST(ObjectiveInventory, ReadsBothStocksOfTheCurrentCharacter) {
    InventoryKit k;
    const json out = k.read();
    EXPECT_EQ(out["confirmed"], true);
    EXPECT_EQ(out["character_id"], CHARACTER);
    EXPECT_EQ(out["process_started_at"], STARTED);
    EXPECT_EQ(out["game_inputs"], 0);

    const json& fake = out["fake_items"];
    EXPECT_EQ(fake["status"], "observed");
    EXPECT_EQ(fake["complete"], true);
    const json& egg = row_with(fake, "item_id", 7001);
    // Only Amount is the stock; the quest and scenario counts are recorded.
    EXPECT_EQ(egg["quantity"], 3);
    EXPECT_EQ(egg["quest_quantity"], 5);
    EXPECT_EQ(egg["scenario_quantity"], 1);
    EXPECT_EQ(egg["name"], "달걀");
    EXPECT_EQ(egg["use_target"], false);
    EXPECT_EQ(row_with(fake, "item_id", 7002)["use_target"], true);
    EXPECT_EQ(fake["use_targets"], json({{"7002", true}, {"7999", false}}));

    const json& equipment = out["equipment"];
    ASSERT_EQ(equipment["status"], "observed") << equipment.dump();
    const json& uncarved = row_with(equipment, "non_stackable_id", 900001);
    EXPECT_EQ(uncarved["item_id"], 51);
    EXPECT_EQ(uncarved["constraints_status"], "observed");
    EXPECT_EQ(uncarved["rarity"], 1);
    EXPECT_EQ(uncarved["season"], 0);
    EXPECT_EQ(uncarved["attribute_source"], oi::SEMANTIC_RULES_FILE);
    const json& carved = row_with(equipment, "non_stackable_id", 900002);
    EXPECT_EQ(carved["carved_rune_id"], 31) << carved.dump();
    EXPECT_EQ(carved["rarity"], 2) << carved.dump();
    EXPECT_EQ(carved["season"], 1);
    EXPECT_EQ(carved["rarity_overridden_by_current_transcendent_state"], false);
    EXPECT_EQ(carved["current_rune_row"]["loader_called"], false);
    // Each row names the rule document its attributes were read with, and its digest.
    const auto digest_of = [&k](std::string_view file) { return base::sha256_hex(base::read_file(k.dir / std::string(file))); };
    EXPECT_EQ(uncarved["attribute_source_sha256"], digest_of(oi::SEMANTIC_RULES_FILE));
    EXPECT_EQ(carved["attribute_source"], oi::RUNE_SEMANTIC_RULES_FILE);
    EXPECT_EQ(carved["attribute_source_sha256"], digest_of(oi::RUNE_SEMANTIC_RULES_FILE));
    const json& transcendent = row_with(equipment, "non_stackable_id", 900003);
    EXPECT_EQ(transcendent["rarity"], 4);
    EXPECT_EQ(transcendent["season"], 2);
    EXPECT_EQ(transcendent["rarity_overridden_by_current_transcendent_state"], true);
    json record = out;
    record["ok"] = true;
    EXPECT_NE(oi::observed_domain(record, "equipment"), nullptr);
    record["equipment"]["complete"] = false;
    EXPECT_EQ(oi::observed_domain(record, "equipment"), nullptr);
}

TEST(ObjectiveInventory, AFailedStockStaysInItsDomain) {
    const struct {
        const char* name;
        std::function<void(fixtures::InventoryDesc&)> desc;
        std::function<void(InventoryKit&)> image;
        const char* domain;
        std::string reason;  // empty: observed
    } cases[] = {
        {"empty list", [](fixtures::InventoryDesc& d) { d.fake_items.clear(); }, {}, "fake_items", ""},
        {"use-target value 2", [](fixtures::InventoryDesc& d) { d.use_targets = {{7001, 2}}; }, {}, "fake_items", "objective_inventory_target_boolean_invalid"},
        {"item id 0", [](fixtures::InventoryDesc& d) { d.fake_items[0].id = 0; }, {}, "fake_items", "quest_fake_item_id_or_quantity_invalid"},
        {"negative amount", [](fixtures::InventoryDesc& d) { d.fake_items[1].amount = -1; }, {}, "fake_items", "quest_fake_item_id_or_quantity_invalid"},
        {"two rows of one id", [](fixtures::InventoryDesc& d) { d.fake_items[1].id = 7001; }, {}, "fake_items", "quest_fake_item_current_duplicate_ID"},
        {"no fake item component", [](fixtures::InventoryDesc& d) { d.fake_component = false; }, {}, "fake_items",
         std::string(oi::MSG_REFERENCE_MISSING) + "QuestFakeItemInventoryComponent"},
        {"equipment key differs from its id", [](fixtures::InventoryDesc& d) { d.equipment[1].key = 900009; }, {}, "equipment",
         "current_equipment_dictionary_identity_mismatch"},
        {"duplicate dictionary key", [](fixtures::InventoryDesc& d) { d.use_targets = {{7001, 1}, {7001, 0}}; }, {}, "fake_items",
         "objective_inventory_dictionary_duplicate_key"},
        {"dictionary of another kind", {}, [](InventoryKit& k) { k.b.u64(k.inventory.fake_component + 24, k.inventory.fake_list); }, "fake_items",
         "objective_inventory_dictionary_layout_unsupported"},
    };
    for (const auto& c : cases) {
        fixtures::InventoryDesc desc = standard_inventory();
        if (c.desc) c.desc(desc);
        InventoryKit k(desc);
        if (c.image) c.image(k);
        const json out = k.read();
        const char* other = std::string(c.domain) == "fake_items" ? "equipment" : "fake_items";
        EXPECT_EQ(out[other]["status"], "observed") << c.name;
        if (c.reason.empty()) {
            EXPECT_EQ(out[c.domain]["status"], "observed") << c.name;
            EXPECT_EQ(out[c.domain]["rows"], json::array()) << c.name;
        } else {
            EXPECT_EQ(out[c.domain], oi::unknown_domain(c.reason)) << c.name;
        }
    }
}

TEST(ObjectiveInventory, TheDictionaryBoundIsEightThousandOneHundredNinetyTwo) {
    for (const int n : {8192, 8193}) {
        fixtures::InventoryDesc desc = standard_inventory();
        desc.use_targets.clear();
        for (int i = 0; i < n; ++i) desc.use_targets.emplace_back(100000 + i, 0);
        InventoryKit k(desc);
        const json out = k.read();
        if (n == 8192) {
            EXPECT_EQ(out["fake_items"]["use_targets"].size(), 8192u);
        } else {
            EXPECT_EQ(out["fake_items"]["missing"], json::array({"objective_inventory_dictionary_count_bound"}));
        }
    }
}

TEST(ObjectiveInventory, EquipmentAttributesComeOnlyFromLoadedRows) {
    const struct {
        const char* name;
        std::function<void(fixtures::InventoryDesc&)> desc;
        std::function<void(InventoryKit&)> image;
        std::string reason;
    } cases[] = {
        {"rune row not cached", [](fixtures::InventoryDesc& d) { d.runes.erase(d.runes.begin()); }, {},
         "current_exact_rune_row_not_cached_or_ambiguous"},
        {"rune row cached twice", [](fixtures::InventoryDesc& d) { d.runes.push_back({.id = 31}); }, {}, "current_exact_rune_row_not_cached_or_ambiguous"},
        {"rune row not loaded", [](fixtures::InventoryDesc& d) { d.runes[0].loaded = false; }, {}, "current_exact_rune_cache_entry_not_loaded"},
        {"unknown transcendent state", [](fixtures::InventoryDesc& d) { d.equipment[1].transcendent_state = 7; }, {},
         "current_equipment_transcendent_state_unrecognized"},
        {"rarity outside the enum", [](fixtures::InventoryDesc& d) { d.runes[0].rarity = 9; }, {}, "current_rune_attribute_enum_unrecognized"},
        {"patched getter", {}, [](InventoryKit& k) { k.b.u64(k.b.element(k.character.wrappers, 3), 0x77); }, "current_equipment_attribute_getter_patched"},
        {"changed getter", {}, [](InventoryKit& k) { k.b.u8(k.b.base() + fixtures::EQUIPMENT_GETTER_CODE, 0x90); },
         "current_equipment_attribute_code_changed:Equipment.get_Rarity"},
        {"changed rune predicate", {}, [](InventoryKit& k) { k.b.u8(k.b.base() + fixtures::RUNE_PREDICATE_CODE + 1, 0x90); },
         "current_nonzero_rune_predicate_code_changed:CarvedRune.get_IsCarved"},
        // Rules that pin nothing where they should fail as the check they
        // are, never as a look-up of their own.
        {"getter check without its bytes", {}, [](InventoryKit& k) { k.inventory.semantic_rules["equipment_uncarved"]["code_checks"][0].erase("bytes_hex"); },
         "current_equipment_attribute_code_changed:Equipment.get_Rarity"},
        {"uncarved rule without its wrapper slot", {}, [](InventoryKit& k) { k.inventory.semantic_rules["equipment_uncarved"].erase("wrapper_slot_rva"); },
         "equipment_uncarved_rule_invalid"},
        // Enum constants of another kind than a table name no value.
        {"rarity constants that are a number", {},
         [](InventoryKit& k) {
             for (json& row : k.inventory.rune_source_shapes["classes"]) {
                 if (row["name"] == "Rarity") row["enum_constants"] = 2;
             }
         },
         "current_rune_attribute_enum_unrecognized"},
    };
    for (const auto& c : cases) {
        fixtures::InventoryDesc desc = standard_inventory();
        if (c.desc) c.desc(desc);
        InventoryKit k(desc);
        if (c.image) c.image(k);
        const json equipment = k.read()["equipment"];
        ASSERT_EQ(equipment["status"], "observed") << c.name;
        const json& row = row_with(equipment, "non_stackable_id", 900002);
        EXPECT_EQ(row["constraints_status"], "unknown") << c.name;
        EXPECT_EQ(row["rarity"], nullptr) << c.name;
        EXPECT_EQ(row["missing"], json::array({c.reason})) << c.name;
    }
    // A pinned slot beyond the patch table is never read.
    InventoryKit k;
    k.b.u64(k.character.wrappers + 32 + 8 * 9, 0x55);  // past the table's 4 entries
    const json equipment = k.read()["equipment"];
    EXPECT_EQ(row_with(equipment, "non_stackable_id", 900001)["constraints_status"], "observed");
    for (const auto& entry : k.fake.read_log()) EXPECT_NE(entry.address, k.character.wrappers + 32 + 8 * 9);
}

TEST(ObjectiveInventory, AByteChangedDuringTheReadFailsTheWholeRead) {
    InventoryKit k;
    auto session = k.session();
    const std::uint64_t amount = k.inventory.fake_objects[0] + 32;
    bool changed = false;
    k.fake.on_read([&](std::size_t) {
        if (!changed && k.fake.read_log().back().address == amount) {
            changed = true;
            k.b.i32(amount, 2);
        }
    });
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { session->read_inventory(); }), oi::MSG_CHANGED);
    EXPECT_TRUE(changed);
    k.fake.on_read(nullptr);
}

TEST(ObjectiveInventoryProvider, OptInOwnerAndSource) {
    {
        InventoryKit k;
        const json out = k.provider(false).read(k.snapshot(), nullptr);
        EXPECT_EQ(out["ok"], false);
        EXPECT_EQ(out["missing"], json::array({oi::MSG_DISABLED}));
        EXPECT_EQ(out["fake_items"], oi::unknown_domain(std::string(oi::MSG_NOT_READ)));
        EXPECT_EQ(out["equipment"], oi::unknown_domain(std::string(oi::MSG_NOT_READ)));
        EXPECT_EQ(k.fake.opens(), 0u);
    }
    const struct {
        const char* name;
        std::function<void(json&)> change;
    } owners[] = {
        {"no pid", [](json& s) { s["window_preflight"]["selected"].erase("pid"); }},
        {"pid 0", [](json& s) { s["window_preflight"]["selected"]["pid"] = 0; }},
        {"pid as text", [](json& s) { s["window_preflight"]["selected"]["pid"] = "42"; }},
        {"no start time", [](json& s) { s["window_preflight"]["selected"].erase("process_started_at"); }},
        {"no session", [](json& s) { s["session_id"] = ""; }},
        {"no character", [](json& s) { s.erase("character_id"); }},
    };
    for (const auto& c : owners) {
        InventoryKit k;
        json snapshot = k.snapshot();
        c.change(snapshot);
        const json out = k.provider().read(snapshot, nullptr);
        EXPECT_EQ(out["missing"], json::array({oi::MSG_OWNER})) << c.name;
        EXPECT_EQ(out["read_attempted"], false) << c.name;
        EXPECT_EQ(k.fake.opens(), 0u) << c.name;
    }
    {
        // Without a fake item component the equipment still counts.
        fixtures::InventoryDesc desc = standard_inventory();
        desc.fake_component = false;
        InventoryKit k(desc);
        k.write_once();
        const json out = k.provider().read(k.snapshot(), nullptr);
        EXPECT_EQ(out["ok"], true) << out.dump();
        EXPECT_EQ(out["missing"], json::array());
        EXPECT_EQ(out["session_id"], "session-1");
        EXPECT_EQ(out["fake_items"]["status"], "unknown");
        EXPECT_EQ(oi::observed_domain(out, "fake_items"), nullptr);
        ASSERT_NE(oi::observed_domain(out, "equipment"), nullptr);
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
    const struct {
        const char* name;
        std::function<void(InventoryKit&, json&)> change;
        std::string reason;
    } refusals[] = {
        {"another character", [](InventoryKit&, json& s) { s["character_id"] = "77"; }, std::string(oi::MSG_OWNER_OR_SOURCE)},
        {"another start time", [](InventoryKit&, json& s) { s["window_preflight"]["selected"]["process_started_at"] = "2026-01-02T03:04:05Z"; },
         std::string(oi::MSG_OWNER_OR_SOURCE)},
        {"shapes of another build", [](InventoryKit& k, json&) { k.inventory.source_shapes["metadata_sha256"] = std::string(64, 'a'); },
         "inventory_rune_source_revision_changed"},
        {"rune shapes declaring a class otherwise",
         [](InventoryKit& k, json&) { k.inventory.rune_source_shapes["classes"].push_back(k.inventory.source_shapes["classes"][5]);
                                      k.inventory.rune_source_shapes["classes"].back()["fields"].erase(0); },
         "inventory_rune_source_declaration_conflict"},
        {"both shape files of another build",
         [](InventoryKit& k, json&) {
             k.inventory.source_shapes["metadata_sha256"] = std::string(64, 'a');
             k.inventory.rune_source_shapes["metadata_sha256"] = std::string(64, 'a');
         },
         std::string(oi::MSG_REVISION)},
        // Class rows of another kind than a list, in either document.
        {"shapes whose classes are an object", [](InventoryKit& k, json&) { k.inventory.source_shapes["classes"] = {{"Equipment", 1}}; },
         "inventory_source_classes_invalid"},
        {"rune shapes whose classes are a text", [](InventoryKit& k, json&) { k.inventory.rune_source_shapes["classes"] = "RuneSheetData"; },
         "inventory_source_classes_invalid"},
    };
    for (const auto& c : refusals) {
        InventoryKit k;
        json snapshot = k.snapshot();
        c.change(k, snapshot);
        k.write_once();
        const json out = k.provider().read(snapshot, nullptr);
        EXPECT_EQ(out["ok"], false) << c.name;
        EXPECT_EQ(out["read_attempted"], true) << c.name;
        EXPECT_EQ(out["missing"], json::array({c.reason})) << c.name;
        EXPECT_EQ(k.fake.open_handles(), 0u) << c.name;
    }
}

// Equipment rewards bind only to an owned instance of a fresh inventory of
// this process and character.
TEST(ObjectiveInventoryJoins, EquipmentRewardsBindToObservedInstances) {
    InventoryKit k;
    k.write_once();
    const json record = k.provider().read(k.snapshot(), nullptr);
    ASSERT_EQ(record["ok"], true) << record.dump();
    const base::WallTime observed = *parse_zoned_time(record["observed_at"].get<std::string>());
    const auto snapshot_at = [&](std::chrono::milliseconds later) {
        json s = k.snapshot();
        s["identity"] = {{"process_started_at", STARTED}};
        s["objective_inventory"] = record;
        s["now"] = base::iso_utc(observed + later);
        return s;
    };
    const json result = {{"rewards",
                          {{"failedRewards", {{{"type", "Equipment"}, {"non_stackable_id", 900003}}, {{"type", "Item"}, {"id", 5}}}},
                           {"successRewards", {{{"type", "Equipment"}, {"non_stackable_id", 900777}}}},
                           {"shownRewards", {{{"type", "Equipment"}, {"non_stackable_id", 900001}}}}}}};
    const json bindings = oi::bind_crafting_equipment_rewards(k.dir.path(), result, snapshot_at(std::chrono::milliseconds(1000)));
    ASSERT_EQ(bindings.size(), 2u) << bindings.dump();
    EXPECT_EQ(bindings[0]["collection"], "failedRewards");
    EXPECT_EQ(bindings[0]["reward_index"], 0);
    EXPECT_EQ(bindings[0]["ready"], true);
    EXPECT_EQ(bindings[0]["item_id"], 53);
    EXPECT_EQ(bindings[0]["rarity_confirmed"], true);
    EXPECT_EQ(bindings[0]["new_instance_created_verified"], false);
    EXPECT_EQ(bindings[1]["collection"], "successRewards");
    EXPECT_EQ(bindings[1]["missing"], json::array({"exact_current_equipment_NonStackableId"}));

    const json reward = {{"type", "Equipment"}, {"non_stackable_id", 900002}};
    const struct {
        const char* name;
        json snapshot;
    } stale[] = {
        {"5.1 s old", snapshot_at(std::chrono::milliseconds(5100))},
        {"another session", [&] { json s = snapshot_at(std::chrono::milliseconds(10)); s["session_id"] = "session-2"; return s; }()},
        {"another process start", [&] { json s = snapshot_at(std::chrono::milliseconds(10)); s["identity"]["process_started_at"] = "2026-01-02T03:04:06+00:00"; return s; }()},
    };
    for (const auto& c : stale) {
        EXPECT_EQ(oi::bind_equipment_reward(k.dir.path(), reward, c.snapshot), json({{"ready", false}, {"missing", {"fresh_current_identified_equipment_reward_owner"}}}))
            << c.name;
    }
    EXPECT_EQ(oi::bind_equipment_reward(k.dir.path(), reward, snapshot_at(std::chrono::milliseconds(4900)))["ready"], true);
}

// A snapshot holding a fresh objective inventory record of the kit's read,
// `later` after it was observed.
json snapshot_with(const InventoryKit& k, const json& record, std::chrono::milliseconds later = std::chrono::milliseconds(1000)) {
    json s = k.snapshot();
    s["identity"] = {{"process_started_at", STARTED}};
    s["objective_inventory"] = record;
    s["now"] = base::iso_utc(*parse_zoned_time(record["observed_at"].get<std::string>()) + later);
    return s;
}

const json EGG = {{"table_domain", "QuestFakeItemSheet"}, {"item_id", 7001}, {"name", "달걀"}};

TEST(ObjectiveInventoryJoins, FakeItemStockIsTheCurrentAmountOfACompleteList) {
    {
        InventoryKit k;
        k.write_once();
        const json record = k.provider().read(k.snapshot(), nullptr);
        ASSERT_EQ(record["ok"], true) << record.dump();
        const json stock = oi::current_fake_item_stock(k.dir.path(), EGG, snapshot_with(k, record));
        EXPECT_EQ(stock["status"], "observed") << stock.dump();
        // Amount 3 counts; QuestAmount 5 and ScenarioAmount 1 do not.
        EXPECT_EQ(stock["quantity"], 3);
        EXPECT_EQ(stock["available_quantity"], nullptr);
        EXPECT_EQ(stock["use_target"], false);
        EXPECT_EQ(stock["absence_confirmed"], false);
        EXPECT_EQ(stock["current_row"]["quest_quantity"], 5);
        EXPECT_EQ(stock["definition"]["fake_item_id"], "QuestEgg");
        EXPECT_EQ(stock["observation"]["session_id"], "session-1");
        EXPECT_EQ(stock["observation"]["process_started_at"], STARTED);
        const json feather = oi::current_fake_item_stock(k.dir.path(), {{"table_domain", "QuestFakeItemSheet"}, {"item_id", 7002}, {"name", "깃털"}},
                                                         snapshot_with(k, record));
        EXPECT_EQ(feather["quantity"], 0);
        EXPECT_EQ(feather["use_target"], true);
    }
    {
        // An empty list is complete: absence means none, and the use-target
        // map still answers for the item.
        fixtures::InventoryDesc desc = standard_inventory();
        desc.fake_items.clear();
        desc.use_targets = {{7001, 1}};
        InventoryKit k(desc);
        k.write_once();
        const json record = k.provider().read(k.snapshot(), nullptr);
        const json stock = oi::current_fake_item_stock(k.dir.path(), EGG, snapshot_with(k, record));
        EXPECT_EQ(stock["status"], "observed") << stock.dump();
        EXPECT_EQ(stock["quantity"], 0);
        EXPECT_EQ(stock["absence_confirmed"], true);
        EXPECT_EQ(stock["current_row"], nullptr);
        EXPECT_EQ(stock["use_target"], true);
        json no_map = record;
        no_map["fake_items"]["use_targets"] = json::array();
        EXPECT_EQ(oi::current_fake_item_stock(k.dir.path(), EGG, snapshot_with(k, no_map))["use_target"], nullptr);
        no_map["fake_items"]["use_targets"] = json::object();
        EXPECT_EQ(oi::current_fake_item_stock(k.dir.path(), EGG, snapshot_with(k, no_map))["use_target"], false);
    }
    InventoryKit k;
    k.write_once();
    const json record = k.provider().read(k.snapshot(), nullptr);
    const auto row_of = [](json& r, int id) -> json& {
        for (json& row : r["fake_items"]["rows"]) {
            if (row["item_id"] == id) return row;
        }
        throw std::out_of_range("no row");
    };
    const struct {
        const char* name;
        std::function<void(json& snapshot, json& item)> change;
        std::string_view reason;
    } cases[] = {
        {"5.1 s old", [&](json& s, json&) { s = snapshot_with(k, record, std::chrono::milliseconds(5100)); }, oi::MSG_STOCK_OWNER},
        {"another session", [](json& s, json&) { s["session_id"] = "session-2"; }, oi::MSG_STOCK_OWNER},
        {"another character", [](json& s, json&) { s["character_id"] = "77"; }, oi::MSG_STOCK_OWNER},
        {"another process start", [](json& s, json&) { s["identity"]["process_started_at"] = "2026-01-02T03:04:06+00:00"; }, oi::MSG_STOCK_OWNER},
        {"shapes of another build", [](json& s, json&) { s["objective_inventory"]["source_version"]["metadata_sha256"] = std::string(64, 'a'); },
         oi::MSG_STOCK_OWNER},
        {"stock domain unknown", [](json& s, json&) { s["objective_inventory"]["fake_items"] = oi::unknown_domain("x"); }, oi::MSG_STOCK_OWNER},
        {"a failed read", [](json& s, json&) { s["objective_inventory"]["ok"] = false; }, oi::MSG_STOCK_OWNER},
        {"no inventory record", [](json& s, json&) { s.erase("objective_inventory"); }, oi::MSG_STOCK_OWNER},
        {"consumable domain", [](json&, json& item) { item["table_domain"] = "ConsumableSheet"; }, oi::MSG_STOCK_DOMAIN},
        {"id as text", [](json&, json& item) { item["item_id"] = "7001"; }, oi::MSG_STOCK_DOMAIN},
        {"undefined id", [](json&, json& item) { item["item_id"] = 7999; }, oi::MSG_STOCK_DEFINITION},
        {"defined name differs", [](json&, json& item) { item["name"] = "깃털"; }, oi::MSG_STOCK_DEFINITION},
        {"two rows of one id", [&](json& s, json&) { s["objective_inventory"]["fake_items"]["rows"].push_back(row_of(s["objective_inventory"], 7001)); },
         oi::MSG_STOCK_DUPLICATE},
        {"observed name changed", [&](json& s, json&) { row_of(s["objective_inventory"], 7001)["name"] = "알"; }, oi::MSG_STOCK_NAME},
        {"negative quantity", [&](json& s, json&) { row_of(s["objective_inventory"], 7001)["quantity"] = -1; }, oi::MSG_STOCK_QUANTITY},
        {"fractional quantity", [&](json& s, json&) { row_of(s["objective_inventory"], 7001)["quantity"] = 1.5; }, oi::MSG_STOCK_QUANTITY},
    };
    for (const auto& c : cases) {
        json snapshot = snapshot_with(k, record);
        json item = EGG;
        c.change(snapshot, item);
        EXPECT_EQ(oi::current_fake_item_stock(k.dir.path(), item, snapshot),
                  json({{"status", "unknown"}, {"quantity", nullptr}, {"available_quantity", nullptr}, {"missing", {c.reason}}}))
            << c.name;
    }
    EXPECT_EQ(oi::current_fake_item_stock(k.dir.path(), EGG, snapshot_with(k, record, std::chrono::milliseconds(4900)))["status"], "observed");
}

TEST(ObjectiveInventoryJoins, OnlyOtherCurrentGoalsProtectAFakeItem) {
    testing::GoalWorld w;
    const json clear = {{"status", "clear"}, {"references", json::array()}, {"acquisition_events", json::array()}, {"missing", json::array()},
                        {"quota_inferred", false}};
    // Another goal's delivery of the egg keeps its stock.
    const json protected_ = oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({testing::GoalWorld::delivery(1, 7001)}), "q501.s3.o0");
    EXPECT_EQ(protected_["status"], "protected") << protected_.dump();
    ASSERT_EQ(protected_["references"].size(), 1u);
    EXPECT_EQ(protected_["references"][0]["node_id"], "q501.s3.o1");
    EXPECT_EQ(protected_["references"][0]["data_type"], "MM.QDBL.CodeGenerated.DeliverFakeItemsToNPCQuestObjectiveData");
    EXPECT_EQ(protected_["references"][0]["objective_scope"]["instance_id"], 11);
    EXPECT_EQ(protected_["references"][0]["typed_references"][0]["value"], 7001);
    EXPECT_EQ(protected_["quota_inferred"], false);

    // The caller's own node, another item, and an instant-prop gain leave it clear.
    EXPECT_EQ(oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({testing::GoalWorld::delivery(1, 7001)}), "q501.s3.o1"), clear);
    json named = testing::GoalWorld::delivery(1, 7001);
    named["node_id"] = "deliver-eggs";
    EXPECT_EQ(oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({named}), "deliver-eggs"), clear);
    EXPECT_EQ(oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({testing::GoalWorld::delivery(1, 7002)}), nullptr), clear);
    const json gained = oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({testing::GoalWorld::gain(2, 7001)}), nullptr);
    EXPECT_EQ(gained["status"], "clear") << gained.dump();
    ASSERT_EQ(gained["acquisition_events"].size(), 1u);
    EXPECT_EQ(gained["acquisition_events"][0]["node_id"], "q501.s3.o2");
    EXPECT_EQ(gained["acquisition_events"][0]["output_item"]["id"], 7001);
    EXPECT_EQ(gained["acquisition_events"][0]["native_effect"]["goal"], 2);
    EXPECT_EQ(gained["acquisition_events"][0]["stock_retention_required"], false);

    const auto deep = [] {
        json value = testing::GoalWorld::sheet_id("QuestFakeItemSheetId", 7001);
        for (int i = 0; i < 13; ++i) value = json::array({value});
        json p = testing::GoalWorld::delivery(1, 7002);
        p["data"]["values"]["Nested"] = value;
        return p;
    };
    const auto wide = [] {
        json p = testing::GoalWorld::delivery(1, 7002);
        p["data"]["values"]["List"] = json::array();
        for (int i = 0; i < 1025; ++i) p["data"]["values"]["List"].push_back(i);
        return p;
    };
    const auto changed = [](std::function<void(json&)> change) {
        json p = testing::GoalWorld::delivery(1, 7001);
        change(p);
        return p;
    };
    const struct {
        const char* name;
        json snapshot;
        std::string_view reason;
    } unknown[] = {
        {"quest collection read failed",
         [] { json s = testing::GoalWorld::snapshot({testing::GoalWorld::delivery(1, 7001)}); s["quest_state_read"] = {{"ok", false}}; return s; }(),
         oi::MSG_QUEST_COLLECTION},
        {"partial program of the current quest, another item",
         testing::GoalWorld::snapshot({changed([](json& p) { p["data"]["values"]["FakeItemSheetId"]["value"] = 7002; p["data"]["missing"] = {"/values/Amount:x"}; })}),
         oi::MSG_PARTIAL_PROGRAM},
        {"reference of a stale program", testing::GoalWorld::snapshot({changed([](json& p) { p["observed_at"] = "2026-12-16T02:59:50Z"; })}),
         oi::MSG_REFERENCE_OWNER},
        {"reference of another instance", testing::GoalWorld::snapshot({changed([](json& p) { p["instance_id"] = 12; })}), oi::MSG_REFERENCE_OWNER},
        {"owner not verified", testing::GoalWorld::snapshot({changed([](json& p) { p["owner_verified"] = false; })}), oi::MSG_REFERENCE_OWNER},
        {"another client build", testing::GoalWorld::snapshot({changed([](json& p) { p["source_version"]["metadata_sha256"] = std::string(64, '3'); })}),
         oi::MSG_REFERENCE_OWNER},
        {"domain not verified",
         testing::GoalWorld::snapshot({changed([](json& p) { p["data"]["values"]["FakeItemSheetId"]["domain_mapping_verified"] = false; })}),
         oi::MSG_REFERENCE_OWNER},
        {"gain of another output",
         testing::GoalWorld::snapshot({[] { json p = testing::GoalWorld::gain(2, 7001); p["data"]["values"]["GoalCount"]["value"] = 0; return p; }()}),
         oi::MSG_ACQUISITION},
        {"nested too deep", testing::GoalWorld::snapshot({deep()}), oi::MSG_REFERENCE_DEPTH},
        {"list too long", testing::GoalWorld::snapshot({wide()}), oi::MSG_REFERENCE_COUNT},
    };
    for (const auto& c : unknown) {
        const json out = oi::fake_item_goal_protection(w.dir.path(), EGG, c.snapshot, nullptr);
        EXPECT_EQ(out["status"], "unknown") << c.name << out.dump();
        EXPECT_EQ(out["missing"], json::array({c.reason})) << c.name;
    }
    // The owner check holds for the caller's own node too.
    EXPECT_EQ(oi::fake_item_goal_protection(w.dir.path(), EGG, testing::GoalWorld::snapshot({changed([](json& p) { p["owner_verified"] = false; })}), "q501.s3.o1")["status"],
              "unknown");
}

// The crafting detail of a recipe that uses `amount` eggs per batch, shown
// for `batches` batches with the egg stock the screen counts.
struct CraftDetail {
    json recipe = {{"id", 501},
                   {"source_ref", "recipe:501"},
                   {"consumable_ingredients", {{{"name", "밀가루"}, {"amount", 2}, {"raw_id", 11}}}},
                   {"fake_item_ingredients", {{{"display_name", "달걀"}, {"amount", 2}, {"raw_id", 7001}}}}};
    json scene;
    CraftDetail(const json& record, std::int64_t batches, std::int64_t eggs_shown) {
        scene = {{"source", "source crafting current-parent supplier"},
                 {"observed_at", record["observed_at"]},
                 {"session_id", "session-1"},
                 {"character_id", CHARACTER},
                 {"confirmed", true},
                 {"stage", "detail"},
                 {"selected_recipe_id", 501},
                 {"current_binding_kind", "typed current native recipe"},
                 {"source_refs", {"recipe:501", "data/arbeit-craft/ui-source.json"}},
                 {"quantity", {{"value", batches}}},
                 {"materials", {{{"item", {{"displayName", "밀가루"}}}, {"inventoryCount", 9}, {"requiredCount", 2 * batches}},
                                {{"item", {{"displayName", "달걀"}}}, {"inventoryCount", eggs_shown}, {"requiredCount", 2 * batches}}}}};
    }
};

// Another current goal's durable commitment of `quantity` eggs.
json egg_commitment(const json& snapshot, std::int64_t quantity) {
    const json owner = {{"quest_id", 502}, {"instance_id", 12}, {"accept_time", 1765846900}, {"process_started_at", STARTED},
                        {"character_id", CHARACTER}, {"session_id", "session-1"}};
    json proof = owner;
    proof.update({{"source", "current-root-typed-quest-collections"}, {"state", "accepted"}, {"confirmed", true},
                  {"observed_at", snapshot["now"]}});
    json row = owner;
    row.update({{"active", true}, {"node_id", "q502.s1.o0"}, {"reservation_kind", "quest_list"}, {"item_name", "달걀"},
                {"validated_by_current_occurrence", true}, {"current_occurrence_proof", proof}, {"current_owned_at", snapshot["now"]},
                {"source", "get_quests"}, {"identity_binding", "quest list objective item name"}, {"required_quantity", quantity}});
    return row;
}

// Quest fake item ingredients of the selected recipe: each proof or the
// first refusal, over one read of a four-egg stock and a two-feather stock
// the game marks as a use target.
TEST(ObjectiveInventoryJoins, CraftIngredientsNeedTheirStockScreenAndNoOtherGoal) {
    testing::GoalWorld goals;  // its schema file joins the kit's data root below
    fixtures::InventoryDesc desc = standard_inventory();
    desc.fake_items = {{.id = 7001, .name = "달걀", .amount = 4, .quest_amount = 5, .scenario_amount = 1}, {.id = 7002, .name = "깃털", .amount = 2}};
    desc.use_targets = {{7002, 1}};
    InventoryKit k(desc);
    k.write_once();
    fs::create_directories((k.dir / std::string(quest_program::SCHEMA_FILE)).parent_path());
    fs::copy_file(goals.dir / std::string(quest_program::SCHEMA_FILE), k.dir / std::string(quest_program::SCHEMA_FILE));
    const json record = k.provider().read(k.snapshot(), nullptr);
    ASSERT_EQ(record["ok"], true) << record.dump();
    const json base = snapshot_with(k, record);

    {
        CraftDetail d(record, 2, 4);
        json s = base;
        s["crafting"] = d.scene;
        const json proofs = oi::fake_item_craft_materials(k.dir.path(), d.recipe, 2, s, "q501.s3.o0");
        ASSERT_EQ(proofs.size(), 1u);
        const json& p = proofs[0];
        EXPECT_EQ(p["status"], "available");
        EXPECT_EQ(p["item"], EGG);
        EXPECT_EQ(p["quantity"], 4);
        EXPECT_EQ(p["available_quantity"], 4);
        EXPECT_EQ(p["required_quantity"], 4);
        EXPECT_EQ(p["uncommitted_quantity"], 4);
        EXPECT_EQ(p["batches"], 2);
        EXPECT_EQ(p["permitted_action"], oi::CRAFT_PERMITTED_ACTION);
        EXPECT_EQ(p["inventory_quantity_modified"], false);
        EXPECT_EQ(p["current_material_row"]["inventoryCount"], 4);
        EXPECT_EQ(p["current_reference_protection"]["status"], "clear");
        EXPECT_EQ(p["goal_commitment"]["required_quantity"], 0);
        EXPECT_EQ(p["process_started_at"], STARTED);
        EXPECT_EQ(p["source"], oi::SOURCE);
        // The caller's own commitment does not count against it.
        s["goal_reservations"] = {egg_commitment(s, 3)};
        s["goal_reservations"][0]["node_id"] = "q501.s3.o0";
        EXPECT_EQ(oi::fake_item_craft_materials(k.dir.path(), d.recipe, 2, s, "q501.s3.o0")[0]["uncommitted_quantity"], 4);
    }

    const auto programs_now = [](json program, const json& snapshot) {
        program["observed_at"] = snapshot["now"];
        return program;
    };
    const struct {
        const char* what;
        std::function<void(json& recipe, json& scene, json& snapshot, json& batches)> change;
        std::string reason;
    } refusals[] = {
        {"another goal's commitment of one", [](json&, json&, json& s, json&) { s["goal_reservations"] = {egg_commitment(s, 1)}; },
         std::string(oi::MSG_CRAFT_RESERVED) + "달걀"},
        {"another goal delivers eggs",
         [&](json&, json&, json& s, json&) {
             s["current_quest"] = programs_now(testing::GoalWorld::owned(json::object()), s);
             s["objective_programs"] = {programs_now(testing::GoalWorld::delivery(1, 7001), s)};
         },
         std::string(oi::MSG_CRAFT_GOAL_PROTECTED) + "달걀"},
        {"the quest collection read failed", [](json&, json&, json& s, json&) { s["quest_state_read"] = {{"ok", false}}; },
         std::string(oi::MSG_CRAFT_GOAL_UNKNOWN) + std::string(oi::MSG_QUEST_COLLECTION)},
        {"three batches need six", [](json&, json& scene, json&, json& b) { b = 3; scene["quantity"]["value"] = 3; scene["materials"][1]["requiredCount"] = 6; },
         std::string(oi::MSG_CRAFT_SHORTAGE) + "달걀"},
        {"a use-target ingredient with enough stock",
         [](json& recipe, json& scene, json&, json&) {
             recipe["fake_item_ingredients"][0] = {{"display_name", "깃털"}, {"amount", 1}, {"raw_id", 7002}};
             scene["materials"][1] = {{"item", {{"displayName", "깃털"}}}, {"inventoryCount", 2}, {"requiredCount", 2}};
         },
         std::string(oi::MSG_CRAFT_USE_TARGET) + "깃털"},
        {"the screen counts another stock", [](json&, json& scene, json&, json&) { scene["materials"][1]["inventoryCount"] = 3; },
         std::string(oi::MSG_CRAFT_UI_COUNT)},
        {"the screen asks for another amount", [](json&, json& scene, json&, json&) { scene["materials"][1]["requiredCount"] = 2; },
         std::string(oi::MSG_CRAFT_UI_COUNT)},
        {"a consumable of the same name", [](json& recipe, json&, json&, json&) { recipe["consumable_ingredients"][0]["name"] = "달걀"; },
         std::string(oi::MSG_CRAFT_LABEL)},
        {"two rows show the name", [](json&, json& scene, json&, json&) { scene["materials"][0]["item"]["displayName"] = "달걀"; },
         std::string(oi::MSG_CRAFT_LABEL)},
        {"no amount", [](json& recipe, json&, json&, json&) { recipe["fake_item_ingredients"][0]["amount"] = 0; }, std::string(oi::MSG_CRAFT_AMOUNT)},
        {"no inventory record", [](json&, json&, json& s, json&) { s.erase("objective_inventory"); },
         std::string(oi::MSG_CRAFT_STOCK_UNKNOWN) + std::string(oi::MSG_STOCK_OWNER)},
        {"another recipe selected", [](json&, json& scene, json&, json&) { scene["selected_recipe_id"] = 502; }, std::string(oi::MSG_CRAFT_RECIPE)},
        {"a selection candidate, not the typed recipe",
         [](json&, json& scene, json&, json&) { scene["current_binding_kind"] = "source selection candidate"; }, std::string(oi::MSG_CRAFT_RECIPE)},
        {"another batch count on screen", [](json&, json& scene, json&, json&) { scene["quantity"]["value"] = 1; }, std::string(oi::MSG_CRAFT_RECIPE)},
        {"no batches", [](json&, json& scene, json&, json& b) { b = 0; scene["quantity"]["value"] = 0; }, std::string(oi::MSG_CRAFT_RECIPE)},
        {"the recipe's source is not the scene's", [](json& recipe, json&, json&, json&) { recipe["source_ref"] = "recipe:9"; },
         std::string(oi::MSG_CRAFT_RECIPE)},
        {"a stale scene", [](json&, json& scene, json&, json&) { scene["observed_at"] = "2020-01-01T00:00:00Z"; }, std::string(oi::MSG_CRAFT_RECIPE)},
        {"an unconfirmed scene", [](json&, json& scene, json&, json&) { scene["confirmed"] = false; }, std::string(oi::MSG_CRAFT_RECIPE)},
    };
    for (const auto& c : refusals) {
        CraftDetail d(record, 2, 4);
        json s = base;
        json batches = 2;
        c.change(d.recipe, d.scene, s, batches);
        s["crafting"] = d.scene;
        EXPECT_EQ(error_text<std::invalid_argument>([&] { oi::fake_item_craft_materials(k.dir.path(), d.recipe, batches, s, "q501.s3.o0"); }), c.reason)
            << c.what;
    }
}

// A quest fake item as the ingredient of its bound shipped recipe counts
// only the stock no other current goal commits, and only when the binding,
// the ingredient row, the stock and the other goals all agree.
TEST(ObjectiveInventoryJoins, FakeMaterialCountsTheUncommittedStockOfItsExactIngredient) {
    testing::GoalWorld goals;  // its schema file joins the kit's data root below
    fixtures::InventoryDesc desc = standard_inventory();
    desc.fake_items = {{.id = 7001, .name = "달걀", .amount = 5}, {.id = 7002, .name = "깃털", .amount = 2}};
    InventoryKit k(desc);
    k.write_once();
    fs::create_directories((k.dir / std::string(quest_program::SCHEMA_FILE)).parent_path());
    fs::copy_file(goals.dir / std::string(quest_program::SCHEMA_FILE), k.dir / std::string(quest_program::SCHEMA_FILE));
    const json record = k.provider().read(k.snapshot(), nullptr);
    ASSERT_EQ(record["ok"], true) << record.dump();
    json base = snapshot_with(k, record);
    base["goal_reservations"] = {egg_commitment(base, 2)};
    // The egg bread of the shipped recipes takes two eggs a batch.
    const auto recipe_ref = [](int id) { return json{{"asset", "QDBL/CraftingRecipeSheet.bin"}, {"sheet", "CraftingRecipe"}, {"row", id}}; };
    json egg = EGG;
    egg["source_material_binding"] = {{"recipe_id", 30502}, {"source_ref", recipe_ref(30502)}};

    const json out = oi::fake_material_inventory(k.dir.path(), egg, base, "q501.s3.o0");
    EXPECT_EQ(out["status"], "available");
    EXPECT_EQ(out["quantity"], 5);
    EXPECT_EQ(out["available_quantity"], 5);
    EXPECT_EQ(out["uncommitted_quantity"], 3);
    EXPECT_EQ(out["goal_commitment"]["required_quantity"], 2);
    EXPECT_EQ(out["source_material"]["amount"], 2);
    EXPECT_EQ(out["source_material_binding"], egg["source_material_binding"]);
    EXPECT_EQ(out["inventory_scope"], oi::MATERIAL_INVENTORY_SCOPE);
    EXPECT_EQ(out["inventory_quantity_modified"], false);
    EXPECT_EQ(out["process_started_at"], STARTED);
    EXPECT_EQ(out["source"], oi::SOURCE);
    {
        // Commitments beyond the stock leave nothing, never less.
        json s = base;
        s["goal_reservations"] = {egg_commitment(s, 9)};
        EXPECT_EQ(oi::fake_material_inventory(k.dir.path(), egg, s, "q501.s3.o0")["uncommitted_quantity"], 0);
    }

    const struct {
        const char* what;
        std::function<void(json& item, json& snapshot)> change;
        std::string reason;
    } refusals[] = {
        {"a binding whose source is another recipe's", [&](json& i, json&) { i["source_material_binding"]["source_ref"] = recipe_ref(30501); },
         std::string(oi::MSG_MATERIAL_RECIPE)},
        {"a binding to an unknown recipe", [](json& i, json&) { i["source_material_binding"]["recipe_id"] = 39999; },
         std::string(oi::MSG_MATERIAL_RECIPE)},
        {"a recipe without this ingredient",
         [&](json& i, json&) { i["source_material_binding"] = {{"recipe_id", 30501}, {"source_ref", recipe_ref(30501)}}; },
         std::string(oi::MSG_MATERIAL_INGREDIENT)},
        {"the ingredient under another name", [](json& i, json&) { i["name"] = "계란"; }, std::string(oi::MSG_MATERIAL_INGREDIENT)},
        {"an id as text", [](json& i, json&) { i["item_id"] = "7001"; }, std::string(oi::MSG_MATERIAL_IDENTITY)},
        {"a consumable", [](json& i, json&) { i["table_domain"] = "ConsumableSheet"; }, std::string(oi::MSG_MATERIAL_IDENTITY)},
        {"a use target, whatever the stock",
         [](json&, json& s) {
             for (json& row : s["objective_inventory"]["fake_items"]["rows"]) {
                 if (row["item_id"] == 7001) row["use_target"] = true;
             }
         },
         std::string(oi::MSG_MATERIAL_USE_TARGET)},
        {"no inventory record", [](json&, json& s) { s.erase("objective_inventory"); },
         std::string(oi::MSG_MATERIAL_STOCK_UNKNOWN) + std::string(oi::MSG_STOCK_OWNER)},
        {"another goal delivers eggs",
         [](json&, json& s) {
             json owned = testing::GoalWorld::owned(json::object());
             owned["observed_at"] = s["now"];
             json delivery = testing::GoalWorld::delivery(1, 7001);
             delivery["observed_at"] = s["now"];
             s["current_quest"] = owned;
             s["objective_programs"] = {delivery};
         },
         std::string(oi::MSG_MATERIAL_OTHER_GOAL) + "protected"},
        {"the quest collection read failed", [](json&, json& s) { s["quest_state_read"] = {{"ok", false}}; },
         std::string(oi::MSG_MATERIAL_OTHER_GOAL) + "unknown"},
    };
    for (const auto& c : refusals) {
        json item = egg;
        json s = base;
        c.change(item, s);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { oi::fake_material_inventory(k.dir.path(), item, s, "q501.s3.o0"); }), c.reason) << c.what;
    }
}

// The shipped inventory documents are the kit client's own, and one full
// read runs on the fixture game process through the real platform layer.
TEST(ObjectiveInventoryProvider, ShippedDocumentsReadTheFixtureGame) {
    InventoryKit k;
    paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
    const auto document = [](std::string_view file) { return base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file))); };
    const std::pair<std::string_view, const json*> documents[] = {{oi::SOURCE_SHAPES_FILE, &k.inventory.source_shapes},
                                                                  {oi::RUNE_SOURCE_SHAPES_FILE, &k.inventory.rune_source_shapes},
                                                                  {oi::SEMANTIC_RULES_FILE, &k.inventory.semantic_rules},
                                                                  {oi::RUNE_SEMANTIC_RULES_FILE, &k.inventory.rune_semantic_rules}};
    for (const auto& [file, expected] : documents) EXPECT_EQ(document(file), *expected) << file;
    EXPECT_EQ(load_rule(TORVEK_BIN_DIR, "character-memory-layout"), k.character.plan);

    fixtures::FixtureGame game(k.image, k.client.root);
    const ObjectiveInventoryProvider::SessionFactory shipped_session = [](std::uint32_t pid) {
        return std::make_unique<CurrentObjectiveInventorySession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, testing::shipped_sources());
    };
    json snapshot = k.snapshot();
    snapshot["window_preflight"]["selected"]["pid"] = game.pid();
    snapshot["window_preflight"]["selected"]["process_started_at"] =
        shipped_session(game.pid())->read_inventory()["process_started_at"];
    const json answer = ObjectiveInventoryProvider(true, shipped_session).read(snapshot, nullptr);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(row_with(answer["fake_items"], "item_id", 7001)["quantity"], 3);
    EXPECT_EQ(row_with(answer["equipment"], "non_stackable_id", 900003)["rarity"], 4);
    // The shipped quest fake item definitions join the read stock.
    snapshot["identity"] = {{"process_started_at", answer["process_started_at"]}};
    snapshot["objective_inventory"] = answer;
    const json stock = oi::current_fake_item_stock(TORVEK_BIN_DIR, EGG, snapshot);
    EXPECT_EQ(stock["status"], "observed") << stock.dump();
    EXPECT_EQ(stock["quantity"], 3);
    const json definitions = oi::inventory_definitions(TORVEK_BIN_DIR);
    EXPECT_EQ(definitions["source_refs"][0]["path"], oi::FAKE_ITEMS_FILE);
    EXPECT_EQ(definitions["source_refs"][0]["sha256"].get<std::string>().size(), 64u);
    EXPECT_FALSE(definitions["equipment"].empty());
}

}  // namespace
}  // namespace torvek2
