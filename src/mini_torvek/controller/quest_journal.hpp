// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Every character's latest complete quest list as the read-only quest
// readers captured it, one archive file per character id in the journal
// folder. Four views with search and paging, a summary of all characters,
// the exact selection of archived rows, and the late filling-in of a
// confirmed name. Reads no game, sends no input; archives are replaced
// whole and never deleted.
//
// Threads: one re-entrant lock guards the archives and the reading state;
// `save` and `update_identity` write their file while holding it.
// The file form is kept exactly: users' archives outlive versions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "mini_torvek/core/shared_texts.hpp"
#include "mini_torvek/core/character_id_encoding.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"

namespace mini_torvek {

class QuestCatalog;

inline constexpr std::size_t JOURNAL_MAX_RECORDS = 20000;
inline constexpr std::size_t JOURNAL_MAX_ROWS = 40000;
inline constexpr std::size_t JOURNAL_MAX_ARCHIVE_BYTES = 33554432;
inline constexpr std::size_t JOURNAL_MAX_OBJECTIVES = 1024;
inline constexpr const char* QUEST_JOURNAL_FOLDER = "quest-journal";

inline constexpr std::string_view MSG_JOURNAL_ID_TYPE = MSG_CHARACTER_ID_FORMAT;
inline constexpr std::string_view MSG_JOURNAL_ID = "양수 캐릭터 ID가 필요합니다.";
inline constexpr std::string_view MSG_JOURNAL_INCOMPLETE = "완료되지 않은 퀘스트 수집 자료입니다.";
inline constexpr std::string_view MSG_JOURNAL_FORM = "퀘스트 자료 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_NOT_FULL = "전체 수집이 확인된 자료만 저장합니다.";
inline constexpr std::string_view MSG_JOURNAL_LIST_RANGE = "퀘스트 목록 범위 오류";
inline constexpr std::string_view MSG_JOURNAL_ITEM = "퀘스트 항목 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_DUPLICATE = "중복된 퀘스트 기록이 있습니다.";
inline constexpr std::string_view MSG_JOURNAL_STATIC = "퀘스트 표시 속성 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_HIDDEN = "숨김 표시 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_STATE = "퀘스트 상태 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_STATE_FIELDS = "퀘스트 상태 자료 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_OBJECTIVE_RANGE = "퀘스트 목표 범위 오류";
inline constexpr std::string_view MSG_JOURNAL_OBJECTIVE = "퀘스트 목표 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_TEXT = "퀘스트 문자열 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_NO_TIME = "퀘스트 저장 시각이 없습니다.";
inline constexpr std::string_view MSG_JOURNAL_TIME = "퀘스트 저장 시각 형식 오류";
inline constexpr std::string_view MSG_JOURNAL_TIME_ZONE = "퀘스트 저장 시각에 시간대가 없습니다.";
inline constexpr std::string_view MSG_JOURNAL_OLDER = "더 오래된 수집 목록은 현재 저장본을 덮어쓰지 않습니다.";
inline constexpr std::string_view MSG_JOURNAL_TOO_LARGE = "퀘스트 저장 용량을 초과했습니다.";
inline constexpr std::string_view MSG_JOURNAL_SAVED = "현재 캐릭터의 퀘스트 목록을 저장했습니다.";
inline constexpr std::string_view MSG_JOURNAL_VIEW = "퀘스트 목록 종류 오류";
inline constexpr std::string_view MSG_JOURNAL_SEARCH = MSG_QUEST_SEARCH;
inline constexpr std::string_view MSG_JOURNAL_PAGE = "목록 페이지 범위 오류";
inline constexpr std::string_view MSG_JOURNAL_PICK = texts::MSG_QUEST_LIST_PICK;
inline constexpr std::string_view MSG_JOURNAL_STALE = "목록이 갱신되었습니다. 최신 목록에서 다시 선택해 주세요.";
inline constexpr std::string_view MSG_JOURNAL_UNKNOWN_KEY = "저장 목록에 없는 퀘스트 선택입니다.";
inline constexpr std::string_view MSG_JOURNAL_NEED_NAME = "확인된 캐릭터 이름이 필요합니다.";
inline constexpr std::string_view MSG_JOURNAL_LOAD = "일부 저장 목록을 읽지 못했습니다. 기존 파일은 보존했습니다.";
inline constexpr std::string_view MSG_JOURNAL_INITIAL = "캐릭터를 불러오거나 현재 게임의 목록을 읽어 주세요.";

// in_progress, hidden, completed, all.
const std::vector<std::string>& quest_journal_views();
// The nine quest states and their labels.
const std::map<std::string, std::string, std::less<>>& quest_status_labels();

// Positive decimal id text below 2^64 from text or an integer.
std::string journal_character_id(const nlohmann::json& value);
// The archive record of a reader snapshot (or collection report).
nlohmann::json normalize_quest_snapshot(const nlohmann::json& source, const nlohmann::json& identity,
                                        const QuestCatalog& catalog);
nlohmann::json quest_journal_counts(const nlohmann::json& rows);
// The comma-separated words of a quest search, trimmed and case-folded;
// a row matches when any of them occurs in its folded text.
std::vector<std::string> quest_search_words(const std::string& search);

class QuestJournal {
public:
    using Writer = std::function<void(const std::filesystem::path&, std::string_view, const base::AtomicWriteOptions&)>;

    // `catalog` null: the program's shared catalog. `writer` empty:
    // base::write_file_atomic.
    explicit QuestJournal(const std::filesystem::path& directory, const QuestCatalog* catalog = nullptr,
                          Writer writer = {});

    nlohmann::json save(const nlohmann::json& source, const nlohmann::json& identity = nullptr);
    void set_reading(bool busy, std::string_view message = {}, std::string_view error = {});
    nlohmann::json summary();
    nlohmann::json query(const nlohmann::json& ident = nullptr, const nlohmann::json& view = "in_progress",
                         const nlohmann::json& search = "", const nlohmann::json& offset = 0,
                         const nlohmann::json& limit = 25);
    nlohmann::json selected(const nlohmann::json& ident, const nlohmann::json& keys, const nlohmann::json& captured_at);
    void update_identity(const nlohmann::json& identity);

private:
    struct Archive {
        nlohmann::json document;
        std::int64_t captured_us = 0;
        // Per row: the case-folded search text, resolved once, and what
        // the views ask, so a query is one pass over these.
        struct Row {
            std::string search;
            bool active = false;
            bool progress = false;
            bool hidden = false;
        };
        std::vector<Row> rows;
        nlohmann::json counts;
    };

    const QuestCatalog& catalog() const;
    Archive index(nlohmann::json document) const;
    void write(const std::string& id, const nlohmann::json& document);
    void load();

    std::filesystem::path directory_;
    const QuestCatalog* catalog_;
    Writer writer_;
    // Re-entered by summary(), which save() answers with it held.
    std::recursive_mutex mutex_;
    std::map<std::string, Archive> archives_;  // guarded by mutex_
    std::int64_t revision_ = 0;
    std::string current_id_;
    std::set<std::string> fresh_;
    bool busy_ = false;
    std::string error_;
    std::string message_{MSG_JOURNAL_INITIAL};
};

}  // namespace mini_torvek
