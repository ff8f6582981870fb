#pragma once
// What the engine child needs of the engine it serves. The child reaches the
// whole engine through one entry function that answers an EngineModule, so a
// build can equally take that function from a library an update ships.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"

namespace mini_torvek {

// The engine level this child speaks; the host refuses any other.
inline constexpr int ENGINE_API = 2;

// How the engine writes the JSON text the child forwards as it is: the
// pipe's own encoding (sorted keys, compact, non-ASCII characters as they are).
inline constexpr base::CanonicalStyle ENGINE_TEXT_STYLE{true, false, -1};

// The engine operations every engine must offer to be reset and updated.
inline constexpr const char* ENGINE_OPERATIONS[] = {"engine_initialize", "engine_stop_reset", "engine_reset_status",
                                                    "engine_finish_update", "engine_apply_rules"};

// The UI-check controller's operations (EngineController::check_operation):
// the map workspace put into a read state ({busy, message, error}), and the
// state the check inspects ({busy, map_requests: {active, snapshot}, collector}).
inline constexpr std::string_view UI_CHECK_MAP_READING = "ui_check_map_reading";
inline constexpr std::string_view UI_CHECK_INSPECT = "ui_check_inspect";

struct EngineControllerOptions {
    std::filesystem::path data_path;
    // Run before any job or direct command may send game input; throws to refuse.
    std::function<void()> execution_guard;
    // The folders the engine runs from, as the launcher chose them: the
    // install folder, the resource folder (the update's when one runs) and
    // the update folder (empty for the program's own engine).
    std::filesystem::path install_root;
    std::filesystem::path resources;
    std::filesystem::path engine_root;
    // The engine payload selected for an update, as JSON text (empty: none).
    std::string payload;
    // The UI check: a controller that refuses every game input and read.
    bool ui_check = false;
    // The wall clock for the controller's own records; the system's when unset.
    base::Clock* clock = nullptr;
};

// An answer's text in the buffer that holds it (the engine module's own, or
// a string), so a megabyte answer is sent on without being copied.
struct EngineText {
    std::string_view text;
    std::shared_ptr<const void> holder;  // keeps `text` alive
};

// The engine's controller as the child drives it. Every member is safe to
// call from several request threads at once.
class EngineController {
public:
    virtual ~EngineController() = default;

    // The page's result envelope: {ok: true, data} or {ok: false, error: {code, message}}.
    virtual nlohmann::json request(const std::string& action, const nlohmann::json& payload) = 0;
    // The same envelope as text written in ENGINE_TEXT_STYLE, for an engine
    // that answers it as text anyway; an engine that holds only the value
    // answers nothing without serving the request, and the caller uses request.
    virtual std::optional<std::string> request_text(const std::string& /*action*/,
                                                    const nlohmann::json& /*payload*/) {
        return std::nullopt;
    }
    // The same for a payload still in the text the host wrote
    // (ENGINE_TEXT_STYLE, NUL-terminated, empty for none), for an engine that
    // reads that text itself: the child passes a megabyte page request on
    // unread, and sends the answer's text on from where the engine wrote it.
    // Answers nothing without serving the request when the engine needs the
    // value, and the caller reads the text and calls request.
    virtual std::optional<EngineText> request_raw(const std::string& /*action*/, const char* /*payload_text*/) {
        return std::nullopt;
    }

    virtual nlohmann::json engine_initialize() = 0;
    virtual nlohmann::json engine_stop_reset() = 0;
    virtual nlohmann::json engine_reset_status() = 0;
    virtual nlohmann::json engine_finish_update() = 0;
    virtual nlohmann::json engine_apply_rules(const nlohmann::json& document) = 0;

    // The UI check's own operations on the controller it runs (the fixture
    // state it sets and the state it inspects): fills `answer` and answers
    // true, or answers false for a name this controller does not offer. Only
    // the UI-check controller offers any.
    virtual bool check_operation(const std::string& /*name*/, const nlohmann::json& /*argument*/,
                                 nlohmann::json& /*answer*/) {
        return false;
    }

    // Stops everything, waiting up to `timeout` for each kind of work;
    // answers {worker_stopped, collector_stopped}. May be called again.
    virtual nlohmann::json close(base::Seconds timeout) = 0;
    // True once close has begun.
    virtual bool closed() const = 0;
};

struct EngineModule {
    // The page actions the controller serves.
    std::vector<std::string> actions;
    // The engine operations the controller offers (see ENGINE_OPERATIONS).
    std::vector<std::string> operations;
    std::function<std::unique_ptr<EngineController>(const EngineControllerOptions&)> create;
    // The offline audit of the installed program ({"resources", "data_root",
    // "frozen"} in, the result record out); empty in an engine without one.
    std::function<nlohmann::json(const nlohmann::json& options)> self_test;
};

// The one entry function into an engine.
using EngineEntry = const EngineModule& (*)();

}  // namespace mini_torvek
