#pragma once
// Which continuations of the dialogue's current action are present: its
// `OnAccept` and `OnDecline` fields, held as a plain reference or inline as
// a closed Optional whose presence flag decides. Read on the caller's open
// dialogue session, under its watch list.
//
// Threads: the caller's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvek2::dialogue_binding {
class DialogueBindingSession;
}

namespace torvek2::direct_dialogue_source {

inline constexpr std::string_view MSG_BRANCH_TYPE = "current dialogue branch declared type changed";
inline constexpr std::string_view BRANCH_FIELDS[] = {"<OnAccept>k__BackingField", "<OnDecline>k__BackingField"};

// The present continuation fields of the action at `action`, whose class
// the session's shape `owner` describes, in the order above.
std::vector<std::string> action_branches(dialogue_binding::DialogueBindingSession& session, std::uint64_t action, const std::string& owner);

}  // namespace torvek2::direct_dialogue_source
