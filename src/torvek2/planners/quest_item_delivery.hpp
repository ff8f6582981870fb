#pragma once
// The game's delivery window (DeliverUI) under its default deliver policy:
// read_delivery_policy proves, inside the delivery read's own guarded
// session, that the window's policy is the pinned build's
// DefaultDeliverPolicy on the window's own contexts, with the equipped item
// ids; the pure functions over the read's delivery details list the current
// selection per item instance, refuse a selection the default policy
// forbids, choose the next stack to click and state the exact selection the
// click must leave. Equipped, locked and preserved stacks are never chosen;
// quantities are judged per stack, never by catalog or bag totals.
//
// The policy pins (SOURCE_REF) are trusted only when their SHA-256 is
// SOURCE_HASH, the digest this program was built with.
//
// Failures are MemoryValueError with the texts below (the delivery read
// keeps a failed policy read as an unconfirmed record with the text as its
// reason; the binder turns a refused check into a missing reason).
//
// Threads: the reader runs on the delivery read's thread inside its
// session; the pure functions share nothing.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::quest_item_delivery {

inline constexpr std::string_view SOURCE_REF = "data/r4-item-delivery/source-pins.json";
// The digest of the one reviewed policy pins document.
extern const std::string_view SOURCE_HASH;
inline constexpr std::string_view POLICY_KIND = "DefaultDeliverPolicy";
inline constexpr std::int64_t EQUIPPED_LIMIT = 512;
inline constexpr std::uint64_t EQUIPPED_ARRAY_LIMIT = 30000;

inline constexpr std::string_view MSG_PINS_CHANGED = "Delivery policy source pins changed";
inline constexpr std::string_view MSG_SOURCE_VERSION = "Current delivery policy source version changed";
inline constexpr std::string_view MSG_NOT_DEFAULT = "Current delivery policy is not the supported DefaultDeliverPolicy";
inline constexpr std::string_view MSG_OTHER_CONTEXTS = "Current delivery policy belongs to a different context collection";
inline constexpr std::string_view MSG_METHOD_CHANGED = "Current delivery method differs from source: ";
inline constexpr std::string_view MSG_EQUIPPED_TYPE = "Current equipped item list type changed";
inline constexpr std::string_view MSG_EQUIPPED_FIELDS = "Current equipped item list fields missing";
inline constexpr std::string_view MSG_EQUIPPED_COUNT_TYPE = "Current equipped list count type changed";
inline constexpr std::string_view MSG_EQUIPPED_BOUND = "Current equipped list exceeds bound";
inline constexpr std::string_view MSG_EQUIPPED_ARRAY = "Current equipped Int64 array changed";
inline constexpr std::string_view MSG_EVIDENCE = "Current default delivery policy evidence unavailable";
inline constexpr std::string_view MSG_SELECTED_FORBIDDEN = "Selected current item is equipped, locked or preserved; default delivery forbids it";
inline constexpr std::string_view MSG_SOURCE_ORDER = "Current deliverable source order is ambiguous";
inline constexpr std::string_view MSG_NO_ITEM = "No unselected, unequipped current item can advance the owned delivery contexts";
inline constexpr std::string_view MSG_CLICKED_AGAIN = "Selected current item must not be clicked again";
inline constexpr std::string_view MSG_AMOUNT = "Current source selection amount is not positive";

// The checked policy pins below `data_root`, with `source_hash`.
nlohmann::json source_pins(const std::filesystem::path& data_root);

// The delivery policy record of the window whose view model component
// (DeliverUIViewModelComponent) is `component`, read through `session`'s
// guard list and ended with its stability check.
nlohmann::json read_delivery_policy(quest_ui_actions::QuestUIActionSession& session, std::uint64_t component);

// Every selected stack of the contexts as selection rows {context_index,
// item_pointer, item_id, table_domain, sheet_id (low 32 bits), count},
// sorted by context index, then item pointer.
nlohmann::json selection_instances(const nlohmann::json& contexts);
// The details' policy record when it is this build's confirmed default
// policy (by the pins below `data_root`) and no selected stack is equipped,
// locked or preserved.
nlohmann::json verify_current_policy(const std::filesystem::path& data_root, const nlohmann::json& details);
// The deliverable item the default policy selects next for the
// reservations' contexts, and the reservation context it fills.
ui_layout_observer::DeliveryItemChoice choose_default_item(const std::filesystem::path& data_root, const nlohmann::json& details,
                                                           const nlohmann::json& reservations);
// The selection a click on `item` for the reservation context `context`
// must leave: the current rows plus the item's.
nlohmann::json expected_selection(const nlohmann::json& details, const nlohmann::json& item, const nlohmann::json& context);

// The delivery read's policy and group readers and the binder's policy and
// group checks as the engine runs them; a refused check reaches the binder as
// std::invalid_argument with the same text.
quest_ui_actions::DeliveryReaders delivery_readers();
// The checks read the pins below `data_root`.
quest_ui_actions::DeliveryServices delivery_services(const std::filesystem::path& data_root);

namespace detail {
// The class a pinned declaration names, found through its class slots (each
// slot word watched); 0 when no slot holds it.
std::uint64_t pinned_class(mini_torvek::MemorySession& session, const nlohmann::json& declaration);
// The declaration's field offsets checked on `klass`; a value error
// `refusal` when they differ.
const mini_torvek::FieldOffsets& pinned_fields(mini_torvek::MemorySession& session, std::uint64_t klass, const nlohmann::json& declaration,
                                               std::string_view refusal);
// Every pinned method: its bytes hash to its `sha256` and equal the watched
// code at the load base plus its `rva`; else a value error `refusal`
// followed by its name (owner "." name with `with_owner`).
void verify_methods(mini_torvek::MemorySession& session, const nlohmann::json& methods, std::string_view refusal, bool with_owner);
}  // namespace detail

}  // namespace torvek2::quest_item_delivery
