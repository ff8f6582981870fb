#include "mini_torvek/assistant/ondri_catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DEFAULT_SOURCE = "r2/mini_torvek/operation_controller → WebController/AutomationService";
constexpr std::string_view NOTE_LOOKUP_ONLY = "조회 화면은 제공하지만 자동 실행 큐 행동으로는 연결하지 않았습니다.";

struct FeatureRow {
    std::string_view id;
    std::string_view name;
    std::string_view view;
    std::string_view kind;      // empty: registration only
    std::string_view activity;  // empty: none
    std::string_view action;    // empty: none
    std::string_view note = {};
    std::string_view source = DEFAULT_SOURCE;
};

constexpr FeatureRow FEATURES[] = {
    {"abyss", "어비스 반복", "automation", "dungeon", "abyss", ""},
    {"deep", "심층던전 반복", "automation", "dungeon", "deep", ""},
    {"dungeon", "일반던전 반복", "automation", "dungeon", "dungeon", ""},
    {"hunt", "사냥터 반복", "automation", "dungeon", "hunt", ""},
    {"vanguard", "뱅가드 반복", "automation", "dungeon", "vanguard", ""},
    {"nightmare_drill", "나이트메어 드릴", "automation", "nightmare_drill", "nightmare_drill", "",
     "입구 Space 1회 → 성공 결과 다음으로. 확인된 도전 실패까지 진행하며 재도전하지 않습니다.",
     "26호 공통 기능/nightmare_drill → 기존 WebController/AutomationService 및 운용 큐"},
    {"field_boss", "필드 보스", "automation", "", "field_boss", "", "기존 화면에도 실행 기능이 없습니다."},
    {"gather", "채집", "life_automation", "gather", "gather", ""},
    {"processing", "가공", "life_automation", "processing", "processing", ""},
    {"fishing", "현장 수동낚시", "life_automation", "fishing", "fishing", ""},
    {"life_queue", "채집/가공 목록", "life_automation", "life_queue", "life_queue", ""},
    {"bag_cleanup", "가방정리", "life_automation", "bag_cleanup", "bag_cleanup", ""},
    {"arbeit", "아르바이트 퀘스트", "quests", "arbeit", "", "",
     "현재 캐릭터의 기존 선택 목록 필요. 미해석 조건/행동은 실행 중 차단합니다."},
    {"quest_general", "일반 퀘스트", "quests", "", "", "",
     "현재 아르바이트 엔진 범위 밖 퀘스트의 공통 실행은 미구현입니다."},
    {"map_move", "지도 이동", "movement", "map_move", "", "",
     "실제 지도 6개 탐색/롱프레스 목적지 또는 기존 정적 도감. 현재 지역·지도 배치는 실행 시 확인합니다.",
     "map-module-20261010-01 → 기존 MapMovementEngine"},
    {"quick_gather", "커넥터 퀵 채집", "quick", "quick", "", "gather"},
    {"quick_fishing", "커넥터 퀵 낚시", "quick", "quick", "", "fishing"},
    {"quick_collect", "커넥터 퀵 가공 수령", "quick", "quick", "", "collect"},
    {"chat", "멘트 전송", "chat", "chat", "", "", "사용자가 상세 화면에서 확인한 멘트만 저장합니다."},
    {"instrument", "악기 장착", "music", "music_action", "", "instrument"},
    {"score", "악보 연주", "music", "music_action", "", "score"},
    {"music_queue", "연주 목록", "music", "music_queue", "", ""},
    {"acquisition", "습득아이템 조회", "acquisition", "", "", "", NOTE_LOOKUP_ONLY},
    {"inventory", "가방재고 조회", "inventory", "", "", "", NOTE_LOOKUP_ONLY},
    {"history", "수행로그 조회", "history", "", "", "", NOTE_LOOKUP_ONLY},
    {"encyclopedia", "도감 조회", "encyclopedia", "", "", "", NOTE_LOOKUP_ONLY},
};

nlohmann::json text_or_null(std::string_view text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(std::string(text));
}

