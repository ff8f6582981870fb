// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The quests the game's HUD tracker shows for the current character, as the
// game's tool reports them through `get_quests`. The list is bound to one
// verified character id; each row carries a selection token that lives only
// in memory, so the page can pick rows of exactly the list it was shown.
// Reads nothing but the tool; sends no game input.
//
// Threads: one re-entrant lock guards the list; the tool and the identity
// supplier are called outside it. Two refreshes may run at once: the newer
// one owns the list by its generation. Every record handed out is a copy.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mini_torvek {

class Connector;
class QuestCatalog;

inline constexpr std::string_view CURRENT_QUESTS_SCOPE =
    "게임 HUD에 현재 표시된 퀘스트 · 전체 일지/숨겨진 퀘스트는 포함하지 않음";
inline constexpr std::string_view MSG_QUESTS_ANSWER = "현재 퀘스트 응답 형식을 확인하지 못했습니다.";
inline constexpr std::string_view MSG_QUESTS_ROW = "현재 퀘스트 항목 조회가 불완전합니다.";
inline constexpr std::string_view MSG_QUESTS_OBJECTIVE = "현재 퀘스트 목표 조회가 불완전합니다.";
inline constexpr std::string_view MSG_QUESTS_NEED_IDENTITY = "퀘스트 자동화 상단에서 현재 본인 캐릭터 ID를 확인해 주세요.";
inline constexpr std::string_view MSG_QUESTS_CHARACTER_CHANGED = "조회 중 캐릭터가 변경되었습니다. 목록을 다시 조회해 주세요.";
inline constexpr std::string_view MSG_QUESTS_NEWER_READ = "새로운 퀘스트 조회가 진행 중입니다. 최신 목록을 사용해 주세요.";
inline constexpr std::string_view MSG_QUESTS_PICK = "현재 목록에서 퀘스트를 선택해 주세요.";
inline constexpr std::string_view MSG_QUESTS_READ_AGAIN = "현재 퀘스트 목록을 다시 조회해 주세요.";
inline constexpr std::string_view MSG_QUESTS_OLD_PICK = "이전 목록의 선택입니다. 현재 목록에서 다시 선택해 주세요.";
inline constexpr std::string_view STATUS_QUESTS_READING = "현재 캐릭터의 HUD 퀘스트 조회 중";
inline constexpr std::string_view STATUS_QUESTS_CHARACTER_CHANGED = "캐릭터 확인 변경 · 목록을 다시 조회해 주세요.";
inline constexpr std::string_view STATUS_QUESTS_INITIAL = "현재 퀘스트 새로고침을 눌러 주세요.";

// The tool's rows; ObservationUnavailable with one of the three texts above.
nlohmann::json parse_quests_response(const nlohmann::json& value);
// The decimal character id of a verified identity status, or nothing.
std::optional<std::string> quest_identity_key(const nlohmann::json& status);
// SHA-256 of [Source, normalised title, normalised objective texts]; counts
// and completion do not enter it (stored in saved missions: keep the form).
std::string quest_row_signature(const nlohmann::json& row);

class CurrentQuests {
public:
    using IdentitySource = std::function<nlohmann::json()>;

    // `catalog` null: the program's shared catalog.
    CurrentQuests(Connector& connector, IdentitySource identity, const QuestCatalog* catalog = nullptr);

    nlohmann::json snapshot();
    // An explicit refresh through the tool; raises every failure after
    // recording its text in the list it still owns.
    nlohmann::json read();
    // Publishes rows already read for character `ident`; with `request_id`,
    // only while that refresh still owns the list.
    nlohmann::json observe(const nlohmann::json& rows, const std::string& ident,
                           const std::optional<std::string>& request_id = std::nullopt);
    // Copies of the chosen rows of the current list, in the tokens' order.
    nlohmann::json selected(const nlohmann::json& tokens);

private:
    const QuestCatalog& catalog() const;
    std::optional<std::string> current_key();

    Connector& connector_;
    IdentitySource identity_;
    const QuestCatalog* catalog_;
    // Re-entered: snapshot() is called from observe() while it may hold it.
    std::recursive_mutex mutex_;
    nlohmann::json list_;  // guarded by mutex_
};

}  // namespace mini_torvek
