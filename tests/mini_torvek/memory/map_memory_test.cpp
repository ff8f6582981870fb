// The map memory session (plans, declarations, validated reads, lists,
// dictionaries, components, names) and the map snapshot with its final
// consistency proof.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/hooked_process.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
using testing::MemoryKit;

struct MapKit : MemoryKit {
    fixtures::CharacterScene character;
    fixtures::MapScene map;

    explicit MapKit(const fixtures::MapDesc& desc = fixtures::open_map(3)) {
        character = fixtures::build_character_scene(b, client);
        map = fixtures::build_map_scene(b, character, desc);
        write_layout(CHARACTER_LAYOUT_FILE, character.plan);
        write_layout(MAP_LAYOUT_FILE, map.plan);
        write_layout(MAP_KEY_LAYOUT_FILE, map.key_plan);
    }
    std::unique_ptr<MapMemorySession> session() { return std::make_unique<MapMemorySession>(image.pid, std::stop_token{}, ReaderFactory{}, sources()); }
    json read(bool include_map = true) { return session()->read(include_map); }
};

TEST(MapSessionTest, PlansMustPinTheClientAndDeclareEachClassOnce) {
    struct Case {
        std::string what;
        std::function<void(MapKit&)> change;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"key plan of another revision", [](MapKit& k) {
             json p = k.map.key_plan;
             p.update(fixtures::Il2cppBuilder::pins(2));
             k.write_layout(MAP_KEY_LAYOUT_FILE, p);
         },
         "지도 지역 키 규칙의 버전이 다릅니다."},
        {"character plan of another revision", [](MapKit& k) {
             json p = k.character.plan;
             p.update(fixtures::Il2cppBuilder::pins(2));
             k.write_layout(CHARACTER_LAYOUT_FILE, p);
         },
         MSG_NO_MAP_RULES},
        {"client of another revision", [](MapKit& k) { fixtures::write_client_folder(k.client.root, 2); }, MSG_NO_MAP_RULES},
        {"a class declared twice", [](MapKit& k) {
             json p = k.map.plan;
             p["classes"].push_back(k.map.key_plan["classes"][0]);
             k.write_layout(MAP_LAYOUT_FILE, p);
         },
         "지도 클래스 선언이 중복됩니다."},
    };
    for (const auto& c : cases) {
        MapKit k;
        c.change(k);
        const auto hashes = file_sha256_hash_count();
        EXPECT_EQ(error_text([&] { k.session(); }), c.error) << c.what;
        EXPECT_EQ(k.fake.open_handles(), 0u) << c.what;
        // The key plan is compared before any client file is hashed.
        if (c.what == "key plan of another revision") {
            EXPECT_EQ(file_sha256_hash_count(), hashes);
        }
    }
    // The runtime-error kind of the version refusal is part of the interface.
    MapKit k;
    json p = k.character.plan;
    p.update(fixtures::Il2cppBuilder::pins(2));
    k.write_layout(CHARACTER_LAYOUT_FILE, p);
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.session(); }), MSG_NO_MAP_RULES);
}

