#pragma once
// What stands in for the literal page comparison when a story objective's
// pages carry localization tokens: the server's own replicated copy of the
// story box pages (read by observers/story_read_view.hpp), and proof that
// the box was opened for this very occurrence by the engine's own earlier
// quest auto-play request (the request the input ledger shows sent, and the
// game's current auto-play targeting this instance, step and objective,
// observed after it).
//
// Nothing here resolves a token, supplies a default the server did not
// send, calls a game function or claims that a UI belongs to a server-side
// quest: every record carries `server_quest_owner_read` false.
//
// canonical_native_receipt, native_request_context and
// interaction_adoptions never raise for a mismatch; server_page_binding
// raises MapReadPending (observe again).
//
// Threads: the functions are pure but for the data files they load once
// (under the root document cache's lock).

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/story_read_view.hpp"

namespace torvek2::story_read {

inline constexpr std::string_view ADOPTION = "selected_goal_story_ui_adoption";
inline constexpr std::string_view AUTOPLAY_PHASE = "quest_autoplay.quest_autoplay_sent";
inline constexpr std::string_view SENT_UNCONFIRMED = "sent_unconfirmed";
inline constexpr std::string_view MSG_REPLICATED_REQUIRED = "story_localization_requires_current_owned_replicated_pages";
inline constexpr std::string_view MSG_ADOPTION_CHANGED = "current server story pages or selected occurrence changed";
inline constexpr std::string_view MSG_REQUEST_REQUIRED = "story_localization_requires_prior_owned_native_request_and_current_target";

// The goal scope of an objective program: its seven occurrence fields.
nlohmann::json goal_scope(const nlohmann::json& program);

// The planner receipt of the frame's pending input as sent, marked
// "sent_unconfirmed"; nothing when the ledger does not show it sent (a
// prepared intent alone, a dry run, a blocked, cancelled or unknown record,
// a transport row not finished). Changes nothing.
std::optional<nlohmann::json> canonical_native_receipt(const nlohmann::json& frame);

// {prior_receipt_fingerprint, requested_objective, current_autoplay} when
// the canonical receipt is this node's quest auto-play request for exactly
// the program's occurrence, and the frame's current auto-play (of the
// shipped auto-play rules, fresh, of this session, character and process)
// targets that instance, step and objective, observed strictly after the
// receipt and after every dispatch finish; nothing otherwise.
// The auto-play rules are those below `data_root`.
std::optional<nlohmann::json> native_request_context(const std::filesystem::path& data_root, const nlohmann::json& frame, const nlohmann::json& node,
                                                     const nlohmann::json& program);

// The server page adoption of a story record whose pages carry
// localization tokens: the saved adoption of the planner receipt's expected
// effect when it names the same server pages and goal, else a new one from
// the request context. MapReadPending MSG_REPLICATED_REQUIRED without the
// current owned replicated pages equal to the record's,
// MSG_ADOPTION_CHANGED for a saved adoption of other pages or another goal,
// MSG_REQUEST_REQUIRED without a request context. The pins are those below
// `data_root`.
nlohmann::json server_page_binding(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                   const nlohmann::json& node, const nlohmann::json& program, const nlohmann::json& receipt);

// Zero or one adoption row: the sent auto-play request was followed by
// this story box (observed strictly after the receipt and every dispatch
// finish).
nlohmann::json interaction_adoptions(const std::filesystem::path& data_root, const nlohmann::json& record, const nlohmann::json& frame,
                                     const nlohmann::json& node, const nlohmann::json& bound, const nlohmann::json& program);

}  // namespace torvek2::story_read
