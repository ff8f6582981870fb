#include <gtest/gtest.h>

#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/hooked_process.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "platform/process_memory.hpp"
#include "quest_map_kit.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using nlohmann::json;

using testing::layout_rule;
using testing::quest_character;
using testing::quest_map;
using testing::QuestMapKit;

TEST(QuestMapSession, RulesComeFromTheEngineDataFile) {
    QuestMapKit k;
    EXPECT_EQ(load_rule(k.dir.path(), "map-key-layout"), k.map.key_plan);
    const struct {
        std::function<void()> call;
        std::string message;
    } refusals[] = {
        {[&] { load_rule(k.dir.path(), "map-memory-layout.json"); }, "unknown_map_reader_rule"},
        {[&] { load_rule(k.dir.path(), "quest-memory-layout"); }, "unknown_map_reader_rule"},
        // A session opened without a data root reads nothing below the working folder.
        {[] { reader_rules({})("map-key-layout"); }, "data_root_required"},
        {[] { load_current_layout_rule({}); }, "data_root_required"},
        {[&] {
             k.write_rules(k.map.plan, k.character.plan, k.map.key_plan);
             load_current_layout_rule(k.dir.path());
         },
         "current_map_layout_rule_missing"},
        {[&] {
             k.write_rules(k.map.plan, k.character.plan, k.map.key_plan, {{"current_map_layout", json::object()}});
             load_current_layout_rule(k.dir.path());
         },
         "current_map_layout_rule_missing"},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_text([&] { c.call(); }), c.message);
    k.write_rules(k.map.plan, k.character.plan, k.map.key_plan, {{"current_map_layout", {{"safe_area", 1}}}});
    EXPECT_EQ(load_current_layout_rule(k.dir.path()), json({{"safe_area", 1}}));
}

// Sessions opened one after another share the kept rules; a changed file
// gives the next opening the new rules while an earlier holder keeps its own.
TEST(QuestMapSession, OpeningsShareTheKeptRulesUntilTheFileChanges) {
    QuestMapKit k;
    const std::shared_ptr<const json> first = reader_rules(k.dir.path())("map-key-layout.json");
    EXPECT_EQ(*first, k.map.key_plan);
    EXPECT_EQ(reader_rules(k.dir.path())("map-key-layout").get(), first.get());
    EXPECT_EQ(error_text([&] { reader_rules(k.dir.path())("quest-memory-layout.json"); }), "unknown_map_reader_rule");
    json changed = k.map.key_plan;
    changed["note"] = "a later revision";
    k.write_rules(k.map.plan, k.character.plan, changed);
    EXPECT_EQ(*reader_rules(k.dir.path())("map-key-layout.json"), changed);
    EXPECT_EQ(*first, k.map.key_plan);
}

// The class declarations of the kept rules are shared the same way: a
// changed file declares anew for later openings only, and rules declaring a
// class twice are refused at every opening.
TEST(QuestMapSession, OpeningsTakeTheDeclarationsOfTheRulesAsTheyAreNow) {
    QuestMapKit k;
    const json extra = {{"current_map_layout", layout_rule()}};
    const json& key_row = k.map.key_plan["classes"][0];
    const std::string name = key_row["name"];
    const auto first = k.session();
    EXPECT_EQ(first->schema(name), key_row);
    EXPECT_EQ(&k.session()->schema(name), &first->schema(name));

    json changed = k.map.key_plan;
    changed["classes"][0]["note"] = "a later revision";
    k.write_rules(k.map.plan, k.character.plan, changed, extra);
    EXPECT_EQ(k.session()->schema(name), changed["classes"][0]);
    EXPECT_EQ(first->schema(name), key_row);

    json twice = k.map.key_plan;
    twice["classes"].push_back(k.map.plan["classes"][0]);
    k.write_rules(k.map.plan, k.character.plan, twice, extra);
    const std::size_t open = k.fake.open_handles();  // `first` still holds its own
    for (int opening = 0; opening < 2; ++opening) {
        EXPECT_EQ(error_text([&] { k.session(); }), "지도 클래스 선언이 중복됩니다.");
        EXPECT_EQ(k.fake.open_handles(), open);
    }
    k.write_rules(k.map.plan, k.character.plan, k.map.key_plan, extra);
    EXPECT_EQ(k.session()->schema(name), key_row);
}