TEST(MapSessionTest, AnAdvisorySessionReadsAnotherBuildWithItsDigestsButKeepsEveryOtherCheck) {
    const auto advisory = [](MapKit& k) {
        return std::make_unique<MapMemorySession>(MapMemorySession::Advisory{}, k.image.pid, std::stop_token{},
                                                  ReaderFactory{}, k.sources());
    };
    {
        // The client moved on; the layouts still agree with each other.
        MapKit k;
        const fixtures::ClientFolder newer = fixtures::write_client_folder(k.client.root, 2);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.session(); }), MSG_NO_MAP_RULES);
        const json snapshot = advisory(k)->read();
        EXPECT_EQ(snapshot["map_ready"], true);
        EXPECT_EQ(snapshot["source_version"],
                  (json{{"game_assembly_sha256", file_sha256(newer.game_assembly())},
                        {"metadata_sha256", file_sha256(metadata_path_for(newer.exe().string()))}}));
        EXPECT_NE(snapshot["source_version"]["game_assembly_sha256"],
                  fixtures::Il2cppBuilder::pins(1)["game_assembly_sha256"]);
        EXPECT_EQ(snapshot["version_notice"], MAP_VERSION_NOTICE);
        // The ordinary session on a matching client adds neither.
        MapKit same;
        const json plain = same.read();
        EXPECT_FALSE(plain.contains("source_version"));
        EXPECT_FALSE(plain.contains("version_notice"));
    }
    struct Case {
        std::string what;
        std::function<void(MapKit&)> change;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"character plan of another revision", [](MapKit& k) {
             json p = k.character.plan;
             p.update(fixtures::Il2cppBuilder::pins(2));
             k.write_layout(CHARACTER_LAYOUT_FILE, p);
         },
         MSG_MAP_RULE_FILES_DIFFER},
        {"key plan of another revision", [](MapKit& k) {
             json p = k.map.key_plan;
             p.update(fixtures::Il2cppBuilder::pins(2));
             k.write_layout(MAP_KEY_LAYOUT_FILE, p);
         },
         MSG_MAP_RULE_FILES_DIFFER},
        {"a class declared twice", [](MapKit& k) {
             json p = k.map.plan;
             p["classes"].push_back(k.map.key_plan["classes"][0]);
             k.write_layout(MAP_LAYOUT_FILE, p);
         },
         "지도 클래스 선언이 중복됩니다."},
    };
    for (const auto& c : cases) {
        MapKit k;
        c.change(k);
        EXPECT_EQ(error_text([&] { advisory(k); }), c.error) << c.what;
        EXPECT_EQ(k.fake.open_handles(), 0u) << c.what;
    }
}

TEST(MapSessionTest, DeclaredFieldsAreValidatedAtTheirPlaces) {
    {
        MapKit k;
        json p = k.map.plan;
        for (auto& row : p["classes"]) {
            if (row["name"] == "CurrentViewingMapUIComponent") row["fields"][1]["offset"] = 21;
        }
        k.write_layout(MAP_LAYOUT_FILE, p);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }),
                  "현재 지도 필드 선언/위치 확인 실패: CurrentViewingMapUIComponent.<MapType>k__BackingField");
    }
    {
        // A row may declare fewer fields than the class has (the long-press
        // settings declare one of two) while its field count holds.
        MapKit k;
        for (const auto& row : k.map.plan["classes"]) {
            if (row["name"] == "LongPressDurationSettings") {
                EXPECT_EQ(row["fields"].size(), 1u);
                EXPECT_EQ(row["field_count"], 2);
            }
        }
        EXPECT_EQ(k.read()["map_ready"], true);
        json p = k.map.plan;
        for (auto& row : p["classes"]) {
            if (row["name"] == "MapModelMeta") row["field_count"] = 1;
        }
        k.write_layout(MAP_LAYOUT_FILE, p);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), "현재 지도 클래스/필드 구성이 변경됐습니다: MapModelMeta");
    }
    MapKit k;
    auto s = k.session();
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->schema("Nothing"); }), "지도 선언을 특정할 수 없습니다: Nothing");
    EXPECT_EQ(error_text<MapReadPending>([&] { s->object_fields(0, "MapModelMeta"); }), "현재 지도 객체가 아직 준비되지 않았습니다: MapModelMeta");
    {
        // One name declared in two namespaces: found only with its namespace.
        MapKit two;
        json p = two.map.plan;
        json meta;
        for (const auto& row : p["classes"]) {
            if (row["name"] == "MapModelMeta") meta = row;
        }
        json other = meta;
        other["namespace"] = "Other";
        p["classes"].push_back(other);
        two.write_layout(MAP_LAYOUT_FILE, p);
        auto session = two.session();
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->schema("MapModelMeta"); }), "지도 선언을 특정할 수 없습니다: MapModelMeta");
        EXPECT_EQ(session->schema("MapModelMeta", meta["namespace"].get<std::string>()), meta);
        EXPECT_EQ(session->schema("MapModelMeta", std::string("Other")), other);
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->schema("MapModelMeta", std::string("Third")); }),
                  "지도 선언을 특정할 수 없습니다: MapModelMeta");
    }
}