nlohmann::json row_value(const FeatureRow& row) {
    const bool executable = !row.kind.empty();
    return {
        {"id", std::string(row.id)},
        {"name", std::string(row.name)},
        {"view", std::string(row.view)},
        {"kind", text_or_null(row.kind)},
        {"activity", text_or_null(row.activity)},
        {"action", text_or_null(row.action)},
        {"executable", executable},
        {"status", std::string(executable ? FEATURE_STATUS_EXECUTABLE : FEATURE_STATUS_REGISTRATION)},
        {"note", std::string(row.note)},
        {"version", catalog_version()},
        {"source", std::string(row.source)},
        {"game_verified", false},
    };
}

// torvek-mcp runs from the `mcp` folder beside torvek-app, whose resources
// sit beside that folder rather than inside it.
std::string read_version() {
    fs::path resources = resource_dir();
    std::error_code ec;
    if (!fs::exists(resources / "product-info.json", ec)) {
        const fs::path sibling = install_dir().parent_path() / "resources";
        if (fs::exists(sibling / "product-info.json", ec)) resources = sibling;
    }
    return identity_from(resources).at("version").get<std::string>();
}

// Trims white space as the proposer's language counts it (Unicode white
// space and the information separators).
std::string trim_spaces(const std::u32string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && base::is_unicode_space(text[begin])) ++begin;
    while (end > begin && base::is_unicode_space(text[end - 1])) --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i) base::append_utf8(out, text[i]);
    return out;
}

std::string text_member(const nlohmann::json& value, const char* key, std::string_view refusal) {
    const auto it = value.find(key);
    if (it == value.end()) return {};
    if (!it->is_string()) throw std::invalid_argument(std::string(refusal));
    return it->get<std::string>();
}

}  // namespace

const std::string& catalog_version() {
    static const std::string version = read_version();
    return version;
}

nlohmann::json feature_catalog() {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : FEATURES) rows.push_back(row_value(row));
    return rows;
}

nlohmann::json feature(std::string_view id) {
    for (const auto& row : FEATURES) {
        if (row.id == id) return row_value(row);
    }
    throw std::invalid_argument(std::string(MSG_UNKNOWN_FEATURE) + std::string(id));
}

std::vector<std::string> feature_ids() {
    std::vector<std::string> ids;
    for (const auto& row : FEATURES) ids.emplace_back(row.id);
    return ids;
}

ValidatedProposal validate_proposal(const nlohmann::json& value) {
    if (!value.is_object()) throw std::invalid_argument(std::string(MSG_PROPOSAL_MEMBERS));
    for (const auto& [key, member] : value.items()) {
        if (key != "request" && key != "features" && key != "reason") {
            throw std::invalid_argument(std::string(MSG_PROPOSAL_MEMBERS));
        }
    }
    ValidatedProposal out;
    out.request = trim_spaces(base::utf8_to_utf32(text_member(value, "request", MSG_REQUEST_LENGTH)));
    const std::size_t request_chars = base::utf8_to_utf32(out.request).size();
    if (request_chars < 1 || request_chars > MAX_REQUEST_CHARS) {
        throw std::invalid_argument(std::string(MSG_REQUEST_LENGTH));
    }
    out.reason = text_member(value, "reason", MSG_REASON_LENGTH);
    if (base::utf8_to_utf32(out.reason).size() > MAX_REASON_CHARS) {
        throw std::invalid_argument(std::string(MSG_REASON_LENGTH));
    }
    const auto features = value.find("features");
    if (features == value.end() || !features->is_array() || features->empty() ||
        features->size() > MAX_PROPOSAL_FEATURES ||
        !std::all_of(features->begin(), features->end(), [](const auto& f) { return f.is_string(); })) {
        throw std::invalid_argument(std::string(MSG_FEATURE_COUNT));
    }
    for (const auto& f : *features) {
        auto id = f.template get<std::string>();
        if (std::find(out.features.begin(), out.features.end(), id) != out.features.end()) continue;
        feature(id);
        out.features.push_back(std::move(id));
    }
    return out;
}

}  // namespace mini_torvek
