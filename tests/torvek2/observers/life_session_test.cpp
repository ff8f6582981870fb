// The gathering detail card session over the fixture game process: the one
// active card with its flags, kind and sheet id, the open life panels, and
// the table revision proof, all through the shipped life declarations and
// route bindings.
#include "torvek2/observers/life_session.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "life_card_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using nlohmann::json;
using testing::LifeCardKit;

TEST(LifeSession, ReadsTheActiveCardThroughTheShippedDeclarations) {
    LifeCardKit k;
    k.card(110001);
    const auto session = k.open();
    const json detail = session->current_life_detail();
    EXPECT_EQ(detail.at("source"), LIFE_DETAIL_SOURCE);
    EXPECT_EQ(detail.at("card_type"), "GatherableSheetIdCardUIInfo");
    EXPECT_EQ(detail.at("card_namespace"), LifeCardKit::LIFE_NS);
    EXPECT_EQ(detail.at("sheet_id_type"), "GatherableSheetId");
    EXPECT_EQ(detail.at("link_kind"), "nearby");
    EXPECT_EQ(detail.at("selected_sheet_id"), 110001);
    EXPECT_EQ(detail.at("settled"), true);
    EXPECT_EQ(detail.at("stable"), true);
    EXPECT_EQ(detail.at("missing"), json::array());
    EXPECT_EQ(detail.at("game_inputs"), 0);
    EXPECT_EQ(detail.at("metadata_sha256"), life_declarations(k.dir.path()).at("metadata_sha256"));
    EXPECT_EQ(detail.at("flags"), json({{"isActivated", true}, {"isClosing", false}, {"isPanelOpened", true}, {"isResultWaiting", false},
                                        {"isMotioning", false}, {"isInitialized", true}}));
    // The identity read proves the client's tables first.
    const json identity = k.open()->current_life_identity();
    EXPECT_EQ(identity.at("table_revision_sha256"), selection_bindings(k.dir.path()).at("client_revision_sha256"));
    EXPECT_EQ(identity.at("selected_sheet_id"), 110001);
}

// The shipped life declarations are the kit client's own.
TEST(LifeSession, ShippedDeclarationsAreTheKitClients) {
    LifeCardKit k;
    json shipped = json::parse(fixtures::read_text(std::filesystem::path(TORVEK_BIN_DIR) / std::string(LIFE_DECLARATIONS_FILE)));
    EXPECT_TRUE(shipped.at("provenance").get<std::string>().starts_with("synthetic:"));
    shipped.erase("provenance");
    EXPECT_EQ(shipped, k.declarations());
}

TEST(LifeSession, AFisheryCardLinksToFishing) {
    LifeCardKit k;
    k.card(210001, true);
    const json detail = k.open()->current_life_detail();
    EXPECT_EQ(detail.at("sheet_id_type"), "FisherySheetId");
    EXPECT_EQ(detail.at("link_kind"), "fishing");
    EXPECT_EQ(detail.at("selected_sheet_id"), 210001);
}

// Which cards count, and what the empty-panel read sees beside them.
TEST(LifeSession, OnlyOneActiveCardIsRead) {
    const struct {
        const char* name;
        std::function<void(LifeCardKit&)> setup;
        const char* detail;  // the card read's pending text, or "" when it reads
        json panels;         // types of the panels the empty-panel read lists
    } cases[] = {
        {"no card, a living-skill panel open",
         [](LifeCardKit& k) { k.add_handle(k.b.object(k.skill_panel), 2); }, "Exact active DetailCardUIInstance count: 0",
         {"LivingSkillUIInstance"}},
        {"nothing open", [](LifeCardKit&) {}, "Exact active DetailCardUIInstance count: 0", json::array()},
        {"two cards",
         [](LifeCardKit& k) {
             k.card(110001);
             k.card(110002);
         },
         "Exact active DetailCardUIInstance count: 2", nullptr},
        {"a closing handle beside the open card",
         [](LifeCardKit& k) {
             k.card(110002, false, {true, false, true, false, false, true}, 1);
             k.card(110001);
         },
         "", {"DetailCardUIInstance"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeCardKit k;
        c.setup(k);
        if (*c.detail != '\0') {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.open()->current_life_detail(); }), c.detail);
        } else {
            EXPECT_EQ(k.open()->current_life_detail().at("selected_sheet_id"), 110001);
        }
        if (c.panels.is_null()) {
            // Two cards fail the empty-panel read as well.
            EXPECT_EQ(error_text<MapReadPending>([&] { k.open()->current_life_field(); }), c.detail);
            continue;
        }
        const json field = k.open()->current_life_field();
        json types = json::array();
        for (const json& p : field.at("active_owned_panels")) types.push_back(p.at("type"));
        EXPECT_EQ(types, c.panels);
        EXPECT_EQ(field.at("panels_absent_confirmed"), c.panels.empty());
        EXPECT_EQ(field.at("source"), LIFE_FIELD_SOURCE);
        EXPECT_EQ(field.at("stable"), true);
    }
}

