#pragma once
// The operands of the dialogue's current action, read as a bounded tree on
// the caller's open dialogue session: its string operands and every nested
// continuation action, recursively, with a digest of the whole tree that no
// object address enters. Only fields the declarations document declares are
// read; nothing is evaluated, and a continuation's quest name is never taken
// for the quest the enclosing action affects. A continuation is held either
// as a plain reference or inline as a closed Optional over the action
// interface whose presence flag decides whether its value bytes are live.
// Every range read here joins the session's watch list, so the caller's
// final stability check covers it too.
//
// Threads: the caller's (the read runs inside the caller's session).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::dialogue_binding {
class DialogueBindingSession;
}

namespace torvek2::direct_dialogue_operands {

inline constexpr std::string_view SOURCE_REF = "data/r6-dialogue-operands/declarations.json";
inline constexpr std::string_view SOURCE = "current_declared_dialogue_action_operands";
inline constexpr std::string_view ACTION_NAMESPACE = "MM.QDBL.CodeGenerated";
// The type definition index of the client's dialogue action interface.
inline constexpr std::uint64_t ACTION_TYPE = 37497;
inline constexpr int DEPTH_LIMIT = 16;
inline constexpr std::size_t OBJECT_LIMIT = 128;
inline constexpr std::uint64_t LIST_LIMIT = 128;

inline constexpr std::string_view SOURCE_VERSION_CHANGED = "dialogue_operand_source_version_changed";
inline constexpr std::string_view POINTER_REQUIRED = "current_dialogue_action_pointer_required";
inline constexpr std::string_view EXCEEDS_BOUND = "dialogue_operand_structure_exceeds_source_read_bound";
inline constexpr std::string_view REFERENCE_CYCLE = "dialogue_operand_reference_cycle";
inline constexpr std::string_view NOT_IN_SOURCE = "current_nested_action_schema_not_in_bounded_source";
inline constexpr std::string_view CHANGED_DURING_READ = "dialogue_operand_changed_during_read";
inline constexpr std::string_view TEXT_CHANGED = "dialogue_operand_text_changed_during_read";

// The refusals of the inline Optional read, in the two wordings its callers use.
struct OptionalMessages {
    std::string_view field_type, closed_class, arity, argument_domain, not_value_type, named_fields, span, presence, null_value;
};
inline constexpr OptionalMessages OPERAND_MESSAGES{
    "dialogue_operand_optional_field_type_changed",  "dialogue_operand_optional_closed_class_unavailable",
    "dialogue_operand_optional_arity_changed",       "dialogue_operand_optional_argument_domain_changed",
    "dialogue_operand_optional_not_value_type",      "dialogue_operand_optional_named_fields_changed",
    "dialogue_operand_optional_layout_outside_source_span", "dialogue_operand_optional_presence_invalid",
    "dialogue_operand_optional_present_reference_null"};
inline constexpr OptionalMessages BRANCH_MESSAGES{
    "current dialogue Optional field type changed",     "current dialogue Optional closed class unavailable",
    "current dialogue Optional generic arity changed",  "current dialogue Optional argument domain changed",
    "current dialogue Optional is not a value type",    "current dialogue Optional named fields changed",
    "current dialogue Optional offsets outside source span", "current dialogue Optional presence invalid",
    "current dialogue Optional present branch is null"};

// The declarations document below `data_root`, loaded once per root and kept.
const nlohmann::json& operand_source(const std::filesystem::path& data_root);

// Whether a declared field type is the closed Optional over the action
// interface that an inline continuation is held in: with `exact`, its one
// argument is exactly the interface's record; without, the argument need
// only be a class of the interface's definition.
bool optional_action_type(const nlohmann::json& type, bool exact = true);

// The continuation held inline in field `declared` (a row of `shape`, the
// owner's class shape) of `object`: its address, or 0 when its presence
// flag is clear (the value bytes are then not interpreted). Value errors
// with `messages`.
std::uint64_t optional_continuation(dialogue_binding::DialogueBindingSession& session, std::uint64_t object, const nlohmann::json& shape,
                                    const nlohmann::json& declared, const OptionalMessages& messages);

// The operand structure of the action at `action`.
nlohmann::json read_direct_dialogue_operands(dialogue_binding::DialogueBindingSession& session, std::uint64_t action);

}  // namespace torvek2::direct_dialogue_operands