TEST(MapSessionTest, ReferenceListsAndArraysAtTheirBounds) {
    MapKit k;
    const std::uint64_t item = k.map.classes.at("ShortCutParameter");
    auto s = k.session();
    const auto calls = k.fake.read_calls();
    EXPECT_TRUE(s->refs(0, "ShortCutParameter", 4096).empty());
    EXPECT_EQ(k.fake.read_calls(), calls);

    // A List`1 whose count exceeds its array.
    const std::uint64_t list = k.b.list(item, {k.b.object(item), k.b.object(item)});
    EXPECT_EQ(s->refs(list, "ShortCutParameter", 4096).size(), 2u);
    k.image.write_i32(list + 24, 3);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->refs(list, "ShortCutParameter", 4096); }), "지도 목록/배열 길이 불일치");
    k.image.write_i32(list + 24, -1);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->refs(list, "ShortCutParameter", 4096); }), "지도 참조 목록 길이 오류");
    k.image.write_i32(list + 24, 2);

    // Counts at the limit, backing arrays at 30,000.
    const std::uint64_t big = k.b.list(item, {}, 30000);
    k.image.write_i32(big + 24, 4096);
    EXPECT_EQ(s->refs(big, "ShortCutParameter", 4096).size(), 4096u);
    k.image.write_i32(big + 24, 4097);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->refs(big, "ShortCutParameter", 4096); }), "지도 참조 목록 길이 오류");
    k.image.write_i32(big + 24, 1);
    EXPECT_EQ(s->refs(big, "ShortCutParameter", 4096).size(), 1u);
    k.image.write_u64(k.image.read_u64(big + 16) + 24, 30001);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->refs(big, "ShortCutParameter", 4096); }),
              "지도 배열 확인 실패: MM.Client.Presentation.EventDefinitions.Integrations.ShortCutParameter[] · 길이 30001 · 원소 "
              "8바이트 (필요: ShortCutParameter[], 8바이트, 최대 30000)");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->array(k.b.pointer_array(item, {0, 0}), std::nullopt, std::nullopt, 1); }),
              "지도 배열 확인 실패: MM.Client.Presentation.EventDefinitions.Integrations.ShortCutParameter[] · 길이 2 · 원소 "
              "8바이트 (필요: 배열, 지정 없음바이트, 최대 1)");
    EXPECT_EQ(error_text<MapReadPending>([&] { s->array(0, std::nullopt, std::nullopt, 1); }), "현재 지도 배열이 아직 준비되지 않았습니다.");
    // Without a limit an array holds at most 20,000 elements.
    const std::uint64_t wide = k.b.pointer_array(item, std::vector<std::uint64_t>(20000, 0));
    EXPECT_EQ(s->array(wide, std::nullopt, 8).length, 20000u);
    k.image.write_u64(wide + 24, 20001);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->array(wide, std::nullopt, 8); }),
              "지도 배열 확인 실패: MM.Client.Presentation.EventDefinitions.Integrations.ShortCutParameter[] · 길이 20001 · 원소 "
              "8바이트 (필요: 배열, 8바이트, 최대 20000)");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->refs(k.b.dictionary({}), "ShortCutParameter", 4096); }),
              "지원하지 않는 지도 참조 목록: System.Collections.Generic.Dictionary`2");

    // A ManualMemory list with its fields on the parent, and its version moving.
    const std::uint64_t manual = k.b.mm_list(item, {k.b.object(item)}, "MMReadOnlyList`1", true);
    EXPECT_EQ(s->refs(manual, "ShortCutParameter", 4096).size(), 1u);
    int seen = 0;
    k.fake.on_read([&](std::size_t) {
        const auto& last = k.fake.read_log().back();
        if (last.address == manual + 32 && last.size == 4 && ++seen == 1) k.image.write_i32(manual + 32, 9);
    });
    EXPECT_EQ(error_text<MapReadPending>([&] { s->refs(manual, "ShortCutParameter", 4096); }), "지도 목록 갱신 중");
}

