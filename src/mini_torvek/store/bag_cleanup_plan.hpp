#pragma once
// What a material bag cleanup decides before any input: the form of a cleanup
// definition, the per-material rule (sell, discard or neither, and the detail
// buttons that lead there), and the per-material stock by location.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr const char* BAG_CLEANUP_MATERIALS_FILE = "bag-cleanup-materials.json";
inline constexpr const char* MATERIAL_CATEGORY = "Ingredient";
inline constexpr std::string_view MSG_CLEANUP_FORMAT = "가방정리 조건 형식 오류";
inline constexpr std::string_view MSG_CLEANUP_NAME = "정리할 재료 이름은 게임 검색 한도인 UTF-16 1~50자여야 합니다.";
inline constexpr std::string_view MSG_CLEANUP_CATEGORY = "가방정리는 재료 분류만 사용할 수 있습니다.";
inline constexpr std::string_view MSG_CLEANUP_KEEP = "보존 수량은 0~2,147,483,647 정수로 입력해 주세요.";
inline constexpr std::string_view MSG_MATERIAL_RULES_UNREADABLE =
    "가방정리 재료 원본 규칙 파일을 읽지 못했습니다. bag-cleanup-materials.json을 포함한 업데이트를 적용해 주세요.";
inline constexpr std::string_view MSG_MATERIAL_RULES_FORMAT = "가방정리 재료 원본 규칙 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_MATERIAL_NO_RULE = " · 이 재료의 판매/버리기 원본 규칙이 없습니다. 규칙을 갱신해 주세요.";
inline constexpr std::string_view MSG_MATERIAL_NO_DETAIL = " · 준비된 상세 버튼 경로가 없습니다. 재료 규칙을 갱신해 주세요.";
inline constexpr std::string_view MSG_STOCK_SEARCH = "검색어는 512자 이내로 입력해 주세요.";
inline constexpr std::string_view MSG_STOCK_LIST = "재고 목록 형식 오류";
inline constexpr std::string_view MSG_STOCK_ROW = "재고 행 형식 오류";
inline constexpr std::string_view MSG_STOCK_MATERIAL_ROW = "재료 재고의 이름·위치·수량·잠금 정보를 확인하지 못했습니다.";

// The normalized definition {kind, name, category, keep} and its label.
std::pair<nlohmann::json, std::string> normalize_cleanup(const nlohmann::json& payload);

// A copy of the material's rule from the shipped rule file, or from `file`.
nlohmann::json item_rule(const std::string& name);
nlohmann::json item_rule(const std::string& name, const std::filesystem::path& file);

bool is_material_category(const std::string& category);

// Per-material stock of the game's item rows (DisplayName, Category, Count,
// Location, IsLocked), sorted by name then category.
nlohmann::json material_rows(const nlohmann::json& rows);
nlohmann::json material_rows(const nlohmann::json& rows, const nlohmann::json& search);

}  // namespace mini_torvek