TEST(QuestMapSession, ConstructionRefusesRulesOfAnotherClient) {
    const struct {
        const char* name;
        std::function<void(QuestMapKit&)> change;
        std::string message;
    } cases[] = {
        {"key rule of another revision",
         [](QuestMapKit& k) {
             json key = k.map.key_plan;
             key.update(fixtures::Il2cppBuilder::pins(2));
             k.write_rules(k.map.plan, k.character.plan, key);
         },
         "지도 지역 키 규칙의 버전이 다릅니다."},
        {"a client of another build", [](QuestMapKit& k) { fixtures::write_client_folder(k.client.root, 2); },
         "현재 클라이언트 버전의 지도 읽기 규칙이 없습니다."},
        {"no data file", [](QuestMapKit& k) { fs::remove(k.dir / "data/arbeit-movement-map.json"); },
         "arbeit-movement-map.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestMapKit k;
        c.change(k);
        const std::string error = error_text([&] { k.session(); });
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
}

TEST(QuestMapSession, SnapshotDifferencesFromTheApplicationsSession) {
    const auto with = [](const std::function<void(fixtures::MapDesc&)>& edit) {
        fixtures::MapDesc desc = quest_map();
        edit(desc);
        return desc;
    };
    const struct {
        const char* name;
        fixtures::MapDesc desc;
        std::function<void(const json&)> check;
    } cases[] = {
        {"an open map", quest_map(),
         [](const json& s) {
             EXPECT_EQ(s["map_ready"], true);
             EXPECT_FLOAT_EQ(s["hold_threshold"].get<float>(), 0.8f);
             EXPECT_FALSE(s.contains("hold_threshold_missing"));
             EXPECT_EQ(s["panel"]["window_id"], 41);
             EXPECT_EQ(s["markers"].size(), 3u);
             EXPECT_FALSE(s.contains("typed_region_targets"));
         }},
        {"no stage constants: the threshold waits", with([](fixtures::MapDesc& d) { d.stage_constants = false; }),
         [](const json& s) {
             EXPECT_EQ(s["map_ready"], true);
             EXPECT_EQ(s["hold_threshold_missing"], "current_long_press_setting_missing");
             EXPECT_FALSE(s.contains("hold_threshold"));
         }},
        {"a handle without a window id has no panel", with([](fixtures::MapDesc& d) { d.window_id_present = false; }),
         [](const json& s) {
             EXPECT_TRUE(s["panel"].is_null());
             EXPECT_FALSE(s["selected"].is_null());
         }},
        {"a closed map", with([](fixtures::MapDesc& d) { d.visible = false; }),
         [](const json& s) {
             EXPECT_EQ(s["map_visible"], false);
             EXPECT_EQ(s["current_autoplay"]["active"], false);
             EXPECT_FALSE(s.contains("pose"));
             EXPECT_FALSE(s.contains("hold_threshold"));
             EXPECT_FALSE(s.contains("hold_threshold_missing"));
             EXPECT_FALSE(s.contains("current_map_layout"));
             EXPECT_FALSE(s.contains("current_map_layout_missing"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestMapKit k(c.desc);
        const json snapshot = k.session()->read();
        for (const char* counter : {"memory_writes", "game_inputs", "client_functions_called"}) EXPECT_EQ(snapshot[counter], 0);
        c.check(snapshot);
    }

    // A duration the input could not honour fails the whole read.
    QuestMapKit slow(with([](fixtures::MapDesc& d) { d.hold = 4.5f; }));
    EXPECT_EQ(error_text([&] { slow.session()->read(); }), "현재 길게 누르기 설정을 안전한 입력 시간으로 연결할 수 없습니다.");
    QuestMapKit unset(with([](fixtures::MapDesc& d) { d.stage_constants = false; }));
    EXPECT_EQ(error_text<MapReadPending>([&] { unset.session()->long_press_threshold(); }), "current_long_press_setting_missing");
}

TEST(QuestMapSession, ArraysAndStartTimesAsTheEngineWritesThem) {
    QuestMapKit k;
    auto session = k.session();
    EXPECT_EQ(error_text([&] { session->array(k.map.handle, std::nullopt, std::nullopt); }),
              "지도 배열의 타입/길이/간격 확인 실패: MMMLUIHandle");
    EXPECT_EQ(session->read()["process_started_at"], session->reader().started_at_text());

    QuestMapKit whole;
    whole.image.creation = platform::FILETIME_UNIX_EPOCH + 1'765'000'000ull * 10'000'000ull;
    EXPECT_EQ(whole.session()->read()["process_started_at"], "2025-12-06T05:46:40+00:00");
}

TEST(QuestMapSession, RegionTargetsComeFromTheInjectedReader) {
    QuestMapKit k;
    const json requests = {{{"region", "square"}}};
    json seen;
    auto session = k.session([&](MapMemorySession&, const json& snapshot, const json& asked, const mini_torvek::CharacterContext&) {
        seen = asked;
        return std::vector<json>{json{{"region", "square"}, {"map_ready", snapshot["map_ready"]}}};
    });
    EXPECT_EQ(session->read(true, requests)["typed_region_targets"], json::parse(R"([{"region": "square", "map_ready": true}])"));
    EXPECT_EQ(seen, requests);
    EXPECT_FALSE(session->read()["typed_region_targets"].is_array());
    EXPECT_EQ(error_text([&] { k.session()->read(true, requests); }), "typed_region_reader_unavailable");
}

TEST(QuestMapSession, AByteChangedBeforeTheFinalCheckFailsTheRead) {
    QuestMapKit k;
    auto session = k.session();
    ASSERT_EQ(session->read()["map_ready"], true);
    // The panel's nullable window id is one of the engine's own watched ranges.
    const std::uint64_t window_id = k.map.handle + 24;
    bool found = false;
    for (const auto& guard : session->guards()) found = found || guard.address == window_id;
    ASSERT_TRUE(found);
    bool armed = true;
    k.fake.on_read([&](std::size_t) {
        // Right after the window id was read and watched.
        if (!armed || k.fake.read_log().back().address != window_id) return;
        armed = false;
        k.image.write(window_id + 4, std::string("\x2a", 1));
    });
    EXPECT_EQ(error_text<MapReadPending>([&] { session->read(); }), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.");
    k.fake.on_read(nullptr);
    EXPECT_EQ(session->read()["panel"], nullptr);  // window 42 is not in the service's map
}

// The declared offset of `field` in class `name` of a reader rule.
std::uint64_t declared_offset(const json& plan, const std::string& name, const std::string& field) {
    for (const json& row : plan.at("classes")) {
        if (row.at("name") != name) continue;
        for (const json& f : row.at("fields")) {
            if (f.at("name") == field) return f.at("offset").get<std::uint64_t>();
        }
    }
    throw std::out_of_range(name + "." + field);
}

// The kit's client in a real fixture game process, read by one session
// through a process interface whose reads a test can hook; `clean` is its
// first read.
class QuestMapOnFixtureGame : public ::testing::Test {
protected:
    mini_torvek::ReadSources hooked_sources() {
        mini_torvek::ReadSources sources = k.sources();
        sources.api = &api;
        return sources;
    }
    std::uint64_t pointer_at(const json& hex) const { return std::stoull(hex.get<std::string>(), nullptr, 16); }

    QuestMapKit k;
    fixtures::FixtureGame game{k.image, k.client.root};
    fixtures::HookedProcess api;
    MapMemorySession session{game.pid(), {}, {}, hooked_sources()};
    json clean = session.read();
};

// What a marker reads is read whole, once, in batches: a byte of one
// object or text changed in the process after that read, and before the
// final check, makes the whole read pending; the next read sees the new
// value.
TEST_F(QuestMapOnFixtureGame, AnObjectChangedAfterItsBatchedReadMakesTheReadPending) {
    ASSERT_EQ(clean["markers"][0]["detail"]["quest_instance_id"], 55);
    ASSERT_EQ(clean["markers"][0]["detail"]["title"], "장소 0");
    ASSERT_EQ(clean["markers"][2]["detail"]["quest_marker_scope"]["step_index"], 1);
    ASSERT_EQ(clean["markers"][2]["detail"]["quest_autoplay"]["quest_instance_id"], 55);
    const std::uint64_t base_data = pointer_at(clean["markers"][0]["detail"]["base_pointer"]);
    const std::uint64_t builder = k.image.read_u64(base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "locationDetailEventBuilder"));
    ASSERT_NE(builder, 0u);
    const std::uint64_t title = k.image.read_u64(base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "Title"));
    const std::uint64_t quest_data = k.image.read_u64(pointer_at(clean["markers"][2]["detail"]["pointer"]) +
                                                      declared_offset(k.map.plan, "LocationDetailControlData", "<QuestData>k__BackingField"));
    const std::uint64_t event = pointer_at(clean["markers"][2]["detail"]["quest_autoplay"]["event_pointer"]);
    const struct {
        const char* name;
        std::uint64_t object;
        std::size_t header;  // what is read of the object before it is read whole
        std::uint64_t changed;
        const char* value;
        const char* pointer;
        json expected;
    } cases[] = {
        {"the detail's distance", base_data, 8, base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "<Distance>k__BackingField"),
         "\x07", "/markers/0/detail/distance", 7},
        {"the builder's quest instance", builder, 8, builder + declared_offset(k.map.plan, "LocationDetailEventBuilder", "questInstanceId"),
         "\x07", "/markers/0/detail/quest_instance_id", 7},
        // The last UTF-16 unit of the title's text.
        {"the title's text", title, 20, title + 20 + 6, "7", "/markers/0/detail/title", "장소 7"},
        // The step of the quest data's marker key.
        {"the marker key", quest_data, 8, quest_data + 16 + 8, "\x07", "/markers/2/detail/quest_marker_scope/step_index", 7},
        // The quest instance of the move event's auto-play target.
        {"the move button's target", event, 8, event + 24, "\x07", "/markers/2/detail/quest_autoplay/quest_instance_id", 7},
    };
    for (const auto& c : cases) {
        bool armed = true;
        bool batched = false;
        api.after_read = [&](std::uint64_t address, std::size_t size) {
            // The object's whole read, not the read of its header.
            if (!armed || address != c.object || size <= c.header) return;
            armed = false;
            batched = api.batched;
            game.write(c.changed, c.value);
        };
        EXPECT_EQ(error_text<MapReadPending>([&] { session.read(); }), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.") << c.name;
        EXPECT_FALSE(armed) << c.name;
        EXPECT_TRUE(batched) << c.name << ": the markers' objects are read in batches";
        api.after_read = nullptr;
        EXPECT_EQ(session.read()[json::json_pointer(c.pointer)], c.expected) << c.name;
    }
}

// A read planned by the last one first reads all the ranges that one
// touched in one batch and takes its values from it, in fewer process
// reads; a watched byte changed after that batch still makes the read
// pending, and the next read sees the new value.
TEST_F(QuestMapOnFixtureGame, AReadPlannedByTheLastOneStillProvesItsValuesWithTheProcess) {
    const auto plans = std::make_shared<mini_torvek::ReadPlans>();
    session.plan_reads(plans);
    std::size_t single_reads = 0;
    api.after_read = [&](std::uint64_t, std::size_t) { single_reads += api.batched ? 0 : 1; };
    const json unplanned = session.read();
    const std::size_t unplanned_reads = single_reads;
    single_reads = 0;
    const json planned = session.read();
    EXPECT_LT(single_reads, unplanned_reads);
    for (const char* key : {"identity", "markers", "selected", "panel", "pose", "hold_threshold", "current_map_layout"}) {
        EXPECT_EQ(planned[key], unplanned[key]) << key;
    }

    const std::uint64_t base_data = pointer_at(clean["markers"][0]["detail"]["base_pointer"]);
    const std::uint64_t distance = base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "<Distance>k__BackingField");
    bool armed = true;
    api.after_read = [&](std::uint64_t, std::size_t) {
        // Once the read-ahead batch, the read's first process read, is back.
        if (!armed || !api.batched) return;
        armed = false;
        game.write(distance, "\x07");
    };
    EXPECT_EQ(error_text<MapReadPending>([&] { session.read(); }), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.");
    EXPECT_FALSE(armed);
    api.after_read = nullptr;
    EXPECT_EQ(session.read()["markers"][0]["detail"]["distance"], 7);
}

// The markers' objects and texts are read level by level in batches: first
// their headers (an object's class word, a text's class word and length),
// then each whole. One whose header changes between the two batched reads
// makes the read pending rather than being read as the header said.
TEST_F(QuestMapOnFixtureGame, AHeaderChangedBetweenTheBatchedReadsOfAMarkerMakesTheReadPending) {
    const std::uint64_t marker = pointer_at(clean["markers"][0]["key"]);
    const std::uint64_t detail = pointer_at(clean["markers"][0]["detail"]["pointer"]);
    const std::uint64_t base_data = pointer_at(clean["markers"][0]["detail"]["base_pointer"]);
    const std::uint64_t title = k.image.read_u64(base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "Title"));
    const auto word = [](std::uint64_t v, int width) {
        std::string bytes(static_cast<std::size_t>(width), '\0');
        for (int i = 0; i < width; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return bytes;
    };
    ASSERT_NE(k.image.read_u64(marker), k.image.read_u64(detail));
    const struct {
        const char* name;
        std::uint64_t object;
        std::size_t header;
        std::uint64_t changed;
        std::string value;
    } cases[] = {
        {"the marker's class word", marker, 8, marker, word(k.image.read_u64(detail), 8)},
        {"the title's length", title, 20, title + 16, word(3, 4)},
    };
    for (const auto& c : cases) {
        const std::string before = k.image.read(c.changed, c.value.size());
        bool armed = true;
        api.after_read = [&](std::uint64_t address, std::size_t size) {
            // The batched read of the headers, before the objects whole.
            if (!armed || !api.batched || address != c.object || size != c.header) return;
            armed = false;
            game.write(c.changed, c.value);
        };
        EXPECT_EQ(error_text<MapReadPending>([&] { session.read(); }), "읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.") << c.name;
        EXPECT_FALSE(armed) << c.name;
        api.after_read = nullptr;
        game.write(c.changed, before);
        EXPECT_EQ(session.read()["markers"], clean["markers"]) << c.name;
    }
}

// The fixture game's memory through `api`, except that one object's whole
// read inside a batched read comes back uncopied.
struct ObjectRefusingBatches final : fixtures::ForwardingProcess {
    std::uint64_t refused = 0;
    bool refused_once = false;

    explicit ObjectRefusingBatches(platform::ProcessMemoryApi& api) : ForwardingProcess(api) {}
    std::uint32_t read_process_memory_batch(platform::ProcessHandle p, std::span<platform::ReadRange> ranges) override {
        const auto error = inner.read_process_memory_batch(p, ranges);
        for (auto& range : ranges) {
            // The object whole, not its class word.
            if (range.address != refused || range.size <= 8) continue;
            range.copied = 0;
            refused_once = true;
            return platform::ERROR_PARTIAL_COPY;
        }
        return error;
    }
};

// A batched read of the markers' objects that fails at one level leaves the
// objects of that level and below to each marker's own pass: the marker
// whose object the batch lost still reads it whole, once, and every record
// comes out as in a read whose batches all held.
TEST_F(QuestMapOnFixtureGame, AMarkerTheBatchLeftUnopenedOpensItsOwnObjects) {
    const std::uint64_t detail = pointer_at(clean["markers"][0]["detail"]["pointer"]);
    const std::uint64_t base_data = pointer_at(clean["markers"][0]["detail"]["base_pointer"]);
    const std::uint64_t builder = k.image.read_u64(base_data + declared_offset(k.map.plan, "LocationDetailBaseData", "locationDetailEventBuilder"));
    const std::uint64_t event = pointer_at(clean["markers"][2]["detail"]["quest_autoplay"]["event_pointer"]);
    ASSERT_NE(builder, 0u);
    const struct {
        const char* name;
        std::uint64_t object;
    } cases[] = {
        {"a marker's detail", detail},
        {"a detail's base data", base_data},
        {"a base data's event builder", builder},
        {"a move button's event", event},
    };
    for (const auto& c : cases) {
        // The object's single whole reads beside the batches, in a read
        // whose batches all hold and in one that loses the object.
        const auto single_whole_reads = [&](std::uint64_t refused, json& read) {
            ObjectRefusingBatches refusing{api};
            refusing.refused = refused;
            mini_torvek::ReadSources sources = k.sources();
            sources.api = &refusing;
            MapMemorySession reading{game.pid(), {}, {}, sources};
            std::size_t count = 0;
            api.after_read = [&](std::uint64_t address, std::size_t size) {
                if (!api.batched && address == c.object && size > 8) ++count;
            };
            read = reading.read();
            api.after_read = nullptr;
            EXPECT_EQ(refusing.refused_once, refused != 0) << c.name;
            return count;
        };
        json held;
        json lost;
        const std::size_t batched_whole = single_whole_reads(0, held);
        EXPECT_GT(single_whole_reads(c.object, lost), batched_whole) << c.name;
        for (const char* key : {"markers", "selected", "panel"}) {
            EXPECT_EQ(held[key], clean[key]) << c.name << ": " << key;
            EXPECT_EQ(lost[key], clean[key]) << c.name << ": " << key;
        }
    }
}

json& autoplay_row(json& classes, const std::string& name) {
    for (json& row : classes) {
        if (row["name"] == name) return row;
    }
    throw std::out_of_range(name);
}

// The quest facts of a marker: its builder's identity and its move button's
// quest target, each refused into its own missing text.
TEST(QuestMapReaders, BuilderIdentityAndMoveButtonTargets) {
    const auto with = [](const std::function<void(fixtures::MarkerDesc&)>& edit) {
        fixtures::MapDesc desc = quest_map();
        edit(desc.markers[2]);
        return desc;
    };
    const auto no_change = [](QuestMapKit&) {};
    const struct {
        const char* name;
        fixtures::MapDesc desc;
        std::function<void(QuestMapKit&)> rules;
        std::function<void(const json& detail)> check;
    } cases[] = {
        {"auto-play of quest 55", quest_map(), no_change,
         [](const json& d) {
             EXPECT_EQ(d["quest_instance_id"], 0);
             EXPECT_EQ(d["quest_autoplay"]["available"], true);
             EXPECT_EQ(d["quest_autoplay"]["quest_instance_id"], 55);
             EXPECT_EQ(d["quest_autoplay"]["builder_identity"], json({{"quest_instance_id", 0}, {"quest_world_prop_id", 0}}));
             EXPECT_EQ(d["quest_autoplay"]["game_inputs"], 0);
             // The whole record (the event's address is the fixture's).
             json target = d["quest_autoplay"];
             EXPECT_TRUE(target["event_pointer"].get<std::string>().starts_with("0x"));
             target.erase("event_pointer");
             EXPECT_EQ(target["source_hash"].get<std::string>().size(), 64u);
             EXPECT_EQ(target, json({{"available", true}, {"action_scope", "quest_instance"}, {"objective_index_parameter", false},
                                     {"quest_instance_id", 55}, {"target_type", "Quest"}, {"event_type", map_quest_actions::AUTOPLAY_EVENT},
                                     {"source", map_quest_actions::MOVE_TARGET_SOURCE}, {"source_hash", target["source_hash"]},
                                     {"field_layout_verified", true}, {"builder_identity", {{"quest_instance_id", 0}, {"quest_world_prop_id", 0}}},
                                     {"game_inputs", 0}}));
         }},
        {"a builder of the same instance", with([](fixtures::MarkerDesc& m) { m.quest_instance = 55; }), no_change,
         [](const json& d) { EXPECT_EQ(d["quest_autoplay"]["available"], true); }},
        {"a builder of another instance", with([](fixtures::MarkerDesc& m) { m.quest_instance = 77; }), no_change,
         [](const json& d) {
             EXPECT_EQ(d["quest_autoplay"]["missing"], json({"current_builder_and_callback_quest_instances_differ"}));
         }},
        {"a target of another kind", with([](fixtures::MarkerDesc& m) { m.autoplay_target_type = 2; }), no_change,
         [](const json& d) {
             EXPECT_EQ(d["quest_autoplay"], json({{"available", false}, {"action_scope", "quest_instance"}, {"objective_index_parameter", false},
                                                  {"missing", {"current_autoplay_target_is_not_Quest"}}, {"target_type", 2}}));
         }},
        {"quest instance 0", with([](fixtures::MarkerDesc& m) { m.autoplay_instance = 0; }), no_change,
         [](const json& d) { EXPECT_EQ(d["quest_autoplay"]["missing"], json({"current_autoplay_quest_instance_invalid"})); }},
        {"no move event", with([](fixtures::MarkerDesc& m) { m.autoplay = false; }), no_change,
         [](const json& d) {
             EXPECT_EQ(d["quest_autoplay"]["missing"], json({"current_map_move_event_is_not_StartAutoPlayRequested"}));
         }},
        {"builder declarations changed", quest_map(),
         [](QuestMapKit& k) {
             json classes = k.map.autoplay_classes;
             autoplay_row(classes, "QuestInstanceId")["type_definition_size_raw"] = {20, 4};
             k.write_autoplay(classes);
         },
         [](const json& d) {
             EXPECT_EQ(d["quest_identity_missing"], "quest_map_identity_inline_layout_changed:QuestInstanceId");
             EXPECT_FALSE(d.contains("quest_instance_id"));
             EXPECT_EQ(d["moon_gate_id"], 0);
             // A refused read says no more than why.
             EXPECT_EQ(d["quest_autoplay"], json({{"available", false},
                                                  {"missing", {"current_autoplay_target_nested_value_layout_changed"}},
                                                  {"action_scope", "quest_instance"}}));
         }},
        {"a target value too small", quest_map(),
         [](QuestMapKit& k) {
             json classes = k.map.autoplay_classes;
             autoplay_row(classes, "AutoPlayTarget")["type_definition_size_raw"] = {24, 8};
             k.write_autoplay(classes);
         },
         [](const json& d) { EXPECT_EQ(d["quest_autoplay"]["missing"], json({"current_autoplay_target_size_invalid"})); }},
        {"declarations of another client", quest_map(), [](QuestMapKit& k) { k.write_autoplay(k.map.autoplay_classes, 2); },
         [](const json& d) {
             EXPECT_EQ(d["quest_identity_missing"], "current_quest_map_action_source_version_mismatch");
             EXPECT_EQ(d["quest_autoplay"]["missing"], json({"current_quest_map_action_source_version_mismatch"}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestMapKit k(c.desc);
        c.rules(k);
        const json snapshot = k.session()->read();
        c.check(snapshot["markers"][2]["detail"]);
        // The other fields of the marker stay.
        EXPECT_EQ(snapshot["markers"][2]["detail"]["title"], "장소 2");
    }

    QuestMapKit k;
    const json snapshot = k.session()->read();
    // The shortcut marker: its builder's facts, its shortcut parameters, and no auto-play target.
    const json& first = snapshot["markers"][0]["detail"];
    EXPECT_EQ(first["quest_instance_id"], 55);
    EXPECT_EQ(first["quest_world_prop_id"], 9);
    EXPECT_EQ(first["moon_gate_id"], 3);
    EXPECT_EQ(first["facility_type_raw"], 4);
    EXPECT_EQ(first["move_sheet_ids"], json({177401910u}));
    EXPECT_EQ(first["quest_autoplay"]["missing"], json({"current_map_move_event_is_not_StartAutoPlayRequested"}));
    const json& third = snapshot["markers"][2];
    const struct {
        json marker;
        json instance;
        bool matches;
    } predicates[] = {
        {third, 55, true}, {third, 56, false}, {third, true, false}, {third, "55", false},
        {snapshot["markers"][0], 55, false}, {snapshot["markers"][1], 55, false},
    };
    for (const auto& p : predicates) EXPECT_EQ(native_callback_matches(k.dir.path(), p.marker, p.instance), p.matches) << p.instance;
    json stale = third;
    stale["detail"]["quest_autoplay"]["source_hash"] = std::string(64, '0');
    EXPECT_FALSE(native_callback_matches(k.dir.path(), stale, 55));
}

// One snapshot case: a scene, a change to the rules or the image, and what
// the snapshot must show.
struct SnapshotCase {
    const char* name;
    fixtures::MapDesc desc;
    std::function<void(QuestMapKit&)> change;
    std::function<void(const json& snapshot)> check;
};

void run_snapshot_cases(const std::vector<SnapshotCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestMapKit k(c.desc);
        c.change(k);
        const json snapshot = k.session()->read();
        EXPECT_EQ(snapshot["map_ready"], true);
        c.check(snapshot);
    }
}

fixtures::MapDesc quest_map_with(const std::function<void(fixtures::MapDesc&)>& edit) {
    fixtures::MapDesc desc = quest_map();
    edit(desc);
    return desc;
}

void keep_rules(QuestMapKit&) {}

// The optional part `field` is absent and its missing text is `reason`.
std::function<void(const json&)> part_missing(const std::string& field, const std::string& reason) {
    return [field, reason](const json& s) {
        EXPECT_FALSE(s.contains(field));
        EXPECT_EQ(s[field + "_missing"], reason);
    };
}

// The character's auto-play state, every refusal as the snapshot's missing text.
TEST(QuestMapReaders, ActiveAutoplay) {
    const auto with = quest_map_with;
    const auto no_change = keep_rules;
    const auto missing = [](const char* reason) { return part_missing("current_autoplay", reason); };
    run_snapshot_cases({
        {"an inactive quest target", quest_map(), no_change,
         [](const json& s) {
             const json& a = s["current_autoplay"];
             EXPECT_EQ(a["active"], false);
             EXPECT_EQ(a["target"], json({{"kind", "quest_instance"}, {"instance_id", 55}}));
             EXPECT_EQ(a["target_quest_step_index"], 0);
             EXPECT_EQ(a["target_quest_objective_index"], 1);
             EXPECT_EQ(a["source_version"], fixtures::Il2cppBuilder::pins());
             EXPECT_EQ(a["game_inputs"], 0);
         }},
        {"an inactive quest target of instance 0 is reported", with([](fixtures::MapDesc& d) { d.active_instance = 0; }), no_change,
         [](const json& s) {
             EXPECT_EQ(s["current_autoplay"]["active"], false);
             EXPECT_EQ(s["current_autoplay"]["target"], json({{"kind", "quest_instance"}, {"instance_id", 0}}));
         }},
        {"the same target while active is refused", with([](fixtures::MapDesc& d) {
             d.active_instance = 0;
             d.autoplay_active = true;
         }),
         no_change, missing("current_active_quest_instance_invalid")},
        {"an active target of another kind",
         with([](fixtures::MapDesc& d) {
             d.autoplay_active = true;
             d.active_target_type = 2;
         }),
         no_change,
         [](const json& s) { EXPECT_EQ(s["current_autoplay"]["target"], json({{"kind", "Npc"}, {"instance_id", nullptr}})); }},
        {"a kind no constant names", with([](fixtures::MapDesc& d) { d.active_target_type = 7; }), no_change,
         missing("current_autoplay_target_kind_unknown")},
        {"the two component fields differ", with([](fixtures::MapDesc& d) { d.autoplay_aliases_differ = true; }), no_change,
         missing("current_autoplay_component_aliases_differ")},
        {"the guarded getter changed", quest_map(),
         [](QuestMapKit& k) { k.image.write(k.b.base() + fixtures::AUTOPLAY_GETTER_CODE + 2, "\x42"); },
         missing("current_autoplay_native_getter_changed:get_IsActive")},
        {"presence not verified", quest_map(),
         [](QuestMapKit& k) {
             json root = k.map.autoplay_active_root;
             root["presence_verified"] = false;
             k.write_autoplay(k.map.autoplay_classes, 1, &root);
         },
         missing("active_autoplay_presence_source_missing")},
        {"target offsets outside the declared value", quest_map(),
         [](QuestMapKit& k) {
             json classes = k.map.autoplay_classes;
             autoplay_row(classes, "AutoPlayTarget")["type_definition_size_raw"] = {28, 12};
             k.write_autoplay(classes);
         },
         missing("current_active_autoplay_nested_value_layout_changed")},
    });
}

// The one shared MMML service reached from the ready UI instances, and its globals.
TEST(QuestMapReaders, CurrentSharedLayout) {
    const auto with = quest_map_with;
    const auto no_change = keep_rules;
    const auto missing = [](const std::string& reason) { return part_missing("current_map_layout", reason); };
    const json both_kinds = {"current MapLocationPanelUIInstance controller", "current rooted MMMLStackableUIInstanceBase handle"};
    run_snapshot_cases({
        {"the panel and a stackable instance reach one service", quest_map(), no_change,
         [&](const json& s) {
             const json& l = s["current_map_layout"];
             EXPECT_EQ(l["source_kinds"], both_kinds);
             EXPECT_EQ(l["canvas_scale"], 1.5);
             EXPECT_EQ(l["screen_ui"], json({1920.0, 1080.0}));
             EXPECT_EQ(l["orientation_raw"], 1);
             EXPECT_EQ(l["anchor_min"][0], 0.0);
             EXPECT_NEAR(l["anchor_max"][1].get<double>(), 0.98, 1e-6);
             EXPECT_EQ(l["certainty"], "confirmed");
         }},
        {"one service reached twice", with([](fixtures::MapDesc& d) { d.stackable_instances = 2; }), no_change,
         [&](const json& s) { EXPECT_EQ(s["current_map_layout"]["source_kinds"], both_kinds); }},
        {"two services",
         with([](fixtures::MapDesc& d) {
             d.stackable_instances = 2;
             d.second_service = true;
         }),
         no_change, missing("current_shared_mmml_service_not_unique:2;ready_ui_instances=4")},
        {"a service not initialized", with([](fixtures::MapDesc& d) { d.service_initialized = false; }), no_change,
         missing("current_mmml_service_not_initialized")},
        {"a rule of another client", quest_map(),
         [](QuestMapKit& k) { k.write_rules(k.map.plan, k.character.plan, k.map.key_plan, {{"current_map_layout", layout_rule(2)}}); },
         missing("map_layout_rule_version_mismatch")},
        {"no rule", quest_map(), [](QuestMapKit& k) { k.write_rules(k.map.plan, k.character.plan, k.map.key_plan); },
         missing("current_map_layout_rule_missing")},
    });
}

TEST(QuestMapReaders, QuestMarkerScope) {
    const auto with = [](const std::function<void(fixtures::MarkerDesc&)>& edit) {
        fixtures::MapDesc desc = quest_map();
        edit(desc.markers[2]);
        return desc;
    };
    const auto no_change = [](QuestMapKit&) {};
    // The marker key's generic type record, from the quest data class's
    // field table.
    const auto key_generic = [](QuestMapKit& k) {
        const std::uint64_t table = k.image.read_u64(k.map.classes.at("LocationDetailQuestData") + 128);
        return k.image.read_u64(k.image.read_u64(table + 8));
    };
    const auto refused = [](const std::string& reason) {
        return [reason](const json& scope) { EXPECT_EQ(scope, json({{"available", false}, {"missing", {reason}}})); };
    };
    const struct {
        const char* name;
        fixtures::MapDesc desc;
        std::function<void(QuestMapKit&)> change;
        std::function<void(const json& scope)> check;
    } cases[] = {
        {"objective 2 of step 1 of quest 55", quest_map(), no_change,
         [](const json& scope) {
             EXPECT_EQ(scope["available"], true);
             EXPECT_EQ(scope["quest_instance_id"], 55);
             EXPECT_EQ(scope["step_index"], 1);
             EXPECT_EQ(scope["objective_index"], 2);
             EXPECT_EQ(scope["source"], map_dynamic_targets::SOURCE);
             EXPECT_EQ(scope["source_hash"], map_dynamic_targets::rules(TORVEK_BIN_DIR).source_hash);
             EXPECT_EQ(scope["coordinate_semantics"], "current_presentation_marker");
             EXPECT_EQ(scope["objective_index_parameter"], false);
             // The whole record, as every marker of a read gets its own.
             EXPECT_EQ(scope, json({{"available", true}, {"quest_instance_id", 55}, {"step_index", 1}, {"objective_index", 2},
                                    {"source", map_dynamic_targets::SOURCE}, {"source_ref", map_dynamic_targets::SOURCE_REF},
                                    {"source_hash", map_dynamic_targets::rules(TORVEK_BIN_DIR).source_hash}, {"field_layout_verified", true},
                                    {"key_semantics_verified", true}, {"coordinate_semantics", "current_presentation_marker"},
                                    {"spawned_target_position_verified", false}, {"accept_time_carried", false},
                                    {"action_scope", "quest_instance"}, {"objective_index_parameter", false}}));
         }},
        {"no quest data", with([](fixtures::MarkerDesc& m) { m.quest_data = false; }), no_change,
         refused("current marker has no quest detail")},
        {"step and objective -1",
         with([](fixtures::MarkerDesc& m) {
             m.key_step = -1;
             m.key_objective = -1;
         }),
         no_change,
         [](const json& scope) {
             EXPECT_EQ(scope["available"], true);
             EXPECT_EQ(scope["step_index"], -1);
             EXPECT_EQ(scope["objective_index"], -1);
         }},
        {"step -2", with([](fixtures::MarkerDesc& m) { m.key_step = -2; }), no_change,
         refused("Current marker key contains invalid quest indices")},
        {"objective -2", with([](fixtures::MarkerDesc& m) { m.key_objective = -2; }), no_change,
         refused("Current marker key contains invalid quest indices")},
        {"quest instance 0", with([](fixtures::MarkerDesc& m) { m.key_instance = 0; }), no_change,
         refused("Current marker key contains invalid quest indices")},
        {"a builder of the same instance", with([](fixtures::MarkerDesc& m) { m.quest_instance = 55; }), no_change,
         [](const json& scope) { EXPECT_EQ(scope["available"], true); }},
        {"a builder of another instance", with([](fixtures::MarkerDesc& m) { m.quest_instance = 77; }), no_change,
         refused("Current marker key and callback builder quest instances differ")},
        {"producer code changed", quest_map(),
         [](QuestMapKit& k) { k.b.u8(k.b.base() + fixtures::QUEST_MARKER_PRODUCER_CODE, 0x90); },
         refused("Current quest marker producer source changed: LocationDetailQuestData.SetQuestMapMarkerKey")},
        {"closed tuple class not initialised", quest_map(), [&](QuestMapKit& k) { k.b.u64(key_generic(k) + 24, 0); },
         refused("Current marker closed tuple class is not initialized")},
        {"two tuple arguments", quest_map(),
         [&](QuestMapKit& k) { k.b.u32(k.image.read_u64(key_generic(k) + 8), 2); },
         refused("Current marker tuple arguments unavailable")},
        {"first argument another value type", quest_map(),
         [&](QuestMapKit& k) {
             const std::uint64_t arguments = k.image.read_u64(k.image.read_u64(key_generic(k) + 8) + 8);
             k.b.u64(arguments, k.b.class_type_record(k.map.classes.at("QuestWorldPropSheetId"), fixtures::T_VALUETYPE));
         },
         refused("Current marker tuple arguments differ from QuestInstanceId/int/int")},
        {"the closed class of another tuple", quest_map(),
         [&](QuestMapKit& k) { k.b.u64(key_generic(k) + 24, k.map.classes.at("QuestInstanceId")); },
         refused("Current marker closed tuple class differs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuestMapKit k(c.desc);
        c.change(k);
        const json snapshot = k.session()->read();
        c.check(snapshot["markers"][2]["detail"]["quest_marker_scope"]);
        // The rest of the detail stays.
        EXPECT_EQ(snapshot["markers"][2]["detail"]["title"], "장소 2");
        EXPECT_TRUE(snapshot["markers"][2]["detail"]["quest_autoplay"].is_object());
    }
}

TEST(QuestMapReaders, ObjectiveMarkerMatches) {
    QuestMapKit k;
    const json marker = k.session()->read()["markers"][2];
    const json bare = k.session()->read()["markers"][1];
    const struct {
        const char* name;
        json marker;
        json expectation;
        bool matches;
    } cases[] = {
        {"the same objective", marker, {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 2}}, true},
        {"another objective", marker, {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 3}}, false},
        {"another quest", marker, {{"instance_id", 56}, {"step_index", 1}, {"objective_index", 2}}, false},
        {"a Boolean step", marker, {{"instance_id", 55}, {"step_index", true}, {"objective_index", 2}}, false},
        {"a text step", marker, {{"instance_id", 55}, {"step_index", "1"}, {"objective_index", 2}}, false},
        {"a marker without quest detail", bare, {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 2}}, false},
        {"a scope of another document",
         [&] {
             json m = marker;
             m["detail"]["quest_marker_scope"]["source_hash"] = std::string(64, '0');
             return m;
         }(),
         {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 2}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(current_objective_marker_matches(k.dir.path(), c.marker, c.expectation), c.matches);
    }
}

// One changed byte of the dynamic quest marker document fails every scope
// read and every match.
TEST(QuestMapReaders, AChangedDynamicTargetDocumentIsRefused) {
    QuestMapKit k;
    const json marker = k.session()->read()["markers"][2];
    std::string bytes = base::read_file(k.dir / std::string(map_dynamic_targets::SOURCE_REF));
    bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
    const fs::path other = k.dir / "changed";
    fixtures::write_text(other / map_dynamic_targets::SOURCE_REF, bytes);
    EXPECT_EQ(error_text([&] { map_dynamic_targets::rules(other); }), map_dynamic_targets::MSG_SOURCE_CHANGED);
    EXPECT_EQ(error_text([&] { current_objective_marker_matches(other, marker, {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 2}}); }),
              map_dynamic_targets::MSG_SOURCE_CHANGED);
    fixtures::write_text(k.dir / "changed" / "data/arbeit-movement-map.json", base::read_file(k.dir / "data/arbeit-movement-map.json"));
    fixtures::write_text(k.dir / "changed" / "data/arbeit-quest-autoplay.json", base::read_file(k.dir / "data/arbeit-quest-autoplay.json"));
    // A session opened on that root reads its marker rules there.
    mini_torvek::ReadSources changed = k.sources();
    changed.data_root = k.dir / "changed";
    MapMemorySession session(k.image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, changed);
    const json scope = session.read()["markers"][2]["detail"]["quest_marker_scope"];
    EXPECT_EQ(scope["missing"], json({map_dynamic_targets::MSG_SOURCE_CHANGED}));
}

// A stop requested while an optional part reads is that part's missing text
// for a moment, but the next read of the session raises it: the whole read fails.
TEST(QuestMapSession, AStopInsideAnOptionalPartFailsTheWholeRead) {
    QuestMapKit k;
    std::stop_source stop;
    MapMemorySession session(k.image.pid, stop.get_token(), mini_torvek::ReaderFactory{}, k.sources());
    ASSERT_TRUE(session.read().contains("current_autoplay"));
    const std::uint64_t active_flag = k.map.autoplay_component + 16;
    k.fake.on_read([&](std::size_t) {
        if (k.fake.read_log().back().address == active_flag) stop.request_stop();
    });
    EXPECT_NE(error_text<mini_torvek::QuestReadCancelled>([&] { session.read(); }), fixtures::NOTHING_THROWN);
    k.fake.on_read(nullptr);
}

// The shipped rules read the fixture client laid out as they declare it.
TEST(QuestMapSession, ShippedRulesFitTheSyntheticClient) {
    mini_torvek::testing::MemoryKit k;
    auto character = fixtures::build_character_scene(k.b, k.client, quest_character());
    fixtures::QuestDesc none;
    fixtures::build_quest_scene(k.b, character, none);
    // The synthetic client's MMML windows carry their runtime model and
    // element map, which the shipped quest UI pins bind controls through.
    fixtures::MapDesc desc = quest_map();
    desc.runtime_elements = true;
    fixtures::build_map_scene(k.b, character, desc);
    mini_torvek::ReadSources shipped = k.sources();
    shipped.data_root = TORVEK_BIN_DIR;
    MapMemorySession session(k.image.pid, {}, {}, shipped);
    const json snapshot = session.read();
    EXPECT_EQ(snapshot["markers"].size(), 3u);
    EXPECT_EQ(snapshot["panel"]["window_id"], 41);
    EXPECT_EQ(snapshot["markers"][2]["detail"]["quest_autoplay"]["available"], true);
    EXPECT_EQ(snapshot["markers"][0]["detail"]["quest_instance_id"], 55);
    EXPECT_EQ(snapshot["current_autoplay"]["target"], json({{"kind", "quest_instance"}, {"instance_id", 55}}));
    EXPECT_EQ(snapshot["current_map_layout"]["canvas_scale"], 1.5);
    EXPECT_EQ(snapshot["markers"][2]["detail"]["quest_marker_scope"]["quest_instance_id"], 55);
    EXPECT_TRUE(current_objective_marker_matches(TORVEK_BIN_DIR, snapshot["markers"][2], {{"instance_id", 55}, {"step_index", 1}, {"objective_index", 2}}));
    EXPECT_TRUE(load_current_layout_rule(TORVEK_BIN_DIR).contains("safe_area"));
}

}  // namespace
}  // namespace torvek2