TEST(MapSessionTest, AProvenDeclarationStandsForItsOwnRowOnly) {
    MapKit k;
    auto s = k.session();
    const std::uint64_t klass = k.map.classes.at("UnityMMMLWindow");
    const json& declared = s->schema("UnityMMMLWindow");
    const FieldOffsets& proven = s->fields(klass, declared);
    EXPECT_EQ(&s->fields(klass, declared), &proven);
    // A caller's own row naming one field more is validated, not taken from
    // what the declaration proved.
    json wider = declared;
    json extra = wider["fields"][0];
    extra["name"] = "notDeclared";
    wider["fields"].push_back(extra);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->fields(klass, wider); }), "현재 지도 필드 선언/위치 확인 실패: UnityMMMLWindow.notDeclared");
    // Another class under the same declaration is refused as it always was.
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->fields(k.map.classes.at("ShortCutParameter"), declared); }),
              "현재 지도 클래스/필드 구성이 변경됐습니다: UnityMMMLWindow");
}

TEST(MapSessionTest, DictionariesYieldLiveEntriesOnly) {
    MapKit k;
    auto s = k.session();
    const std::uint64_t dict = k.b.dictionary({{1, 0x10}, {2, 0, true}, {3, 0x30}}, 4, 24);
    const auto pairs = s->dictionary_values(dict, std::nullopt, std::nullopt, 4096);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::int32_t, std::uint64_t>>{{1, 0x10}, {3, 0x30}}));
    // A live entry more than the count says: the dictionary is being rebuilt.
    k.image.write_i32(k.image.read_u64(dict + 24) + 32 + 24, 2);
    EXPECT_EQ(error_text<MapReadPending>([&] { s->dictionary_values(dict, std::nullopt, std::nullopt, 4096); }), "지도 UI 사전 갱신 중");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->dictionary_values(dict, std::nullopt, std::nullopt, 1); }), "지도 UI 사전 길이 오류");
    const std::uint64_t dense = k.b.mm_dictionary(k.b.value_class("Int32"), 4, k.map.classes.at("UnityMMMLWindow"), {{5, 0x50}});
    EXPECT_EQ(s->dictionary_values(dense, std::string("Int32"), std::string("UnityMMMLWindow"), 4096).size(), 1u);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->dictionary_values(dense, std::string("UInt32"), std::nullopt, 4096); }),
              "지도 UI 사전 키 타입 오류");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->dictionary_values(dense, std::nullopt, std::string("MMMLWindow"), 4096); }),
              "지도 UI 사전 값 타입 오류");
    const std::uint64_t wide = k.b.mm_dictionary(k.b.value_class("UInt64"), 8, k.b.object_class(), {{5, 0x50}});
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->dictionary_values(wide, std::nullopt, std::nullopt, 4096); }),
              "지도 UI 사전 키/값 타입 간격 오류");
}

TEST(MapSessionTest, ComponentsNamesAndKeys) {
    fixtures::MapDesc desc = fixtures::open_map(1);
    desc.visibility_component = false;
    MapKit k(desc);
    auto s = k.session();
    auto r = std::make_unique<Reader>(k.image.pid, std::stop_token{}, ReaderVariant::Extended, &k.fake);
    const auto context = active_context(*r, k.b.base(), k.character.plan);
    const auto components = s->root_components(context);
    // A presence byte of 0 reports the component as absent although its field is set.
    EXPECT_EQ(components.at("MapUIVisibleComponent"), 0u);
    EXPECT_EQ(components.at("CurrentViewingMapUIComponent"), k.map.viewing);
    const json snapshot = s->read();
    EXPECT_FALSE(snapshot.contains("map_transition"));
    EXPECT_EQ(snapshot["map_visible"], false);

    EXPECT_EQ(s->name_text(k.map.name_ids["world_erinn"]), "world_erinn");
    EXPECT_EQ(s->name_text(0), std::nullopt);
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->name_text(6); }), "지도 UI 이름표 범위 오류");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->name_text(-1); }), "지도 UI 이름표 범위 오류");
    // The pool grown by one entry while the session lives: the entry past the
    // end it saw first is found in the new pool.
    const std::uint64_t pool_slot = k.b.static_data(k.map.classes.at("UniqueStringErinn"));
    const std::uint64_t old_pool = k.image.read_u64(pool_slot);
    const std::uint64_t length = k.image.read_u64(old_pool + 24);
    std::vector<std::uint64_t> grown;
    for (std::uint64_t i = 0; i < length; ++i) grown.push_back(k.image.read_u64(old_pool + 32 + 8 * i));
    grown.push_back(k.b.string("grown_entry"));
    k.image.write_u64(pool_slot, k.b.pointer_array(k.b.string_class(), grown));
    const auto added = static_cast<std::int32_t>(length);
    EXPECT_EQ(s->name_text(added), "grown_entry");
    EXPECT_EQ(s->name_text(k.map.name_ids["world_erinn"]), "world_erinn");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s->name_text(added + 1); }), "지도 UI 이름표 범위 오류");

    // Names beyond 4,096 are answered but not kept.
    MapKit many;
    std::vector<std::uint64_t> texts;
    for (int i = 0; i < 4100; ++i) texts.push_back(many.b.string("n" + std::to_string(i)));
    many.image.write_u64(many.b.static_data(many.map.classes.at("UniqueStringErinn")), many.b.pointer_array(many.b.string_class(), texts));
    auto m = many.session();
    for (int i = 0; i < 4096; ++i) m->name_text(i);
    const auto before = many.fake.read_calls();
    EXPECT_EQ(m->name_text(4096), "n4096");
    const auto first = many.fake.read_calls() - before;
    EXPECT_GT(first, 0u);
    EXPECT_EQ(m->name_text(4096), "n4096");
    EXPECT_EQ(many.fake.read_calls() - before, 2 * first);  // read again: not cached
    const auto cached = many.fake.read_calls();
    EXPECT_EQ(m->name_text(5), "n5");
    EXPECT_EQ(many.fake.read_calls(), cached);
}

