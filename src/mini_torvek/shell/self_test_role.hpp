#pragma once
// The self-test role (torvek-app --self-test): loads the engine modules that
// would run, as the UI check does, asks their table for the offline audit
// and writes the answer to SELF-TEST.json beside the executable, or to the
// path named by TORVEK_MINI_SELF_TEST_RESULT when that is set and not empty
// (made absolute). The file is UTF-8 JSON with non-ASCII characters as they
// are, indented by two spaces, and replaced in one rename; a link in its
// place is refused. An engine that cannot be loaded, or whose table has no
// audit, gives a failure record.
//
// Threads: runs on the process's main thread only.

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/engine_api.hpp"

namespace mini_torvek {

inline constexpr std::string_view SELF_TEST_RESULT_NAME = "SELF-TEST.json";
inline constexpr std::string_view SELF_TEST_RESULT_VARIABLE = "TORVEK_MINI_SELF_TEST_RESULT";
inline constexpr std::string_view MSG_SELF_TEST_NOT_OFFERED = "engine module has no self-test";
inline constexpr std::string_view MSG_SELF_TEST_RESULT_LINKED = "self-test result path is a link: ";

// Where the result goes.
std::filesystem::path self_test_result_path();

// The audit of `engine` over these folders: its record, or a failure record
// when the engine offers none or the call fails.
nlohmann::json self_test_record(const EngineModule& engine, const std::filesystem::path& install_root,
                                const std::filesystem::path& resources, const std::filesystem::path& data_root);

// Writes `record` to `path` (link refused: std::runtime_error).
void write_self_test_result(const std::filesystem::path& path, const nlohmann::json& record);

// The role's body: 0 when every check passed, else 1.
int self_test_main();

}  // namespace mini_torvek
