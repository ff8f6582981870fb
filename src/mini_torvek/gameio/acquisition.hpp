#pragma once
// The item-acquisition tracker: records how the game's item stock changes
// between two samples of the complete item list and credits each change to
// an owner (a character confirmed by its captured id, a character known by
// server and name, or an unconfirmed bag). Only changes are stored, in
// `acquisitions.sqlite3` of the logs folder, together with one metadata row
// that lets a restart continue the same tracker session.
//
// Promises: every change of state runs in one mutation scope (one database
// transaction holding the events, the totals and the metadata row that names
// their owners); a failure puts the state back exactly and rolls the file
// back. Event numbers are never reused. What an owner holds at its baseline
// is never a gain, and a move between the bag and the storages is neither a
// gain nor a loss.
//
// Threads: one re-entrant lock guards all state and the single database
// connection; every operation takes it and callers may hold it (lock())
// across several calls for a consistent read. In the engine the collector
// thread alone records samples; request threads read, start and stop periods,
// reset and delete.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace mini_torvek {

inline constexpr std::string_view ACQUISITION_DATABASE_NAME = "acquisitions.sqlite3";

inline constexpr std::string_view MSG_ACQ_CLOSED = "수집기가 종료되었습니다.";
inline constexpr std::string_view MSG_ACQ_SAVE_FAILED = "수집 상태 저장 실패 · 현재 재고 표시 보류";
inline constexpr std::string_view MSG_ACQ_SAMPLE_REFUSED = "재고 응답 확인 실패 · 현재 수량 표시 보류";
inline constexpr std::string_view MSG_ACQ_NOT_LIST = "재고 목록 형식 오류 · 이번 조회는 집계하지 않습니다.";
inline constexpr std::string_view MSG_ACQ_ROW_DAMAGED = "재고 목록 일부가 손상되었습니다.";
inline constexpr std::string_view MSG_ACQ_ROW_UNNAMED = "재고 품목 식별 정보가 없습니다.";
inline constexpr std::string_view MSG_ACQ_ROW_COUNT = "재고 수량/위치 형식 오류";
inline constexpr std::string_view MSG_ACQ_ID_FORMAT = "확인된 캐릭터 ID 형식 오류";
inline constexpr std::string_view MSG_ACQ_NAME_FORMAT = "확인된 캐릭터 이름 형식 오류";
inline constexpr std::string_view MSG_ACQ_SERVER_FORMAT = "확인된 서버 이름 형식 오류";
inline constexpr std::string_view MSG_ACQ_REALM_FORMAT = "확인된 서버 ID 형식 오류";
inline constexpr std::string_view MSG_ACQ_PAIR = "서버/캐릭터명 확인 필요";
inline constexpr std::string_view MSG_ACQ_CONTEXT = "가방 연속성 구간 형식 오류";
inline constexpr std::string_view MSG_ACQ_CONTEXT_ID = "미확인 캐릭터 ID 형식 오류";
inline constexpr std::string_view MSG_ACQ_ID_MISMATCH = "현재 캐릭터 ID 근거 불일치";
inline constexpr std::string_view MSG_ACQ_SCOPE = "수집 식별 구간 형식 오류";
inline constexpr std::string_view MSG_ACQ_DUPLICATE_ID = "캐릭터 ID의 저장 프로필이 중복되었습니다.";
inline constexpr std::string_view MSG_ACQ_PROFILE_LIMIT =
    "저장된 수집 프로필이 많습니다. 불필요한 미확인 가방을 정리해 주세요. 기존 기록은 유지합니다.";
inline constexpr std::string_view MSG_ACQ_STATUS_FORMAT = "재고 관측 상태 형식 오류";
inline constexpr std::string_view MSG_ACQ_SELECT_PROFILE = "캐릭터/가방 프로필을 선택해 주세요.";
inline constexpr std::string_view MSG_ACQ_SELECT_ACTIVE = "현재 수집 중인 캐릭터/가방 프로필을 선택해 주세요.";
inline constexpr std::string_view MSG_ACQ_ALREADY_RUNNING = "이미 기간 수집 중입니다.";
inline constexpr std::string_view MSG_ACQ_SELECT_CHARACTER = "캐릭터를 선택해 주세요.";
inline constexpr std::string_view MSG_ACQ_KEYWORD_TEXT = "검색 키워드는 쉼표로 나눈 4096자 이내 문장이어야 합니다.";
inline constexpr std::string_view MSG_ACQ_KEYWORD_COUNT = "검색 키워드는 최대 128개입니다.";
inline constexpr std::string_view MSG_ACQ_OFFSET = "페이지 위치가 올바르지 않습니다.";
inline constexpr std::string_view MSG_ACQ_LIMIT = "페이지 크기는 1~1000이어야 합니다.";
inline constexpr std::string_view MSG_ACQ_MODE = "알 수 없는 수집 목록";
inline constexpr std::string_view MSG_ACQ_SORT = "알 수 없는 정렬 항목";
inline constexpr std::string_view MSG_ACQ_ITEM = "품목 분류와 정확한 이름이 필요합니다.";

inline constexpr std::size_t ACQ_PROFILE_LIMIT = 4096;
inline constexpr std::size_t ACQ_CONFIRMED_NAME_LIMIT = 6;
inline constexpr std::size_t ACQ_UNCONFIRMED_LIMIT = 6;
inline constexpr std::size_t ACQ_KEYWORD_TEXT_MAX = 4096;
inline constexpr std::size_t ACQ_KEYWORD_MAX = 128;
inline constexpr long long ACQ_PAGE_MAX = 1000;

