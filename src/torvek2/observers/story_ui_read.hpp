// Private: included by source files only (its reads hold the story UI record JSON whole).
#pragma once
// A current story UI read between its steps (StoryUISession's
// observe_story_ui, record_story_ui and confirm_story_ui), and the inventory
// window read it may carry for the inventory navigation planner.
//
// Threads: values of the thread of their session.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/character_context.hpp"

namespace torvek2::inventory_entry {

class InventoryEntryView;

// An open inventory window as read: its record (a bound row, or none with
// `missing` ROW_REQUIRED), the window, its panel and the icon data the
// model holds now, in address order.
struct InventoryWindowRead {
    nlohmann::json record;
    std::uint64_t ui = 0;
    std::uint64_t panel = 0;
    std::vector<std::uint64_t> icons;
};

}  // namespace torvek2::inventory_entry

namespace torvek2::story_ui {

struct StoryUIRead {
    StoryUIRead();
    StoryUIRead(StoryUIRead&&) noexcept;
    StoryUIRead& operator=(StoryUIRead&&) noexcept;
    ~StoryUIRead();

    // The story box, card or HUD entry record, or the absent one; empty
    // while `window` holds the inventory window's.
    nlohmann::json record;
    // The inventory window read, its fake item and the view it was read
    // through (the navigation reads on over the same view's session).
    std::optional<inventory_entry::InventoryWindowRead> window;
    std::int32_t item_id = 0;
    std::unique_ptr<inventory_entry::InventoryEntryView> entries;
    // The character root and its character at the start of the read.
    mini_torvek::CharacterContext context;
    std::string character;
};

}  // namespace torvek2::story_ui