TEST(MapSnapshotTest, TheOpenMapWithItsMarkersSelectionPanelAndHoldTime) {
    MapKit k;
    const json s = k.read();
    EXPECT_EQ(s["pid"], k.image.pid);
    EXPECT_EQ(s["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(s["current_channel"], 101);
    EXPECT_EQ(s["world_position"], json::array({1234.5, -88.25}));
    EXPECT_EQ(s["position_accuracy_world"], 1.0);
    EXPECT_EQ(s["location_stamp"], "0d0c0b0a");
    EXPECT_EQ(s["map_visible"], true);
    EXPECT_EQ(s["map_transition"], false);
    EXPECT_EQ(s["map_ready"], true);
    EXPECT_EQ(s["pose"], (json{{"resource", "Map_Erinn_01"}, {"centre", {512.0, 384.0}}, {"zoom", 1.25},
                               {"layout_size_ui", {1280.0, 720.0}}, {"world_size", 4096}, {"map_type", 2}}));
    EXPECT_EQ(s["world_data_key"], "world_erinn");
    EXPECT_EQ(s["geo_data_key"], "geo_tir_chonaill");
    EXPECT_EQ(s["viewing_channel"], 102);
    EXPECT_EQ(s["marker_zoom_ratio"], 1.5);
    EXPECT_DOUBLE_EQ(s["hold_threshold"].get<double>(), static_cast<double>(0.8f));
    for (const char* zero : {"memory_writes", "game_inputs", "client_functions_called"}) EXPECT_EQ(s[zero], 0);
    ASSERT_EQ(s["markers"].size(), 3u);
    const json& first = s["markers"][0];
    EXPECT_EQ(first["map_position"], json::array({0.0, 5.0}));
    EXPECT_EQ(first["detail"]["title"], "장소 0");
    EXPECT_EQ(first["detail"]["world_position"], json::array({0.0, 10.0}));
    EXPECT_EQ(first["detail"]["target_channel"], 7);
    EXPECT_EQ(first["detail"]["npc_id"], 100);
    EXPECT_EQ(first["detail"]["battlefield_id"], nullptr);
    EXPECT_EQ(first["detail"]["move_sheet_ids"], json::array({177401910}));
    EXPECT_EQ(first["detail"]["move_event_approved"], true);
    EXPECT_EQ(first["detail"]["event_type"],
              json::array({"BeginShortCutRequested", "MM.Client.Presentation.EventDefinitions.Integrations"}));
    // A marker without detail; a detail without an event builder.
    EXPECT_TRUE(s["markers"][1]["detail"].is_null());
    const json& plain = s["markers"][2]["detail"];
    EXPECT_TRUE(plain["world_position"].is_null());
    EXPECT_TRUE(plain["target_channel"].is_null());
    EXPECT_FALSE(plain.contains("npc_id"));
    EXPECT_FALSE(plain.contains("battlefield_id"));
    EXPECT_EQ(plain["move_event_approved"], false);
    EXPECT_EQ(s["selected"]["key"], first["key"]);
    EXPECT_EQ(s["selected"]["long_press"], false);
    EXPECT_EQ(s["panel"], (json{{"rect_ui", {812.0, 640.0, 220.0, 64.0}}, {"scale", 1.5}, {"screen_ui", {1920.0, 1080.0}},
                                {"window_id", 41}, {"source", "current managed MMML LayoutVM outputs; VM not executed"}}));
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(MapSnapshotTest, ScreenStatesGiveTheirKeySets) {
    const std::set<std::string> always = {"pid", "process_started_at", "identity", "current_channel", "world_position",
                                          "position_accuracy_world", "location_stamp", "captured_at", "map_visible", "map_ready",
                                          "markers", "selected", "panel", "memory_writes", "game_inputs", "client_functions_called"};
    auto keys = [](const json& j) {
        std::set<std::string> out;
        for (const auto& [k, v] : j.items()) out.insert(k);
        return out;
    };
    auto with = [&](std::set<std::string> extra) {
        extra.insert(always.begin(), always.end());
        return extra;
    };
    const std::set<std::string> settling = with({"map_transition", "pose", "world_data_key", "geo_data_key", "viewing_channel", "marker_zoom_ratio"});
    struct Case {
        std::string what;
        std::function<void(fixtures::MapDesc&)> change;
        bool include_map;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"map closed", [](fixtures::MapDesc& s) { s.visible = false; }, true, with({"map_transition"})},
        {"map not requested", [](fixtures::MapDesc&) {}, false, always},
        {"opening", [](fixtures::MapDesc& s) { s.opening = true; }, true, with({"map_transition"})},
        {"closing", [](fixtures::MapDesc& s) { s.closing = true; }, true, with({"map_transition"})},
        {"hidden by stacking", [](fixtures::MapDesc& s) { s.hidden_by_stacking = true; }, true, with({"map_transition"})},
        {"map changing", [](fixtures::MapDesc& s) { s.map_changing = true; }, true, settling},
        {"hidden by transition", [](fixtures::MapDesc& s) { s.hide_by_transition = true; }, true, settling},
        {"loading", [](fixtures::MapDesc& s) { s.loading = true; }, true, settling},
        {"ready", [](fixtures::MapDesc&) {}, true, with({"map_transition", "pose", "world_data_key", "geo_data_key", "viewing_channel",
                                                         "marker_zoom_ratio", "hold_threshold"})},
    };
    for (const auto& c : cases) {
        fixtures::MapDesc desc = fixtures::open_map(2);
        c.change(desc);
        MapKit k(desc);
        const json s = k.read(c.include_map);
        EXPECT_EQ(keys(s), c.expected) << c.what;
        if (c.expected.contains("pose") && !c.expected.contains("hold_threshold")) {
            EXPECT_TRUE(s["markers"].empty()) << c.what;
            EXPECT_EQ(s["map_ready"], false) << c.what;
        }
    }
    fixtures::MapDesc away = fixtures::open_map(1);
    away.has_location = false;
    EXPECT_TRUE(MapKit(away).read()["world_position"].is_null());
}

TEST(MapSnapshotTest, ShortcutApprovalNeedsOneAcceptedSheetAndAutoPlay) {
    struct Case {
        std::vector<std::uint32_t> sheets;
        bool auto_play;
        bool approved;
    };
    for (const Case& c : {Case{{177401910u}, true, true}, Case{{346795422u}, true, true}, Case{{228307112u}, true, true},
                          Case{{1386758392u}, true, true}, Case{{177401910u, 346795422u}, true, false},
                          Case{{177401910u}, false, false}, Case{{5u}, true, false}}) {
        fixtures::MapDesc desc = fixtures::open_map(1);
        desc.markers[0].sheet_ids = c.sheets;
        desc.markers[0].need_auto_play = c.auto_play;
        MapKit k(desc);
        const json detail = k.read()["markers"][0]["detail"];
        EXPECT_EQ(detail["move_event_approved"], c.approved) << json(c.sheets).dump() << c.auto_play;
        EXPECT_EQ(detail["move_sheet_ids"], json(c.sheets));
    }
}

TEST(MapSnapshotTest, HoldTimeAndPanelStates) {
    {
        fixtures::MapDesc desc = fixtures::open_map(1);
        desc.stage_constants = false;
        EXPECT_EQ(MapKit(desc).read()["hold_threshold"], 0.5);
    }
    {
        fixtures::MapDesc desc = fixtures::open_map(1);
        desc.hold = 4.5f;
        MapKit k(desc);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), "현재 길게 누르기 설정을 안전한 입력 시간으로 연결할 수 없습니다.");
    }
    {
        fixtures::MapDesc desc = fixtures::open_map(1);
        desc.panels = 2;
        EXPECT_TRUE(MapKit(desc).read()["panel"].is_null());
    }
    {
        MapKit k(fixtures::open_map(3));
        k.image.write_u64(k.map.controller + 24, k.map.details[2]);
        EXPECT_TRUE(k.read()["panel"].is_null());
    }
    {
        // The rectangle follows the plan's positions among the eight floats.
        MapKit k(fixtures::open_map(1));
        json plan = k.map.plan;
        plan["layout_values"] = {{"left", 0}, {"top", 1}, {"width", 2}, {"height", 3}};
        k.write_layout(MAP_LAYOUT_FILE, plan);
        EXPECT_EQ(k.read()["panel"]["rect_ui"], json::array({8.0, 9.0, 220.0, 64.0}));
    }
    {
        MapKit k(fixtures::open_map(1));
        k.image.write_u8(k.map.window + 17, 1);  // layout dirty
        EXPECT_TRUE(k.read()["panel"].is_null());
    }
}

