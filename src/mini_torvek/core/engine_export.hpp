#pragma once
// The engine's side of the launcher boundary (engine_abi.h): the C table a
// module answers from torvek_engine_module(), built around the module's
// EngineModule. Every C function catches whatever its C++ side throws and
// answers it as JSON text; nothing else leaves the module.
//
// Each module links its own copy of this code, so the table and the module
// it serves are per module.

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/engine_abi.h"
#include "mini_torvek/core/engine_api.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

// Another copy of the program runs: jobs are refused, reading goes on. The
// launcher's guard raises it; its refusal crosses into the module as this
// one text, and raise_guard_refusal gives it its kind back.
inline constexpr std::string_view MSG_OTHER_MINI_RUNNING =
    "다른 Torvek 26호·27호 또는 이전 제품이 실행 중입니다. 중복 게임 입력 방지를 위해 기존 프로그램을 종료한 후 "
    "시작해 주세요. 조회 기능은 사용할 수 있습니다.";
class OtherProgramRunning : public MiniError {
public:
    using MiniError::MiniError;
};

// The table of a module that carries a controller. `module` must live as
// long as the module is loaded.
const torvek_engine_table* controller_table(const char* name, const EngineModule& module);
// The table of a module that carries no controller. Defined here so such a
// module links no library of the engine: it holds no copy of any area.
inline const torvek_engine_table* plain_table(const char* name) {
    static const torvek_engine_table table = {TORVEK_ENGINE_ABI, sizeof(torvek_engine_table), name, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr,
                                              [](char* text) { std::free(text); }, nullptr};
    return &table;
}

// The launcher's guard answer as the engine's guard raises it: nothing for
// NULL, ObservationUnavailable for a text with TORVEK_ENGINE_GUARD_TRANSIENT
// (the prefix taken off), OtherProgramRunning for its message, else a plain
// refusal (std::runtime_error).
void raise_guard_refusal(const char* refusal);
// The text the launcher's guard answers for `error`: the transient prefix
// marks an ObservationUnavailable.
std::string guard_refusal_text(const std::exception& error);

// The create options as the launcher sends them, and read back by the module.
nlohmann::json engine_options_json(const EngineControllerOptions& options);
EngineControllerOptions engine_options_from_json(const nlohmann::json& options);

}  // namespace mini_torvek