TEST(LifeSession, SettledNeedsAnOpenStillCard) {
    const struct {
        const char* name;
        std::array<bool, 6> flags;  // isActivated, isClosing, isPanelOpened, isResultWaiting, isMotioning, isInitialized
        bool settled;
    } cases[] = {
        {"open and still", {true, false, true, false, false, true}, true},
        {"waiting for a result (reported only)", {true, false, true, true, false, true}, true},
        {"moving", {true, false, true, false, true, true}, false},
        {"closing", {true, true, true, false, false, true}, false},
        {"not activated", {false, false, true, false, false, true}, false},
        {"panel not opened", {true, false, false, false, false, true}, false},
        {"not initialized", {true, false, true, false, false, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeCardKit k;
        k.card(110001, false, c.flags);
        EXPECT_EQ(k.open()->current_life_detail().at("settled"), c.settled);
    }
}

// A card info whose wrapper field's runtime type is another definition keeps
// the read alive without a sheet id.
TEST(LifeSession, AnotherRuntimeWrapperLeavesTheSheetIdAbsent) {
    LifeCardKit k;
    fixtures::ClassDesc other{"GatherableSheetId", LifeCardKit::LIFE_NS, 0, {{"Id", fixtures::T_I4, 16}}, 20};
    other.value_type = true;
    const std::uint64_t info_class = k.b.klass({"GatherableSheetIdCardUIInfo", LifeCardKit::LIFE_NS, 0,
                                                {{"GatherableSheetId", fixtures::T_VALUETYPE, 16, k.b.klass(other)}}});
    const std::uint64_t card = k.card(110001);
    const std::uint64_t info = k.b.object(info_class);
    k.b.i32(info + 16, 110001);
    k.b.u64(card + 24, info);
    const json detail = k.open()->current_life_detail();
    EXPECT_FALSE(detail.contains("selected_sheet_id"));
    EXPECT_EQ(detail.at("missing"), json::array({"Selected life ID runtime type definition unavailable"}));
    EXPECT_EQ(detail.at("stable"), true);
}

// Broken or foreign life declarations stop the read with their reason.
TEST(LifeSession, RefusesDeclarationsThatDoNotFitTheReader) {
    const struct {
        const char* name;
        std::function<void(json&)> change;
        const char* error;
    } cases[] = {
        {"another client's metadata", [](json& d) { d["metadata_sha256"] = std::string(64, '0'); },
         "Life metadata and current reader revisions differ"},
        {"no fishery wrapper",
         [](json& d) {
             json kept = json::array();
             for (const json& t : d.at("types")) {
                 if (t.at("name") != "FisherySheetId") kept.push_back(t);
             }
             d["types"] = kept;
         },
         "life_declarations_invalid"},
        {"a wrapper without sequential layout",
         [](json& d) {
             for (json& t : d["types"]) {
                 if (t.at("name") == "GatherableSheetId") t["flags"] = 256;
             }
         },
         "Selected life ID wrapper is not single sequential System.Int32"},
        {"a wrapper holding another integer",
         [](json& d) {
             for (json& t : d["types"]) {
                 if (t.at("name") == "GatherableSheetId") t["fields"][0]["type_index"] = 136777;
             }
         },
         "Selected life ID wrapper is not single sequential System.Int32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifeCardKit k;
        const std::filesystem::path file = k.dir / std::string(LIFE_DECLARATIONS_FILE);
        json declarations = json::parse(fixtures::read_text(file));
        c.change(declarations);
        fixtures::write_text(file, declarations.dump());
        k.card(110001);
        EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { k.open()->current_life_detail(); }), c.error);
    }
}

}  // namespace
}  // namespace torvek2