// Reads the snapshot once to learn its guards, then for each guard reads
// again with the first byte of that range flipped after the hold time (the
// last read before the final check).
TEST(MapSnapshotTest, AnyChangeBeforeTheFinalCheckMakesTheReadPending) {
    MapKit k;
    auto s = k.session();
    s->read();
    const auto guards = s->guards();
    ASSERT_GT(guards.size(), 20u);
    const std::uint64_t hold_at = k.map.durations + 20;
    auto flip_then_read = [&](std::uint64_t address) {
        bool armed = true;
        k.fake.on_read([&](std::size_t) {
            if (armed && k.fake.read_log().back().address == hold_at) {
                armed = false;
                const auto byte = k.image.read(address, 1);
                k.image.write(address, std::string(1, static_cast<char>(byte[0] ^ 0x01)));
            }
        });
        const std::string error = error_text<MapReadPending>([&] { s->read(); });
        k.fake.on_read(nullptr);
        const auto byte = k.image.read(address, 1);
        k.image.write(address, std::string(1, static_cast<char>(byte[0] ^ 0x01)));
        return error;
    };
    for (const auto& g : guards) {
        EXPECT_EQ(flip_then_read(g.address), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.") << std::hex << g.address;
    }
    EXPECT_EQ(flip_then_read(k.character.entity + fixtures::ENTITY_COMPONENT_OFFSET + 1), "읽기 중 현재 캐릭터/지도 참조가 변경되었습니다.");
    EXPECT_EQ(flip_then_read(k.character.identity + 16), "읽기 중 캐릭터가 변경되었습니다.");
    // The same session reads correctly afterwards: the guard list is rebuilt per read.
    EXPECT_EQ(s->read()["map_ready"], true);
    EXPECT_EQ(s->guards().size(), guards.size());
    EXPECT_LE(s->last_check_calls(), 1u);
}

// Ranges another read watched, taken into a session's final check either
// as a copy or as a shared kept list: the check covers them from the moment
// they are taken, they sit in the watch list between what was watched
// before and after, and clearing the list forgets them.
TEST(MapSnapshotTest, AdoptedRangesJoinTheFinalCheckWhereTheyWereTaken) {
    MapKit k;
    auto reading = k.session();
    reading->read();
    const std::vector<MemorySession::Guard> learned(reading->guards().begin(), reading->guards().begin() + 6);
    const std::uint64_t before_at = k.character.identity + 16;
    const std::uint64_t after_at = k.map.durations + 20;
    const auto flip = [&](std::uint64_t address) {
        const auto byte = k.image.read(address, 1);
        k.image.write(address, std::string(1, static_cast<char>(byte[0] ^ 0x01)));
    };
    struct Case {
        const char* name;
        std::function<void(MemorySession&)> adopt;
    };
    const Case cases[] = {
        {"copied", [&](MemorySession& s) { s.adopt_guards(learned); }},
        {"shared", [&](MemorySession& s) { s.adopt_guards(std::make_shared<const std::vector<MemorySession::Guard>>(learned)); }},
        {"shared in two lists",
         [&](MemorySession& s) {
             s.adopt_guards(std::make_shared<const std::vector<MemorySession::Guard>>(learned.begin(), learned.begin() + 2));
             s.adopt_guards(std::make_shared<const std::vector<MemorySession::Guard>>());
             s.adopt_guards(std::make_shared<const std::vector<MemorySession::Guard>>(learned.begin() + 2, learned.end()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = k.session();
        s->watch(before_at, 8);
        c.adopt(*s);
        EXPECT_TRUE(s->guards_unchanged());
        for (const auto& g : learned) {
            flip(g.address);
            EXPECT_FALSE(s->guards_unchanged()) << std::hex << g.address;
            flip(g.address);
        }
        EXPECT_TRUE(s->guards_unchanged());
        s->watch(after_at, 4);
        std::vector<std::pair<std::uint64_t, std::string>> listed;
        for (const auto& g : s->guards()) listed.emplace_back(g.address, g.bytes);
        std::vector<std::pair<std::uint64_t, std::string>> expected = {{before_at, k.image.read(before_at, 8)}};
        for (const auto& g : learned) expected.emplace_back(g.address, g.bytes);
        expected.emplace_back(after_at, k.image.read(after_at, 4));
        EXPECT_EQ(listed, expected);
        flip(learned.back().address);
        EXPECT_FALSE(s->guards_unchanged());
        flip(learned.back().address);
        flip(after_at);
        EXPECT_FALSE(s->guards_unchanged());
        flip(after_at);

        // Cleared: nothing of it is checked any more.
        c.adopt(*s);
        s->clear_guards();
        flip(learned.front().address);
        EXPECT_TRUE(s->guards().empty());
        EXPECT_TRUE(s->guards_unchanged());
        flip(learned.front().address);
    }
}

TEST(MapSnapshotTest, TheFixtureProcessChangingBetweenReadsMakesTheReadPending) {
    MapKit k;
    fixtures::FixtureGame game(k.image, k.client.root);
    fixtures::HookedProcess api;
    ReadSources sources{&api, k.dir / "resources", nullptr, {}};
    MapMemorySession session(game.pid(), {}, ReaderFactory{}, sources);
    const json clean = session.read();
    EXPECT_EQ(clean["markers"].size(), 3u);
    bool armed = true;
    api.after_read = [&](std::uint64_t address, std::size_t) {
        if (armed && address == k.map.durations + 20) {
            armed = false;
            game.write(k.map.markers[1] + 16, "\x01");
        }
    };
    EXPECT_EQ(error_text<MapReadPending>([&] { session.read(); }), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.");
    api.after_read = nullptr;
    EXPECT_EQ(session.read()["markers"].size(), 3u);
}

TEST(ShippedMapLayoutsTest, MapAndKeyLayoutsFitTheSyntheticClient) {
    ReadSources shipped;
    shipped.resources = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources";
    for (const char* file : {MAP_LAYOUT_FILE, MAP_KEY_LAYOUT_FILE, CHARACTER_LAYOUT_FILE}) {
        const json doc = load_layout(shipped, file);
        EXPECT_NE(doc.value("provenance", "").find("synthetic"), std::string::npos) << file;
        EXPECT_EQ(doc.value("game_assembly_sha256", ""), PINNED_GAME_ASSEMBLY_SHA256) << file;
    }
    MemoryKit k;
    auto character = fixtures::build_character_scene(k.b, k.client);
    fixtures::QuestDesc none;
    fixtures::build_quest_scene(k.b, character, none);
    fixtures::build_map_scene(k.b, character, fixtures::open_map(3));
    shipped.api = &k.fake;
    EXPECT_EQ(MapMemoryReader({}, shipped).read(k.image.pid)["markers"].size(), 3u);
}

}  // namespace
}  // namespace mini_torvek
