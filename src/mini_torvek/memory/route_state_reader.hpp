#pragma once
// The game's UI model data read once per route boundary, for the state
// variants of the side menu, the Goddess dungeon entry screen and the
// crafting facility's recipe table. RouteStateSession reads only MMML
// view-model data and the Goddess mission objects through the current UI
// read session: no geometry, capture, client command or write. Every read is
// one session: the panel is found, the data are read with every value
// watched, and the watched ranges are checked once more at the end.
//
// The route-state rules (`ui-rules/source-route-states.json`) give the menu
// groups, the model names each screen's reviewed client declares, and more
// declarations; only those members are read here.
//
// Threads: a session belongs to the job's worker thread that opened it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/current_goddess_geometry.hpp"

namespace mini_torvek {

inline constexpr const char* ROUTE_STATE_RULES_FILE = "source-route-states.json";

// The shipped route-state rules, loaded once per process.
const nlohmann::json& route_state_rules();

class RouteStateSession : public CurrentGoddessSession {
public:
    // `rules` is the route-state rules document (the shipped one when null);
    // it and `source` must outlive the session.
    RouteStateSession(std::uint32_t pid, std::stop_token stop = {}, ReaderFactory factory = {}, ReadSources sources = {},
                      const nlohmann::json* source = nullptr, const nlohmann::json* rules = nullptr);
    ~RouteStateSession() override;

    static const std::vector<std::string> PANEL_NAMES;
    const std::vector<std::string>& panel_names() const override { return PANEL_NAMES; }
    const nlohmann::json& declarations() const override;

    // The state record of "main_menu", "goddess.entry" or "snack.list".
    nlohmann::json read_state(const std::string& scene);
    nlohmann::json read_menu(std::uint64_t panel);
    nlohmann::json read_goddess(std::uint64_t panel);
    nlohmann::json read_recipe(std::uint64_t panel);
    // The element model under an MMML UI handle, restricted to `names`.
    nlohmann::json model(std::uint64_t handle, const std::vector<std::string>& names);
    // Verifies the client's MMML asset; keeps the proof.
    void verify_mmml();
    bool reward_present(std::uint64_t pointer);
    // (living-skill sheet id, required level) pairs in array order.
    nlohmann::json skill_requirements(std::uint64_t pointer);
    nlohmann::json read_mission(std::uint64_t pointer, std::set<std::uint64_t>& seen);

    const nlohmann::json& rules() const { return *rules_; }
    // The ranges earlier reads of the same screen touched, read in one batch
    // before the walk (see ReadPlans); none: every range read as met.
    void plan_reads(ReadPlans* plans) { plans_ = plans; }

protected:
    const nlohmann::json* rules_ = nullptr;
    ReadPlans* plans_ = nullptr;
    std::unique_ptr<nlohmann::json> proof_;
    mutable std::unique_ptr<nlohmann::json> route_declarations_;
};

// Takes the job's ownership scope now and answers the guard that stays true
// while that scope is unchanged; the caller builds it from its own service
// (this area does not reach the window's ownership scope).
using OwnerGuardFactory = std::function<std::function<bool()>()>;

using RouteSessionFactory = std::function<std::unique_ptr<RouteStateSession>(std::uint32_t pid, std::stop_token stop)>;

// One read of `scene` on its own session over the process `pid` (the game
// window's process); the session is closed on every path. A route reads the
// same screen of the same process at each of its boundaries, so a read on
// the route-state session (no `session_factory`) plans its ranges from the
// last such read of that screen (the addresses only, kept for the engine's
// life, one plan per screen); a factory's session plans as it was made to.
nlohmann::json read_route_state(std::uint32_t pid, const std::string& scene, std::stop_token stop = {},
                                const RouteSessionFactory& session_factory = {});
// The same for a job: a stop requested on `stop` ends the read with the
// job's own error, raised by `raise_stopped`.
nlohmann::json read_route_state_for_job(std::uint32_t pid, const std::string& scene, std::stop_token stop,
                                        const std::function<void()>& raise_stopped, const RouteSessionFactory& session_factory = {});

}  // namespace mini_torvek
