#pragma once
// The inventory entry to a quest fake item's detail card: the typed reads
// over the caller's open story session that bind a click on the item's row
// or on the HUD inventory button, with the story data file as source. Only
// declared fields, single-cast delegates to the expected owner at pinned
// method offsets, and standard reference dictionaries are read. How the
// inventory is navigated toward a row it does not show is the planners'
// (inventory_navigation::navigate_inventory), from the window read here.
//
// Threads: a view belongs to the thread of its session and lives for one
// read.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/story_ui_observer.hpp"

namespace torvek2::inventory_entry {

inline constexpr std::int32_t REFERENCE_DICTIONARY_LIMIT = 4096;
inline constexpr std::uint32_t REFERENCE_ENTRY_STRIDE = 24;

inline constexpr std::string_view MSG_MULTICAST = "inventory entry multicast callback unsupported";
inline constexpr std::string_view MSG_CALLBACK_OWNER = "current inventory entry callback owner changed";
inline constexpr std::string_view MSG_DICTIONARY_SHAPE = "inventory model reference dictionary shape changed";
inline constexpr std::string_view MSG_DICTIONARY_FIELDS = "inventory model dictionary fields missing";
inline constexpr std::string_view MSG_DICTIONARY_TYPE = "inventory dictionary reference type changed";
inline constexpr std::string_view MSG_DICTIONARY_STRIDE = "inventory reference dictionary stride changed";
inline constexpr std::string_view MSG_DICTIONARY_CHANGED = "inventory model dictionary changed during read";
inline constexpr std::string_view MSG_CLOSED_CLASS = "current inventory closed generic class changed";
inline constexpr std::string_view MSG_CLOSED_FIELD = "current inventory closed generic field changed";

// The inventory window and its item list.
inline constexpr std::uint64_t INVENTORY_LIST_LIMIT = 4096;
inline constexpr std::string_view ROW_REQUIRED = "current_exact_fake_item_visible_row_required";
inline constexpr std::string_view MSG_COMPONENT_INACTIVE = "current inventory component inactive";
inline constexpr std::string_view MSG_PANEL_CLOSED = "current inventory panel closed";
inline constexpr std::string_view MSG_MODEL_UNSTABLE = "current inventory model not stable";
inline constexpr std::string_view MSG_COLLECTION_CLOSED = "current inventory collection not open";
inline constexpr std::string_view MSG_ROW_AMBIGUOUS = "current exact fake item inventory row ambiguous";
inline constexpr std::string_view MSG_LAYOUT_UPDATING = "current inventory layout updating";
inline constexpr std::string_view MSG_CONTROL_DATA = "current inventory control data changed";
inline constexpr std::string_view MSG_CUSTOM_CONTEXT = "current inventory custom item context requires its own callback binding";
inline constexpr std::string_view MSG_ITEM_DISABLED = "current inventory item control disabled";
inline constexpr std::string_view MSG_ITEM_EXTRA_CALLBACKS = "inventory item has additional click callbacks";

// The HUD inventory button.
inline constexpr std::string_view MSG_HUD_STATE = "current inventory HUD button is not normal state";
inline constexpr std::string_view MSG_HUD_TWEEN = "current inventory HUD button tween running";
inline constexpr std::string_view MSG_HUD_DISABLED = "current inventory HUD button disabled";
inline constexpr std::string_view MSG_HUD_EXTRA_CALLBACKS = "current inventory HUD button additional callbacks";

// Click handlers of the client build the story data file pins, from the
// game module's base: the row control's onClick and its button's mouse
// click, the HUD control's clickCallback and its button's touch click.
inline constexpr std::uint64_t ROW_CLICK_RVA = 160711152;
inline constexpr std::uint64_t ROW_BUTTON_CLICK_RVA = 160710656;
inline constexpr std::uint64_t HUD_CLICK_RVA = 160311088;
inline constexpr std::uint64_t HUD_BUTTON_CLICK_RVA = 160314320;

struct InventoryWindowRead;  // story_ui_read.hpp

class InventoryEntryView : public story_ui::StoryView {
public:
    using StoryView::StoryView;

    // The delegate at `pointer` when it is single-cast, targets `target` and
    // calls the game module's base plus `offset`; MapReadPending
    // MSG_MULTICAST or MSG_CALLBACK_OWNER otherwise.
    std::uint64_t delegate(std::uint64_t pointer, std::uint64_t target, std::uint64_t offset);
    // The (key, value) reference pairs of a standard game dictionary, in slot
    // order, free slots skipped; its version and count watched.
    // MemoryValueError for the dense kind or more than 4,096 entries
    // (MSG_DICTIONARY_SHAPE), an entry without key, value or hash code,
    // keys or values that are no references, a stride other than 24 bytes;
    // MapReadPending MSG_DICTIONARY_CHANGED when the pairs disagree with
    // the count.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reference_pairs(std::uint64_t pointer);
    // A member of a closed generic object whose concrete layout the story
    // file does not declare: the object's class must carry the declared
    // name and namespace of `name` (MemoryValueError MSG_CLOSED_CLASS), the
    // member must lie at byte 16 to 256 with one of the element type
    // `codes` (MSG_CLOSED_FIELD). A Boolean is one byte (0 or 1), anything
    // else a 64-bit reference; both watched.
    std::uint64_t closed(std::uint64_t pointer, const std::string& name, const std::string& member, std::initializer_list<int> codes);
    // Whether the icon data at `data` shows the quest fake item `item_id`:
    // not invalidated, its item id an object of exactly the fake item id
    // class, whose sheet id is `item_id`.
    bool exact_item(std::uint64_t data, std::int32_t item_id);

    // The open inventory window `ui` (stage "open_card"): the one rendered
    // row showing the item, its click bound to the row control's mouse
    // click delegate, as a candidate with its client geometry; a row that
    // is not rendered, or not rendered exactly once in the list, leaves the
    // record without a candidate and with `missing` ROW_REQUIRED.
    // MapReadPending for a window, model or list not ready, two rows of the
    // item, or a row whose click is not the one plain path; MemoryValueError
    // for a changed layout.
    InventoryWindowRead inventory_window(std::uint64_t ui, const nlohmann::json& frame, std::int32_t item_id);
    // The HUD inventory button instance `instance` (stage
    // "open_inventory"): the button in its normal state, its show tween
    // ended, enabled, with only its touch click delegate, as a candidate
    // with its client geometry. Raises as inventory does.
    nlohmann::json hud(std::uint64_t instance, const nlohmann::json& frame, std::int32_t item_id);

    // The open session the view reads through.
    quest_ui_actions::QuestUIActionSession& session() { return s; }

protected:
    // The click target of an entry or navigation step: the button's client
    // geometry in `window`, bound to the delegate the click runs.
    nlohmann::json click_candidate(std::uint64_t button, std::uint64_t window, const nlohmann::json& frame, const nlohmann::json& index,
                                   std::string_view event_kind, std::uint64_t delegate);
};

}  // namespace torvek2::inventory_entry
