#include "mini_torvek/gameio/gather_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace mini_torvek {

namespace {

constexpr std::array<std::uint32_t, 2> STARTED = {121074, 131091};
constexpr std::array<std::uint32_t, 2> PROGRESS = {121076, 131093};
constexpr std::array<std::uint32_t, 2> REMOVED = {121075, 131092};
constexpr std::array<std::string_view, 4> MARKERS = {
    "ShortCutAutoPlayHint_MoveToGatherable", "ShortCutObjectiveHint_GatheringCount", "GatherableShortCutSheetId",
    "GatherableSheetId"};

bool in(const std::array<std::uint32_t, 2>& set, std::uint32_t op) { return op == set[0] || op == set[1]; }

bool all_bytes(std::string_view b, std::size_t at, std::size_t n, unsigned char value) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n),
                       [value](char c) { return static_cast<unsigned char>(c) == value; });
}

double at_of(const ServerEvent& e) {
    auto it = e.find("at");
    return it != e.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string flow_of(const ServerEvent& e) {
    auto it = e.find("flow");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

namespace gather_packets {

bool is_gather_opcode(std::uint32_t opcode) { return in(STARTED, opcode) || in(PROGRESS, opcode) || in(REMOVED, opcode); }

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event) {
    if (!body) return false;
    const std::string_view b = *body;
    if (in(REMOVED, opcode)) {
        if (b.size() != 8 || all_bytes(b, 0, 8, 0)) return false;
        event = {{"kind", "gather_removed"}, {"quest", base::to_hex(b)}};
        return true;
    }
    const bool started = in(STARTED, opcode);
    if (!started && !in(PROGRESS, opcode)) return false;
    const std::size_t L = b.size();
    if (L < BODY_MIN || L > BODY_MAX) return false;
    if (all_bytes(b, 0, 8, 0) || body_le(b, 8, 4) != 1 || body_le(b, 12, 4) != QUEST_TYPE || b.substr(20, 4) != "SJON") {
        return false;
    }
    for (const auto marker : MARKERS) {
        if (b.find(marker) == std::string_view::npos) return false;
    }
    const std::uint64_t count = body_le(b, L - 36, 8);
    const std::uint64_t goal = body_le(b, L - 28, 8);
    if ((goal != 10 && goal != 100) || !all_bytes(b, L - 20, 8, 0xFF) || !all_bytes(b, L - 12, 4, 0x00) ||
        b.substr(L - 8, 8) != b.substr(0, 8) || count > goal || (started && count != 0)) {
        return false;
    }
    base::Sha256 digest;
    digest.update(b.substr(0, L - 36));
    digest.update(b.substr(L - 28));
    event = {{"kind", started ? "gather_started" : "gather_progress"},
             {"quest", base::to_hex(b.substr(0, 8))},
             {"count", count},
             {"goal", goal},
             {"signature", digest.finish_hex().substr(0, 24)}};
    return true;
}

}  // namespace gather_packets

GatherReceipt::GatherReceipt(std::string key_in, std::string node, double after_in, bool partial)
    : key(std::move(key_in)), node_id(std::move(node)), after(after_in), allow_partial(partial) {}

bool GatherReceipt::accept(const ServerEvent& event) {
    if (invalid || !event.is_object()) return false;
    const double at = at_of(event);
    if (at < after) return false;
    const std::string kind = event.value("kind", "");
    const std::string flow = flow_of(event);
    if (kind == "stream_reset") {
        if (flows.count(flow)) observation_gap = true;
        return false;
    }
    if (idle_ended) return false;
    const std::string id = event.value("quest", "");
    if (kind == "gather_started") {
        if (quest) {
            if (id != *quest && !removed) invalid = true;
            return false;
        }
        const auto c = event.value("count", std::uint64_t{1});
        const auto g = event.value("goal", std::uint64_t{0});
        if (c != 0 || (g != 10 && g != 100)) return false;
        quest = id;
        signature = event.value("signature", "");
        goal = g;
        flows.insert(flow);
        last_at = at;
        observation_gap = false;
        return true;
    }
    if (!quest || id != *quest || at < last_at || removed) return false;
    if (kind == "gather_progress") {
        const auto c = event.value("count", std::uint64_t{0});
        if (event.value("signature", "") != *signature || event.value("goal", std::uint64_t{0}) != goal || c < count) {
            invalid = true;
            return false;
        }
        flows.insert(flow);
        last_at = at;
        observation_gap = false;
        const bool rose = c > count;
        count = c;
        return rose;
    }
    if (kind == "gather_removed") {
        if (!flows.count(flow)) return false;
        removed = true;
        last_at = at;
        return true;
    }
    return false;
}

nlohmann::json GatherReceipt::result() const {
    const bool ended = removed || idle_ended;
    const bool whole = !invalid && !observation_gap;
    if (!((ended && whole) || idle_ended)) return nullptr;
    const bool complete = count == goal;
    const bool partial = allow_partial && count > 0 && count < goal;
    nlohmann::json out = {
        {"outcome", complete ? "attempt_ended" : "interrupted"},
        {"actions", complete ? goal : partial ? count : 0},
        {"exact_actions", complete || partial},
        {"node_id", node_id},
        {"basis", complete ? "packet_gather_goal_and_removed"
                  : idle_ended ? "packet_gather_count_and_idle"
                               : "packet_gather_removed_before_goal"},
        {"packet_quest", quest ? nlohmann::json(*quest) : nlohmann::json(nullptr)},
        {"packet_count", count},
        {"packet_goal", goal},
        {"interrupted", !complete},
    };
    if (partial) {
        out["partial_actions_verified"] = true;
        out["partial_action_basis"] = "packet_gather_counter_from_zero";
    }
    if (idle_ended) out["idle_verified"] = true;
    if (observation_gap || invalid) {
        out["exact_actions"] = false;
        out["observed_minimum"] = true;
        out["basis"] = "packet_confirmed_count_and_official_idle_after_gap";
    }
    return out;
}

}  // namespace mini_torvek
