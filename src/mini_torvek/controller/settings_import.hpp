// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Settings brought over from an older installation's state.json. Only user
// settings are taken (page preferences, the repeat interval and the life
// queue and bag-cleanup definitions with their saved lists); everything else
// in the file is listed as excluded and never read further. `prepare` checks
// the whole file and makes a plan, `candidate` applies a plan to the current
// settings, and `commit` saves the result after copying the current
// state.json byte for byte into a backup, putting the previous file back when
// the save or the in-memory step fails.
//
// Threads: the functions are pure except `commit`, whose caller holds the
// controller's, the import's, the chat sender's and the Store's locks (in
// that order).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"

namespace mini_torvek {

class Store;

namespace settings_import {

inline constexpr std::size_t MAX_DOCUMENT_BYTES = 4'194'304;
inline constexpr std::size_t MAX_UPLOAD_CHUNKS = 1'024;
inline constexpr std::size_t MAX_CHUNK_CHARACTERS = 16'000;
inline constexpr std::string_view BACKUP_FOLDER = "settings-import-backups";
inline constexpr std::string_view ROLLBACK_NAME = "state.import-rollback.tmp";

// The importable top-level keys, in this order.
inline constexpr const char* USER_ROOTS[] = {"ui_settings", "repeat_interval",   "life_queue",
                                             "life_queue_lists", "bag_cleanup", "bag_cleanup_lists"};

inline constexpr std::string_view MSG_TOO_LARGE = "설정 JSON 파일은 4MB 이하로 선택해 주세요.";
inline constexpr std::string_view MSG_DUPLICATE_KEY = "중복 키가 있는 설정 JSON은 가져올 수 없습니다.";
// Followed by the parser's description.
inline constexpr std::string_view MSG_FORMAT = "설정 JSON 형식을 확인해 주세요: ";
inline constexpr std::string_view MSG_NON_FINITE = "유한한 숫자만 설정에 사용할 수 있습니다.";
inline constexpr std::string_view MSG_NOT_STATE = "이전 미니의 state.json 설정 파일을 선택해 주세요.";
inline constexpr std::string_view MSG_NO_USER_KEYS =
    "지원되는 미니 사용자 설정이 없습니다. state.json 파일을 선택해 주세요.";
inline constexpr std::string_view MSG_UI_SETTINGS = "ui_settings 형식을 확인해 주세요.";
// Followed by the dotted path.
inline constexpr std::string_view MSG_VALUE = "설정 값의 형식·범위를 확인해 주세요: ";
inline constexpr std::string_view MSG_BLOCK = "설정 항목은 객체여야 합니다: ";
inline constexpr std::string_view MSG_CHAT = "멘트 설정 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_LIFE_QUEUE = "채집/가공 큐 저장 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_LIFE_LISTS = "저장 작업목록 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_LIFE_LIST_ROW = "저장 작업목록 항목 형식 오류";
inline constexpr std::string_view MSG_CLEANUP = "가방정리 조건 목록 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LISTS = "가방정리 저장목록 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_LIST_ROW = "가방정리 저장목록 항목 형식 오류";
inline constexpr std::string_view MSG_NOTHING = "가져올 수 있는 사용자 설정이 없습니다.";
inline constexpr std::string_view MSG_TASK_ROWS = "가져올 작업 목록 형식을 확인해 주세요.";
inline constexpr std::string_view MSG_TASK_PARAMS = "저장 작업의 사용자 조건을 확인해 주세요.";
inline constexpr std::string_view MSG_CURRENT_QUEUE = "현재 큐 설정을 확인해 주세요. 원본은 보존했습니다.";
inline constexpr std::string_view MSG_CURRENT_LISTS = "현재 저장목록 설정을 확인해 주세요. 원본은 보존했습니다.";
inline constexpr std::string_view MSG_CURRENT_CLEANUP = "현재 가방정리 조건을 확인해 주세요.";
inline constexpr std::string_view MSG_CURRENT_CLEANUP_LISTS = "현재 가방정리 저장목록을 확인해 주세요.";

inline constexpr std::string_view WARN_DUNGEON_CHAT =
    "던전 자동멘트 사용 설정을 가져옵니다. 적용만으로 전송하지 않으며 이후 사용자가 시작한 던전에서 사용합니다.";
inline constexpr std::string_view WARN_SKIP_CONFIRMATION = "멘트의 확인 없이 전송 설정을 가져옵니다.";
inline constexpr std::string_view WARN_LIFE_QUEUE =
    "가져온 큐는 기존 큐 뒤에 새 대기 항목으로 추가합니다. 완료·취소·실행 상태와 진행 횟수는 복사하지 않습니다.";
inline constexpr std::string_view WARN_LISTS =
    "저장 작업목록은 새 ID로 추가하며 현재 목록·동일 제목 목록을 덮어쓰지 않습니다.";
inline constexpr std::string_view WARN_CLEANUP =
    "가방정리 조건·저장목록은 새 ID로 추가합니다. 실행 상태·미확정 판매는 복사하거나 자동 실행하지 않습니다.";
inline constexpr std::string_view WARN_ALWAYS =
    "작업 진행·미확정 입력·로그·수집 기록·PC별 경로·화면 좌표·업데이트는 가져오지 않습니다. 현재 26 기록은 "
    "유지합니다.";
inline constexpr std::string_view WARN_HISTORY_COUNT =
    "보관 개수 설정은 반영하지만 가져오는 순간 원본 로그를 삭제하거나 축소하지 않습니다.";
inline constexpr std::string_view SOURCE_FORMAT = "미니 21~26 공통 state.json · ";
inline constexpr std::string_view SECTION_REPEAT = "완료 후 재실행 간격";
inline constexpr std::string_view SECTION_LIFE_QUEUE = "채집/가공 큐 정의 추가";
inline constexpr std::string_view SECTION_LIFE_LISTS = "제목별 저장 작업목록 추가";
inline constexpr std::string_view SECTION_CLEANUP = "가방정리 조건 목록 추가";
inline constexpr std::string_view SECTION_CLEANUP_LISTS = "가방정리 제목별 저장목록 추가";
inline constexpr std::string_view EXCLUDED_MULTI_PROCESSING = "ui_settings.tabs.life_automation (멀티가공)";

// What a preview found and a confirmation applies.
struct Plan {
    std::string id;
    // {ui_settings?, repeat_interval?}: merged over the current settings.
    nlohmann::ordered_json patch = nlohmann::ordered_json::object();
    // [{params, label}] and [{title, tasks}].
    nlohmann::ordered_json queue_tasks = nlohmann::ordered_json::array();
    nlohmann::ordered_json saved_lists = nlohmann::ordered_json::array();
    nlohmann::ordered_json cleanup_tasks = nlohmann::ordered_json::array();
    nlohmann::ordered_json cleanup_lists = nlohmann::ordered_json::array();
    std::string baseline;
    // {source_format, sections, warnings, excluded, counts, backup_required}.
    nlohmann::ordered_json summary = nlohmann::ordered_json::object();
};

// The preview: the whole file checked against `current` (the live state
// document). Throws MiniError with the text of the first refusal.
Plan prepare(std::string_view text, const nlohmann::ordered_json& current, std::string_view filename);
// A copy of `current` with the plan applied; new rows get fresh ids and the
// one creation time `now` (UTC text).
nlohmann::ordered_json candidate(const Plan& plan, const nlohmann::ordered_json& current, const std::string& now);
// Saves `value` into `store` after the backup, then runs `apply_memory`; any
// failure of those two puts the previous value and file back and propagates.
// Answers the backup's path. `now` names the backup (local time).
std::string commit(Store& store, const nlohmann::ordered_json& value, const std::function<void()>& apply_memory,
                   base::WallTime now);
// SHA-256 (hex) of the six importable keys' current values.
std::string fingerprint(const nlohmann::ordered_json& value);
// `patch` over `current`: objects merged key by key, any other value replaced.
nlohmann::ordered_json merge(const nlohmann::ordered_json& current, const nlohmann::ordered_json& patch);

}  // namespace settings_import
}  // namespace mini_torvek
