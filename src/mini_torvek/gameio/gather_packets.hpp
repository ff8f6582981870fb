#pragma once
// The gathering batch's counting quest, read from the server messages: its
// start, progress and removal (two opcode variants each), and
// `GatherReceipt`, which binds one batch to the first counting quest that
// starts after it and yields the batch's result with the evidence behind it.
// Gather actions are counted from these messages only, never from elapsed
// time or stock changes.
//
// Threads: a receipt is owned by the gathering run's worker thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/gameio/packet_protocol.hpp"

namespace mini_torvek {

namespace gather_packets {

inline constexpr std::uint32_t QUEST_TYPE = 1662799077;
inline constexpr std::size_t BODY_MIN = 600;
inline constexpr std::size_t BODY_MAX = 1400;

bool is_gather_opcode(std::uint32_t opcode);
// `gather_started`, `gather_progress` or `gather_removed`; nothing for a body
// that fails any test.
bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event);

}  // namespace gather_packets

class GatherReceipt {
public:
    GatherReceipt(std::string key, std::string node_id, double after, bool allow_partial = false);

    // Applies one decoded event or `stream_reset`; true when the receipt was
    // bound, its count rose or the quest was removed.
    bool accept(const ServerEvent& event);
    // The batch's result record, or null while the batch is not settled.
    nlohmann::json result() const;

    std::string key;
    std::string node_id;
    double after;
    std::optional<std::string> quest;
    std::optional<std::string> signature;
    std::uint64_t count = 0;
    std::uint64_t goal = 100;
    bool removed = false;
    std::set<std::string> flows;
    double last_at = 0;
    bool invalid = false;
    bool observation_gap = false;
    bool allow_partial;
    bool idle_ended = false;
};

}  // namespace mini_torvek
