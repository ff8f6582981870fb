// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The static description of the game's missions, from the read-only
// resource quest-catalog.json: the page's browsable catalog, the display
// names behind the reserved words the game writes into quest texts, the
// exact match of a HUD tracker row to a quest and step, and whether a step
// may be left to the game's own auto-progress. The catalog says which
// quests exist, never which ones a character has: every answer carries
// `current_ownership` false. No game I/O, no state besides the document.
//
// Threads: a loaded catalog is immutable; any thread may read it. The
// shared one is loaded once per process, on first use.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_QUEST_DATA = "퀘스트 정적 자료 형식 오류";
inline constexpr std::string_view MSG_QUEST_SEARCH = "검색어는 500자 이하입니다.";
inline constexpr std::string_view MSG_QUEST_PAGE = "도감 페이지 범위 오류";
inline constexpr std::string_view MSG_QUEST_KIND = "퀘스트 종류 오류";
inline constexpr std::string_view MSG_QUEST_CATEGORY = "퀘스트 분류 오류";
inline constexpr std::string_view ROUTE_UNMATCHED = "정적 임무 일치 미확정 · 자동 입력 없음";
inline constexpr std::string_view ROUTE_NATIVE = "게임 퀘스트 자동 진행 연결";
inline constexpr std::string_view ROUTE_MANUAL_STEP = "현재 단계 직접 수행 필요";
inline constexpr std::string_view ROUTE_SPECIAL_SOURCE = "추천·가이드·수락 후보 등 전용 분기 필요 · 직접 수행";
inline constexpr const char* QUEST_CATALOG_RESOURCE = "quest-catalog.json";
inline constexpr std::size_t MAX_QUEST_SEARCH = 500;

// The quest types and their labels; any other type is shown unchanged.
const std::map<std::string, std::string, std::less<>>& quest_type_labels();
// Objective kinds the game progresses on its own, and the ordinary HUD sources.
bool automatic_objective(std::string_view kind);
bool ordinary_hud_source(std::string_view source);

// The comparison text: the text form, tags ("<" up to ">") and white space
// removed, case-folded.
std::string normalized(const nlohmann::json& text);

class QuestCatalog {
public:
    // Checks the document; MiniError MSG_QUEST_DATA when it is malformed.
    explicit QuestCatalog(nlohmann::json document);

    // The program's catalog, loaded once; every use fails the same way when
    // the resource is malformed or missing.
    static const QuestCatalog& shared();

    const nlohmann::json& definitions() const { return document_["quests"]; }
    std::string resolve_text(std::string_view text) const;
    // The quest records by the text form of their id.
    const std::map<std::string, const nlohmann::json*, std::less<>>& by_id() const { return by_id_; }
    // A copy of the quest with `type_label`; nothing for an unknown id.
    std::optional<nlohmann::json> detail(const nlohmann::json& identifier) const;
    // One page: `kind`, `category`, `search`, `offset`, `limit` as the page
    // sends them (missing: "all", "all", "", 0, 25).
    nlohmann::json query(const nlohmann::json& arguments) const;
    // The one (quest, step index) a HUD row {title, objectives with
    // `Description`} stands for; nothing when none or several do.
    std::pair<const nlohmann::json*, std::optional<std::size_t>> match(const nlohmann::json& title,
                                                                       const nlohmann::json& objectives) const;
    nlohmann::json route_summary(const nlohmann::json* quest, std::size_t index,
                                 const std::optional<std::string>& source = std::nullopt) const;

private:
    using Key = std::pair<std::string, std::vector<std::string>>;

    nlohmann::json document_;
    std::map<std::string, const nlohmann::json*, std::less<>> by_id_;
    std::map<Key, std::vector<std::pair<const nlohmann::json*, std::size_t>>> index_;
    // Per quest (in document order): its case-folded search text.
    std::vector<std::string> search_texts_;
};

}  // namespace mini_torvek
