// The map section's marker records: the digest text written from a record is
// the canonical text of its JSON form, for every shape a marker takes.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "torvek2/ui/map_section.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

std::string canonical(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::dump_canonical(value, style);
}

// A marker with a location detail, an event builder, a verified quest key
// and an auto-play target; the cases below change one part each.
MapMarkerRecord full_marker() {
    MapMarkerRecord m;
    m.fields.key = 0x7f0010;
    m.fields.map_position = {-412.5f, 0.1f};
    m.fields.canvas_position = {1e-5f, 123456789.0f};
    m.fields.selected = true;
    m.fields.ratio_min = 0.25f;
    m.fields.ratio_max = 3.0f;
    auto& d = m.fields.detail.emplace();
    d.pointer = 0x7f2000;
    d.base_pointer = 0x7f3000;
    d.auto_move_enabled = true;
    d.move_enabled = true;
    d.distance = -7;
    d.location_type = 4;
    d.title = "티르 코네일 \"광장\"\n";
    d.marker_id = "marker\\01";
    d.label = "이동";
    d.event_type.emplace("StartAutoPlayRequested", "MM.Client.Presentation.EventDefinitions.Integrations");
    auto& built = d.builder.emplace();
    built.world_position = {10.75f, -3.5f};
    built.target_channel = 4000000000u;
    built.npc_id = 10101;
    built.dungeon_id = 0;
    built.battlefield_id = "bf-1";
    auto& more = m.builder.emplace();
    more.moon_gate_id = 3;
    more.facility_type_raw = -1;
    more.identity = map_quest_actions::BuilderIdentity{1001, 7};
    m.quest_marker_scope.quest_instance_id = 1001;
    m.quest_marker_scope.step_index = -1;
    m.quest_marker_scope.objective_index = 2;
    m.quest_marker_scope.source_hash = std::string(64, 'a');
    m.quest_autoplay.quest_instance_id = 1001;
    m.quest_autoplay.event = 0x7f4000;
    m.quest_autoplay.builder_identity = map_quest_actions::BuilderIdentity{1001, 7};
    m.quest_autoplay.source_hash = std::string(64, 'b');
    return m;
}

TEST(MapSection, DigestTextIsTheCanonicalTextOfTheRecord) {
    const struct {
        const char* name;
        std::function<void(MapMarkerRecord&)> change;
    } cases[] = {
        {"everything read", [](MapMarkerRecord&) {}},
        {"no location detail",
         [](MapMarkerRecord& m) {
             m.fields.detail.reset();
             m.builder.reset();
         }},
        {"no event builder",
         [](MapMarkerRecord& m) {
             m.fields.detail->builder.reset();
             m.builder.reset();
         }},
        {"no move event and no texts",
         [](MapMarkerRecord& m) {
             auto& d = *m.fields.detail;
             d.event_type.reset();
             d.title.reset();
             d.marker_id.reset();
             d.label.reset();
         }},
        {"a shortcut with its sheets",
         [](MapMarkerRecord& m) {
             auto& d = *m.fields.detail;
             d.event_type.emplace("BeginShortCutRequested", "MM.Client.Presentation.EventDefinitions.Integrations");
             d.move_sheet_ids = {177401910u, std::numeric_limits<std::uint32_t>::max()};
             d.move_event_approved = true;
         }},
        {"no battlefield",
         [](MapMarkerRecord& m) { m.fields.detail->builder->battlefield_id.reset(); }},
        {"the builder's identity missing",
         [](MapMarkerRecord& m) {
             m.builder->identity.reset();
             m.builder->identity_missing = "current_builder_quest_identity_missing";
         }},
        {"no quest key",
         [](MapMarkerRecord& m) {
             m.quest_marker_scope = {};
             m.quest_marker_scope.missing = "current marker has no quest detail";
         }},
        {"an auto-play read that failed",
         [](MapMarkerRecord& m) {
             m.quest_autoplay = {};
             m.quest_autoplay.missing = "지도 이동 버튼 읽기 실패";
             m.quest_autoplay.failed = true;
         }},
        {"an auto-play target of another kind",
         [](MapMarkerRecord& m) {
             m.quest_autoplay = {};
             m.quest_autoplay.missing = "current_autoplay_target_is_not_Quest";
             m.quest_autoplay.target_type = -3;
         }},
        {"no move event to auto-play",
         [](MapMarkerRecord& m) {
             m.quest_autoplay = {};
             m.quest_autoplay.missing = "current_map_move_event_missing";
         }},
        {"an auto-play target without a builder identity",
         [](MapMarkerRecord& m) { m.quest_autoplay.builder_identity.reset(); }},
        {"extreme numbers",
         [](MapMarkerRecord& m) {
             m.fields.ratio_min = -0.0f;
             m.fields.ratio_max = 1e16f;
             m.fields.map_position = {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min()};
             m.fields.detail->distance = std::numeric_limits<std::int32_t>::min();
             m.quest_marker_scope.quest_instance_id = std::numeric_limits<std::int64_t>::max();
             m.fields.key = std::numeric_limits<std::uint64_t>::max();
         }},
    };
    for (const auto& c : cases) {
        MapMarkerRecord m = full_marker();
        c.change(m);
        std::string text;
        append_digest_text(text, m);
        EXPECT_EQ(text, canonical(to_json(m))) << c.name;
    }
}

TEST(MapSection, TextThatIsNoUtf8IsRefusedAsItsJsonFormIs) {
    MapMarkerRecord m = full_marker();
    m.fields.detail->title = std::string("\xff\xfe", 2);
    std::string text;
    EXPECT_THROW(append_digest_text(text, m), base::JsonError);
    EXPECT_THROW(canonical(to_json(m)), base::JsonError);
}

}  // namespace
}  // namespace torvek2
