#include "mini_torvek/coords/dungeon_profiles.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/coords/dungeon_routes.hpp"
#include "mini_torvek/coords/interaction_regions.hpp"
#include "mini_torvek/layout/source_hunt_layouts.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace dp = dungeon_profiles;

// The shipped catalogs, whatever folder the test runs from.
struct ShippedCatalog {
    ShippedCatalog() { use_catalog_folder(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources"); }
};
const ShippedCatalog catalog_once;

const ClientPixelSize HALF{1916, 2041};

json destination(const char* name, const char* difficulty, const char* party, const char* section = "") {
    return {{"name", name}, {"difficulty", difficulty}, {"party", party}, {"section", section}};
}

std::vector<std::string> ids(std::span<const dp::ModeEntry> table) {
    std::vector<std::string> out;
    for (const auto& e : table) out.emplace_back(e.id);
    return out;
}

TEST(DungeonProfiles, ModesAndFood) {
    EXPECT_EQ(ids(dp::modes_for("abyss")), (std::vector<std::string>{"count", "until_stopped"}));
    EXPECT_EQ(ids(dp::modes_for("nowhere")), ids(dp::FREE_MODES));
    EXPECT_EQ(ids(dp::modes_for("deep")), ids(dp::PAID_MODES));
    EXPECT_EQ(ids(dp::modes_for("hunt")), (std::vector<std::string>{"count", "currency_exhausted"}));
    EXPECT_EQ(dp::canonical_mode("vanguard", "currency_exhausted"), "until_stopped");
    EXPECT_EQ(dp::canonical_mode("abyss", "free_count"), "count");
    EXPECT_EQ(dp::canonical_mode("dungeon", "free_infinite"), "free_infinite");
    EXPECT_EQ(error_text<MiniError>([] { dp::canonical_mode("hunt", "until_stopped"); }),
              "선택한 던전 종류의 종료 조건이 아닙니다.");

    struct Food {
        const char* kind;
        const char* mode;
        json repetitions;
        bool allowed;
    };
    for (const Food& f : std::vector<Food>{{"abyss", "count", 3, false},
                                           {"abyss", "count", 4, true},
                                           {"abyss", "until_stopped", 0, true},
                                           {"abyss", "free_count", 4.0, false},
                                           {"dungeon", "count", 1, true},
                                           {"dungeon", "count", 0, false},
                                           {"dungeon", "count", 2.0, false},
                                           {"dungeon", "count", true, false},
                                           {"hunt", "until_stopped", 5, false},
                                           {"vanguard", "until_stopped", 1, true},
                                           {"other", "count", 5, false}}) {
        EXPECT_EQ(dp::dungeon_food_allowed(f.kind, f.mode, f.repetitions), f.allowed)
            << f.kind << " " << f.mode << " " << f.repetitions;
    }
    EXPECT_FALSE(dp::abyss_food_allowed("dungeon", "until_stopped", 9));
}

TEST(DungeonProfiles, DestinationAndRotationRefusals) {
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"unknown kind", [] { dp::validate_destination("raid", destination("룬다", "일반", "함께하기", "1-1")); },
         "등록되지 않은 던전 종류입니다."},
        {"unknown name", [] { dp::validate_destination("dungeon", destination("없는곳", "일반", "함께하기", "1-1")); },
         "선택한 종류에 해당하는 던전이 없습니다."},
        {"difficulty", [] { dp::validate_destination("dungeon", destination("룬다", "지옥", "함께하기", "1-1")); },
         "해당 던전의 난이도가 아닙니다."},
        {"party", [] { dp::validate_destination("dungeon", destination("룬다", "일반", "셋이서", "1-1")); },
         "해당 던전의 파티 방식이 아닙니다."},
        {"section", [] { dp::validate_destination("dungeon", destination("룬다", "일반", "함께하기", "3-1")); },
         "해당 던전의 층·구역이 아닙니다."},
        {"pending route", [] { dp::validate_destination("dungeon", destination("알비", "일반", "함께하기", "1-1")); },
         "이 던전은 이름만 수집된 항목으로 실행 경로가 미확인입니다."},
        {"half window", [] { dp::validate_destination("dungeon", destination("바리", "일반", "함께하기", "1-1"), HALF); },
         "실측 창모드에서 바리의 층·구역 배치는 아직 미수집입니다. 현재 룬다만 지원합니다. 기존 16:9 화면에서는 기존 지역을 "
         "사용할 수 있습니다."},
        {"rotation not a list", [] { dp::validate_abyss_rotation("abyss", json{{"name", "x"}}); },
         "어비스 순환 목록 형식이 올바르지 않습니다."},
        {"rotation of a dungeon", [] { dp::validate_abyss_rotation("dungeon", json::array({json::object()})); },
         "던전 순환은 어비스 전용입니다."},
        {"one abyss", [] { dp::validate_abyss_rotation("abyss", json::array({destination("광기의 동굴", "입문", "함께하기")})); },
         "번갈아 돌 어비스를 두 종류 이상 선택해 주세요."},
        {"four abysses",
         [] { dp::validate_abyss_rotation("abyss", json::array({json::object(), json::object(), json::object(), json::object()})); },
         "번갈아 돌 어비스를 두 종류 이상 선택해 주세요."},
        {"entry not a mapping", [] { dp::validate_abyss_rotation("abyss", json::array({"허상의 정박지", "흩어진 물길"})); },
         "어비스 순환 항목 형식이 올바르지 않습니다."},
        {"same abyss twice",
         [] {
             dp::validate_abyss_rotation("abyss", json::array({destination("흩어진 물길", "입문", "함께하기"),
                                                               destination("흩어진 물길", "어려움", "혼자하기")}));
         },
         "어비스 순환 목록에 같은 던전이 중복되었습니다."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text<MiniError>(c.run), c.message) << c.what;

    // A row without sections takes any section; the half window accepts its one surveyed dungeon.
    EXPECT_NO_THROW(dp::validate_destination("abyss", destination("흩어진 물길", "입문", "혼자하기", "아무거나")));
    EXPECT_NO_THROW(dp::validate_destination("dungeon", destination("룬다", "일반", "함께하기", "2-2"), HALF));
    EXPECT_EQ(dp::validate_abyss_rotation("abyss", nullptr), json::array());
    EXPECT_EQ(dp::validate_abyss_rotation("dungeon", json::array()), json::array());
    json given = json::array({{{"name", "흩어진 물길"}, {"difficulty", "입문"}, {"party", "함께하기"}},
                              destination("허상의 정박지", "어려움", "혼자하기")});
    const json rotation = dp::validate_abyss_rotation("abyss", given);
    ASSERT_EQ(rotation.size(), 2u);
    EXPECT_EQ(rotation[0]["section"], "해당 없음");
    given[0]["name"] = "changed";
    EXPECT_EQ(rotation[0]["name"], "흩어진 물길");
    EXPECT_EQ(rotation[1], destination("허상의 정박지", "어려움", "혼자하기"));
}

const json PROFILE_FIXTURE = fixtures::geometry_values({
    {"dungeon.profiles.VANGUARD_TAB", {0.1, 0.12, 0.22, 0.18}},
    {"dungeon.profiles.ABYSS_MENU", {0.7, 0.3, 0.78, 0.36}},
    {"dungeon.profiles.ABYSS_TARGETS", {{"흩어진 물길", {0.1, 0.2, 0.3, 0.3}}}},
    {"dungeon.profiles.ABYSS_PARTIES", {{"혼자하기", {0.6, 0.7, 0.7, 0.8}}}},
    {"dungeon.profiles.ABYSS_DIFFICULTIES", {{"입문", {0.4, 0.2, 0.5, 0.3}}}},
    {"dungeon.profiles.HALF_ABYSS_TARGETS", {{"흩어진 물길", {0.11, 0.21, 0.31, 0.31}}}},
    {"dungeon.profiles.HALF_ABYSS_PARTIES", {{"혼자하기", {0.61, 0.71, 0.71, 0.81}}}},
    {"dungeon.profiles.HALF_ABYSS_DIFFICULTIES", {{"입문", {0.41, 0.21, 0.51, 0.31}}}},
    {"dungeon.profiles.HALF_REGIONS", {{"VANGUARD_TAB", {0.05, 0.1, 0.2, 0.15}}, {"ABYSS_MENU", {0.6, 0.3, 0.7, 0.35}}}},
    {"dungeon.routes.CHALLENGE_REGION", {0.7, 0.7, 0.8, 0.75}},
    {"dungeon.routes.MODE_POINTS", {{"dungeon", {0.12, 0.15}}}},
    {"observation.dungeon_profiles.DEEP_CHALLENGE_TEXT_REGION", {0.7, 0.66, 0.8, 0.7}},
});

TEST(DungeonProfiles, RegionsPerProfile) {
    fixtures::RulesScope rules(PROFILE_FIXTURE);
    EXPECT_EQ(dp::region_for(fixtures::scoped_rules(), "VANGUARD_TAB"), (NormalizedRegion{0.1, 0.12, 0.22, 0.18}));
    EXPECT_EQ(dp::region_for(fixtures::scoped_rules(), "VANGUARD_TAB", HALF), (NormalizedRegion{0.05, 0.1, 0.2, 0.15}));
    EXPECT_EQ(error_text<MiniError>([] { dp::region_for(fixtures::scoped_rules(), "VANGUARD_EXIT", HALF); }), "실측 창모드의 VANGUARD_EXIT 영역은 미수집입니다.");
    EXPECT_EQ(dp::region_for(fixtures::scoped_rules(), "CHALLENGE_REGION"), (NormalizedRegion{0.7, 0.7, 0.8, 0.75}));
    EXPECT_EQ(dp::region_for(fixtures::scoped_rules(), "DEEP_CHALLENGE_TEXT_REGION")[1], 0.66);
    EXPECT_EQ(error_text<MiniError>([] { dp::region_for(fixtures::scoped_rules(), "MODE_POINTS"); }), "등록되지 않은 던전 영역입니다: MODE_POINTS");
    EXPECT_EQ(error_text<MiniError>([] { dp::region_for(fixtures::scoped_rules(), "SOMEWHERE"); }), "등록되지 않은 던전 영역입니다: SOMEWHERE");
    EXPECT_EQ(error_text<ExecutionRuleError>([] { dp::region_for(fixtures::scoped_rules(), "LOOT_REVEAL"); }),
              "외부 좌표 규칙에 항목이 없습니다: coordinates.dungeon.profiles.LOOT_REVEAL");
    EXPECT_EQ(dp::half_rect(958, 2041, 1916, 0)[0], 0.5);
    EXPECT_EQ(dp::interior(1928, 1088), (NormalizedRegion{1920.0 / 3840, 1080.0 / 2160, 1936.0 / 3840, 1096.0 / 2160}));
    EXPECT_TRUE(dp::half_size(ClientPixelSize{1918, 2039}));
    EXPECT_FALSE(dp::half_size(std::nullopt));
}

TEST(DungeonProfiles, AbyssTapes) {
    fixtures::RulesScope rules(PROFILE_FIXTURE);
    const json dest = destination("흩어진 물길", "입문", "혼자하기");
    const auto tape = dp::abyss_tape(fixtures::scoped_rules(), dest);
    ASSERT_EQ(tape.size(), 3u);
    EXPECT_EQ(std::get<NormalizedRegion>(tape[0].value), (NormalizedRegion{0.1, 0.2, 0.3, 0.3}));
    const auto field = dp::abyss_tape(fixtures::scoped_rules(), dest, true, HALF);
    ASSERT_EQ(field.size(), 5u);
    EXPECT_EQ(field[0].kind, dp::TapeAction::key);
    EXPECT_EQ(std::get<std::string>(field[0].value), "ESC");
    EXPECT_EQ(std::get<NormalizedRegion>(field[1].value), (NormalizedRegion{0.6, 0.3, 0.7, 0.35}));
    EXPECT_EQ(std::get<NormalizedRegion>(field[4].value), (NormalizedRegion{0.41, 0.21, 0.51, 0.31}));
    EXPECT_EQ(error_text<MiniError>([] { dp::abyss_tape(fixtures::scoped_rules(), destination("흩어진 물길", "어려움", "혼자하기")); }),
              "어비스 목적지·파티·난이도에 연결된 좌표 경로가 없습니다.");
}

// The shipped geometry: every Abyss destination, party and difficulty of the
// catalog has a three-click tape whose safe points avoid the quit keep-out,
// on both profiles; the half-window tables carry the 16:9 keys.
TEST(ShippedDungeonGeometry, AgreesWithTheCatalogAndAvoidsTheKeepOut) {
    fixtures::RulesScope rules(fixtures::shipped_rules());
    const OrderedJson& options = shared_catalog().dungeon_options();
    base::SeededRandom random(11);
    int tapes = 0;
    for (const auto& row : options["abyss"]) {
        for (const auto& party : row["party"]) {
            for (const auto& difficulty : row["difficulties"]) {
                const json dest = {{"name", row["name"]}, {"party", party}, {"difficulty", difficulty}};
                for (const auto& size : {std::optional<ClientPixelSize>{}, std::optional<ClientPixelSize>{HALF}}) {
                    const auto tape = dp::abyss_tape(fixtures::scoped_rules(), dest, false, size);
                    ASSERT_EQ(tape.size(), 3u);
                    for (const auto& step : tape) {
                        const auto& region = std::get<NormalizedRegion>(step.value);
                        for (int i = 0; i < 50; ++i) {
                            const Point p = interaction_regions::safe_click_point(fixtures::scoped_rules(), std::span<const double>(region), &random, size);
                            ASSERT_FALSE(interaction_regions::click_is_forbidden(fixtures::scoped_rules(), p, size));
                        }
                    }
                    ++tapes;
                }
            }
        }
        EXPECT_EQ(dp::abyss_tape(fixtures::scoped_rules(), {{"name", row["name"]}, {"party", "함께하기"}, {"difficulty", "입문"}}, true).size(), 5u);
    }
    EXPECT_EQ(tapes, 3 * 2 * 2 * 2);
    EXPECT_EQ(ids(dp::modes_for("abyss")), (std::vector<std::string>{"count", "until_stopped"}));

    const auto keys = [](const json& table) {
        std::set<std::string> out;
        for (const auto& item : table.items()) out.insert(item.key());
        return out;
    };
    for (const char* name : {"ABYSS_TARGETS", "ABYSS_PARTIES", "ABYSS_DIFFICULTIES"}) {
        EXPECT_EQ(keys(dp::profile_table(fixtures::scoped_rules(), name)), keys(dp::profile_table(fixtures::scoped_rules(), std::string("HALF_") + name))) << name;
    }
    for (std::string_view name : dp::TABLE_NAMES) EXPECT_NO_THROW(dp::profile_table(fixtures::scoped_rules(), name)) << name;
    for (std::string_view name : dungeon_routes::NAMES) EXPECT_NO_THROW(dungeon_routes::named_geometry(fixtures::scoped_rules(), name)) << name;
    // The fixed floor-and-zone tables speak the catalog's difficulty labels.
    std::set<std::string> labels;
    const RouteGeometry difficulty_regions = dungeon_routes::named_geometry(fixtures::scoped_rules(), "DIFFICULTY_REGIONS");
    for (const auto& member : difficulty_regions.members()) {
        labels.insert(std::get<std::string>(member.first));
    }
    for (const auto& row : options["dungeon"]) {
        for (const auto& d : row["difficulties"]) EXPECT_TRUE(labels.count(d.get<std::string>())) << d;
    }
    // Every region name the half window publishes exists on 16:9 as well.
    const json half_regions = dp::profile_table(fixtures::scoped_rules(), "HALF_REGIONS");
    for (const auto& item : half_regions.items()) {
        if (item.key() == "DEEP_CHALLENGE_TEXT_REGION") continue;
        EXPECT_NO_THROW(dp::region_for(fixtures::scoped_rules(), item.key())) << item.key();
    }
}

// The shipped hunting grounds offer the difficulties the shipped entry
// screen has buttons for: each validates and names a prepared button.
TEST(DungeonProfiles, AShippedHuntingGroundsDifficultiesNameTheEntryButtons) {
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    const RoleGeometries rows = hunt_geometry(fixtures::canvas_1080p(), fixtures::shipped_documents(), 2, 2, false, 0);
    const auto& hunts = shared_catalog().dungeon_options()["hunt"];
    ASSERT_FALSE(hunts.empty());
    const std::string name = hunts[0]["name"].get<std::string>();
    ASSERT_FALSE(hunts[0]["difficulties"].empty()) << name;
    for (const auto& level : hunts[0]["difficulties"]) {
        const std::string label = level.get<std::string>();
        EXPECT_NO_THROW(dp::validate_destination("hunt", destination(name.c_str(), label.c_str(), "게임 설정 유지"))) << label;
        EXPECT_TRUE(rows.find("hunt.difficulty." + label)) << label;
    }
    EXPECT_EQ(error_text<MiniError>([&] { dp::validate_destination("hunt", destination(name.c_str(), "매우 어려움", "게임 설정 유지")); }),
              "해당 던전의 난이도가 아닙니다.");
}

}  // namespace
}  // namespace mini_torvek
