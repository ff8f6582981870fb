#pragma once
// The map section of a quest engine map snapshot as structs: each marker of
// the open map as the session read it, the application's fields with the
// engine's (the builder's moon gate, facility and quest identity, the quest
// marker key and the move button's auto-play target). Members keep the
// names the snapshot writes them under; `to_json` is the record as the
// snapshot holds it, and `append_digest_text` writes the same record as the
// snapshot's digest text writes its JSON form, without making that form.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_quest_actions.hpp"

namespace torvek2 {

// The members a marker's detail with an event builder adds.
struct MapMarkerBuilderMembers {
    std::uint32_t moon_gate_id = 0;
    std::int32_t facility_type_raw = 0;
    // The builder's quest identity, or why it could not be read
    // (`quest_identity_missing`).
    std::optional<map_quest_actions::BuilderIdentity> identity;
    std::string identity_missing;
};

struct MapMarkerRecord {
    using BuilderMembers = MapMarkerBuilderMembers;

    mini_torvek::MapMarkerFields fields;
    // Set only for a location detail with an event builder.
    std::optional<BuilderMembers> builder;
    map_dynamic_targets::MarkerScope quest_marker_scope;
    map_quest_actions::AutoplayTarget quest_autoplay;
};

// The typed markers of one read, in the order of the snapshot's `markers`.
struct MapSection {
    std::vector<MapMarkerRecord> markers;
};

nlohmann::json to_json(const MapMarkerRecord& marker);

// Appends the record's text as the snapshot digest writes its JSON form:
// sorted keys, ", " and ": " between items, non-ASCII text unescaped, floats
// as base::append_float writes them.
void append_digest_text(std::string& out, const MapMarkerRecord& marker);

}  // namespace torvek2
