#pragma once
// The launcher's end of the engine boundary (engine_abi.h): loads the
// engine's native modules into the engine child (or, for the UI check, into
// the window process) and adapts their C tables to the EngineModule the
// child serves, so the child, its hello and the page protocol stay the same
// whichever engine build runs.
//
// The modules come from `<install>/mini_torvek/`, or from the update
// folder's `mini_torvek/` when an update runs. Before loading, each file is
// checked link-free, opened once, checked as a native module of this build
// and, for an update, compared with the digest the staged manifest.json
// records; the open file is what gets loaded. `automation` loads first, then
// `web_controller`; each table's `abi` and `name` must be this launcher's.
//
// Threads: load_engine runs once, on the child's start thread; the loaded
// engine is used from any thread afterwards and stays loaded for the life
// of the process.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/engine_api.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_ENGINE_MODULE_MISSING = "엔진 모듈 파일이 없습니다: ";
inline constexpr std::string_view MSG_ENGINE_MODULE_MISMATCH = "엔진 모듈 형식이 이 프로그램과 맞지 않습니다: ";
inline constexpr std::string_view MSG_ENGINE_MODULE_CHANGED = "엔진 모듈이 업데이트 기록과 다릅니다: ";

inline constexpr std::string_view ENGINE_MODULE_FOLDER = "mini_torvek";
inline constexpr const char* ENGINE_MODULE_NAMES[] = {"automation", "web_controller"};

struct EngineLoadOptions {
    std::filesystem::path install_root;
    // The staged update whose engine runs, or nothing for the program's own.
    std::optional<std::filesystem::path> update_root;
    // The resource folder the engine reads (the update's when one runs).
    std::filesystem::path resources;
    // The selected engine payload of the update as JSON text (empty: none),
    // handed to the engine.
    std::string payload;
};

// The engine's modules, loaded and adapted; they are unloaded with this
// object, so nothing created from `module()` may outlive it.
class EngineModules {
public:
    struct Loaded;
    explicit EngineModules(std::unique_ptr<Loaded> loaded);
    ~EngineModules();
    EngineModules(const EngineModules&) = delete;
    EngineModules& operator=(const EngineModules&) = delete;
    const EngineModule& module() const;

private:
    std::unique_ptr<Loaded> loaded_;
};
std::unique_ptr<EngineModules> load_engine_modules(const EngineLoadOptions& options);

// Loads the engine's modules once per process and answers their adapted
// EngineModule; a refusal throws std::runtime_error with its message.
const EngineModule& load_engine(const EngineLoadOptions& options);

// The engine child's entry: selects the update's payload and loads the
// engine of this process's update (TORVEK_ENGINE_ROOT) or the program's own.
const EngineModule& engine_child_entry();

}  // namespace mini_torvek
