#pragma once
// The gathering and processing table measured in the half window (PC style at
// 70 % in a 1916 x 2041 client), shipped as "half-window-life.json". Loaded
// once, validated strictly and handed out as independent copies. It never
// captures or sends input; callers check the window profile first. A missing
// or damaged file stops the caller and is never replaced by scaled 16:9
// coordinates.
//
// Threads: any thread; the load is serialised and idempotent.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view HALF_WINDOW_RESOURCE_NAME = "half-window-life.json";
inline constexpr std::string_view HALF_WINDOW_PROFILE_ID = "uhd-right-half-150-pc70-1916x2041";
// The reviewed capture behind the one accepted OCR alias of a gathering title.
inline constexpr std::string_view HALF_WINDOW_ALIAS_EVIDENCE_SHA256 =
    "5d1c0a3e8f4b7a2c9e6d0f1b3a5c7e9d2f4a6b8c0e1d3f5a7b9c2e4d6f8a0b1c";
inline constexpr std::string_view MSG_HALF_WINDOW_DATA =
    "창모드 생활 좌표 자료가 없거나 손상되었습니다. 이전 화면비 좌표로 대신 입력하지 않습니다.";

// Throws std::invalid_argument with the first reason the document is refused.
void validate_half_window_document(const nlohmann::json& document);

class HalfWindowData {
public:
    explicit HalfWindowData(std::filesystem::path file);

    // Each raises MiniError(MSG_HALF_WINDOW_DATA) when the file cannot be
    // loaded or validated; a failed load is tried again on the next call.
    nlohmann::json half_data();
    nlohmann::json gather_entry(std::string_view node_id);
    // id, name, group and facility_region, the members of the local (or
    // remote) part, and `local`.
    nlohmann::json processing_entry(std::string_view recipe_id, bool local = true);

private:
    std::shared_ptr<const nlohmann::json> loaded();

    std::filesystem::path file_;
    std::mutex mutex_;  // guards document_
    std::shared_ptr<const nlohmann::json> document_;
};

// The table of the program's resource folder.
HalfWindowData& half_window_data();

}  // namespace mini_torvek
