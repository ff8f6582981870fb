#pragma once
// The kit's client with the map card classes and an engine root holding the
// shipped map card source: the world the map card session tests open on.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/map_card.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/source_view_kit.hpp"

namespace torvek2::testing {

inline constexpr std::uint32_t CARD = 25158;
inline constexpr std::uint32_t CARD_BASE = 25161;
inline constexpr std::uint32_t PANEL_COMPONENT = 27854;

// The kit's client with the map card classes, an Arbeit card (instance -5,
// membership type 1, folded, timed out) and the panel component (shown,
// holding its panel UI); the engine root holds the shipped map card source
// unless a test gives another.
struct MapCardKit : SourceViewKit {
    fixtures::MapCardBuilder cards{b};
    std::uint64_t card = 0, panel = 0, panel_ui = 0;
    std::unique_ptr<map_quest_accept_observer::MapQuestCardSession> session;

    explicit MapCardKit(const json* source = nullptr) {
        card = cards.arbeit_card({.instance_id = -5, .arbeit_type = 1, .folded = true, .time_over = true});
        panel_ui = cards.object(25125);
        panel = cards.object(PANEL_COMPONENT);
        cards.byte(panel, PANEL_COMPONENT, "showUI", 1);
        cards.ref(panel, PANEL_COMPONENT, "ui", panel_ui);
        write_sources();
        ship(map_quest_accept_observer::SOURCE_REF, source);
    }
    map_quest_accept_observer::MapQuestCardSession& open() {
        session = std::make_unique<map_quest_accept_observer::MapQuestCardSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
        return *session;
    }
    // The type record of a declared field, and the generic class record a
    // wrapped field's type points to.
    std::uint64_t field_type(std::uint64_t klass, const std::string& field) const { return image.read_u64(b.field_entry(klass, field) + 8); }
    std::uint64_t generic_record(std::uint32_t index, const std::string& field) const {
        return image.read_u64(field_type(cards.klass(index), field));
    }
    std::uint64_t wrapper_slot() const { return character.plan["context"]["patch_guard"]["wrapper_slot_rva"].get<std::uint64_t>(); }
};

}  // namespace torvek2::testing