// (category, name), both exactly as received.
using ItemKey = std::pair<std::string, std::string>;

struct ItemCounts {
    long long bag = 0;    // in the bag (`Location` "inventory")
    long long total = 0;  // bag and both storages
    bool operator==(const ItemCounts&) const = default;
};

// Ordered by category, then name, by code point.
using Quantities = std::map<ItemKey, ItemCounts>;

// One signed change of one item: positive a gain, negative a loss, never 0.
struct ItemChange {
    std::string category;
    std::string name;
    long long quantity = 0;
};

// Validates a `get_items` sample and sums it per item. Throws MiniError.
Quantities quantities(const nlohmann::json& rows);
// The gains and losses between two samples, in key order.
std::vector<ItemChange> changes(const Quantities& before, const Quantities& after);
// Hint that another character's bag is now read: most bag kinds replaced.
bool inventory_discontinuity(const Quantities& before, const Quantities& after);
// Hint that two bags are the same one, by shared kinds and equal counts.
bool similar_bags(const Quantities& before, const Quantities& after);

// How a sample relates to the ones before it, from the captured connection.
struct ContinuityContext {
    std::string process_session;  // 1 to 256 characters
    bool transition = false;
    long long owner_generation = 0;
    std::optional<std::string> self_character_id;
};

// The stock the page shows.
struct PublishedInventory {
    std::shared_ptr<const nlohmann::json> rows;  // the last validated sample (a list)
    std::optional<std::string> updated_at;       // local ISO time to the second
    long long revision = 0;
    bool stale = true;
    // The stock's line on the page, shown as it is (the collector's text).
    std::string status;
    std::optional<std::string> character;  // owner key
};

struct AcquisitionRow {
    std::string name;
    long long quantity = 0;
    std::string observed;
    std::string category;
};

struct AcquisitionPage {
    std::vector<AcquisitionRow> rows;
    long long total = 0;
};

// The offset of local time from UTC at an instant.
using UtcOffsetSource = std::function<std::chrono::seconds(base::WallTime)>;

// Refuses (std::runtime_error with the data-path messages) a database path
// whose file or `-wal`, `-shm` or `-journal` companion is a link or a folder.
// The controller calls it before it opens the tracker's file.
void check_acquisition_files(const std::filesystem::path& database);

// The recording calls are virtual so that a test can see what a caller (the
// collector) hands in while the real tracker still records it.
class AcquisitionTracker {
public:
    // `database` ":memory:" with `persistent` false serves the offline
    // self-test. A persistent tracker checks its files first, keeps a metadata
    // row and continues the saved tracker session.
    AcquisitionTracker(const std::filesystem::path& database, base::Clock& clock,
                       UtcOffsetSource utc_offset = base::local_utc_offset, bool persistent = false);
    virtual ~AcquisitionTracker();
    AcquisitionTracker(const AcquisitionTracker&) = delete;
    AcquisitionTracker& operator=(const AcquisitionTracker&) = delete;

    // The tracker's re-entrant state lock; its re-entry paths are written
    // beside the mutex in acquisition_state.hpp.
    std::recursive_mutex& lock();

    // Records one sample. `identity` is null (none), a verified identity
    // record (object with `character_id`, `name`, `server`/`realm`,
    // `realm_id`) or a [server, name] pair; `identity_scope` is null (none)
    // or an opaque text or array value compared by equality.
    virtual void observe(const nlohmann::json& identity, const nlohmann::json& rows,
                         const std::optional<std::string>& server, const nlohmann::json& identity_scope,
                         const std::optional<ContinuityContext>& continuity);
    void observe(const nlohmann::json& identity, const nlohmann::json& rows);
    // Publishes a validated sample without crediting anyone.
    virtual void observe_unattributed(const nlohmann::json& rows, std::string_view status);
    // The saved confirmed identity for an id, or null.
    nlohmann::json verified_identity_for_id(const std::string& character_id,
                                            std::optional<long long> realm_id = std::nullopt);

    virtual void gap(std::string_view reason);
    virtual void client_closed();
    PublishedInventory inventory_snapshot();
    virtual void inventory_unavailable(std::string_view status);

    nlohmann::json reset_all();
    nlohmann::json reset_log();
    nlohmann::json delete_character(const std::string& key);
    nlohmann::json delete_unconfirmed_characters();
    // Final: stops running periods, marks a gap and closes the database.
    virtual void close();

    // The page record of the tracker.
    nlohmann::json view_state();
    void start_period(const std::string& key);
    void stop_period(const std::string& key, const std::string& reason = "user");
    // `mode` "period", "total", "losses" or "log"; `sort` "name", "quantity"
    // or "observed". Offset and limit are bounded by the caller.
    AcquisitionPage rows(const std::string& key, const std::string& mode, const std::string& search = "",
                         const std::string& sort = "observed", bool descending = true, long long offset = 0,
                         long long limit = 200);
    // The keyword tracking list.
    AcquisitionPage watch_rows(const std::string& key, const std::string& keywords, const std::string& sort = "observed",
                               bool descending = true, long long offset = 0, long long limit = 200);
    // The gain log of one exact item in the current tracking epoch.
    AcquisitionPage item_events(const std::string& key, const std::string& category, const std::string& name,
                                long long offset = 0, long long limit = 200);

    // For the collector: appends " · " and `note` to the status text.
    void append_status(std::string_view note);
    // For the collector's identity status: {source, inferred, owner,
    // name_confirmed} of the active profile.
    nlohmann::json active_continuity();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mini_torvek
