#pragma once
// Selection of an update's engine payload (the quest-engine and map
// components under the update's resources/integrated-engine) in the engine
// child, before any engine module is loaded: every refusal is a start
// failure that reaches the host in the child's error hello.
//
// The selection happens once per process and never changes: a second call
// with the same update answers the same selection, another update fails.
// The engine receives the selection in its create options and answers
// active_root, native_resource_root and load_component from it.
//
// Threads: the child's start thread only.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_PAYLOAD_SWITCH = "실행 엔진 안에서 본체 코드 묶음을 바꾸지 않습니다.";
inline constexpr std::string_view MSG_HOST_RESOURCES_FORM = "기존 실행 구성요소 목록이 올바르지 않습니다.";
inline constexpr std::string_view MSG_HOST_RESOURCE_SIZE = "본체 업데이트와 기존 AI 구성요소가 다릅니다: ";
inline constexpr std::string_view MSG_HOST_RESOURCE_HASH = "기존 AI 구성요소 해시가 다릅니다: ";
inline constexpr std::string_view MSG_PAYLOAD_REQUIRED = "본체 코드가 포함된 무재시작 업데이트가 필요합니다.";
inline constexpr std::string_view MSG_PAYLOAD_ROOTS = "본체 업데이트에 지도·퀘스트 구성요소가 없습니다.";
inline constexpr std::string_view MSG_COMPONENT_NAME = "본체 업데이트 모듈 이름이 올바르지 않습니다.";
inline constexpr std::string_view MSG_COMPONENT_PATH = "본체 업데이트 모듈 경로가 다릅니다: ";
inline constexpr std::string_view MSG_COMPONENT_HASH = "본체 업데이트 코드 해시가 다릅니다: ";
inline constexpr std::string_view MSG_PROGRAM_COMPONENT_LOADED =
    "기존 본체 코드가 이미 로드되어 새 엔진에서만 업데이트할 수 있습니다.";

// Verifies the payload of the update at `update_root` and answers the
// selection it would make, without selecting it.
nlohmann::json verify_engine_payload(const std::filesystem::path& update_root,
                                     const std::filesystem::path& install_root);

// Selects and verifies the payload of the update at `update_root` against
// the installed program at `install_root`; nothing without an update.
// Answers {root, modules, local_model_root (or null)}.
std::optional<nlohmann::json> activate_engine_payload(const std::optional<std::filesystem::path>& update_root,
                                                      const std::filesystem::path& install_root);

}  // namespace mini_torvek
