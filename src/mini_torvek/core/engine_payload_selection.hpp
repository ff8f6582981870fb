#pragma once
// The engine payload (quest-engine and map components) that this process
// runs, as the engine sees it. The engine child selects and verifies an
// update's payload before any engine code is loaded and hands the selection
// to the engine in its create options; from then on every component comes
// from that selection and is verified again when it is loaded, and the
// program's own component is never used in its place.
//
// Component files: segments become folders; a grouping component's file is
// `<folder>/<last segment><suffix>`, any other `<parent folder>/<last
// segment><suffix>`, relative to the payload folder.
//
// Threads: selection happens once, before the engine's services exist; the
// readers may run on any thread afterwards.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/engine_api.hpp"

namespace platform {
class ReadOnlyFile;
class SharedLibrary;
}

namespace mini_torvek {

inline constexpr std::string_view MSG_UNKNOWN_HOST_RESOURCE = "등록되지 않은 기존 실행 구성요소입니다.";
inline constexpr std::string_view MSG_COMPONENT_MISSING = "선택한 본체 업데이트에 모듈이 없습니다: ";
inline constexpr std::string_view MSG_COMPONENT_CHANGED = "본체 업데이트 코드가 변경되었습니다: ";
inline constexpr std::string_view MSG_COMPONENT_FORMAT = "본체 업데이트 모듈 형식이 올바르지 않습니다.";

// The derived file of a component, relative to the payload folder.
std::string component_path(const std::string& name, bool package);

// Takes the selection {root, modules, local_model_root} (called once, by the
// module's create); null clears it.
void select_engine_payload(const nlohmann::json& selection);

// The selected payload folder, or nothing.
std::optional<std::filesystem::path> active_root();
// Only "local-ai": the installed program's resources when the update's host
// resources were verified, else nothing.
std::optional<std::filesystem::path> native_resource_root(const std::string& name);

// A loaded component and its entry function.
struct LoadedComponent {
    // The file stays open while the library is loaded: the loader knows the
    // library by the name it was opened under.
    std::shared_ptr<platform::ReadOnlyFile> file;
    std::shared_ptr<platform::SharedLibrary> library;
    void* entry = nullptr;
    std::filesystem::path path;
};
// Loads a quest-engine or map component from the selection, re-hashing its
// file first. Without a selection this engine has no payload to load from.
LoadedComponent load_component(const std::string& name);

// True once any component was loaded in this process.
bool component_loaded();

}  // namespace mini_torvek
