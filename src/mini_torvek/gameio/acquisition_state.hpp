#pragma once
// Private to the acquisition tracker's sources: its state, the database
// connection and the helpers that the recording, view and persistence files
// share. Nothing outside acquisition*.cpp includes this header.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {

using ojson = nlohmann::ordered_json;

inline constexpr std::string_view ACQ_UNCONFIRMED_NAME = "미확인 가방 ";
inline constexpr std::string_view ACQ_CATCH_ALL_NAME = "미확인 가방 · 구분 보류";
inline constexpr std::string_view ACQ_UNKNOWN_SERVER = texts::UNCONFIRMED;
inline constexpr const char* ACQ_CONTINUITY_RULE = "bag-continuity-v1";

struct AcqProfile {
    std::string key;
    std::string server;
    std::string name;
    long long period = 0;
    bool running = false;
    std::optional<double> started;  // monotonic seconds
    std::optional<double> stopped;
    double elapsed = 0;
    bool anchor = false;
    bool provisional = false;
    bool identity_confirmed = true;
    bool promotable = true;
    nlohmann::json period_history = nlohmann::json::array();
    std::optional<std::string> character_id;
    std::optional<long long> realm_id;
    std::optional<std::string> pending_character_id;
    std::optional<std::string> continuity_source;
    std::optional<bool> continuity_inferred;
    std::optional<std::string> continuity_rule;
    std::optional<std::string> identity_note;
    std::optional<long long> baseline_observation;
    std::optional<std::string> started_label;
    std::optional<std::string> stopped_label;
    std::optional<std::string> stop_reason;
    std::optional<long long> period_start_event_id;
    std::optional<long long> period_stop_event_id;
    std::optional<long long> start_observation;

    bool inferred() const { return continuity_inferred.value_or(false); }
};

// A verified identity record after its rules: name trimmed, blank server none.
struct AcqIdentity {
    std::string character_id;
    std::string name;
    std::optional<std::string> server;
    std::optional<long long> realm_id;
};

struct AcqNamePair {
    std::string server;
    std::string name;
};

using QuantitiesPtr = std::shared_ptr<const Quantities>;

struct AcqBinding {
    std::string owner;
    nlohmann::json scope;
};

struct AcqCandidate {
    std::string owner;
    nlohmann::json scope;
    QuantitiesPtr quantities;
    std::string process_session;
    long long owner_generation = 0;
    std::optional<std::string> self_character_id;
};

struct AcqState {
    std::string session;
    std::vector<AcqProfile> profiles;  // insertion order
    std::optional<std::string> active;
    QuantitiesPtr baseline;
    std::map<std::string, std::string> aliases;  // merged key -> key it was merged into
    std::map<std::string, QuantitiesPtr> last;
    long long provisional_serial = 0;
    long long observations = 0;
    long long revision = 0;
    // The tracker's line on the page, shown as it is: its own messages, a
    // caller's text or a gap's reason, with the collector's notes appended.
    std::string status;
    bool ambiguous = false;
    long long tracking_epoch = 0;
    long long log_reset_event_id = 0;
    long long event_serial = 0;
    long long session_last_event = 0;
    std::optional<std::string> fresh_baseline_owner;
    nlohmann::json current_scope;  // null: none
    std::optional<AcqBinding> binding;
    std::optional<AcqCandidate> candidate;
    PublishedInventory inventory;
    bool persistent = false;
    bool recovered = false;
    std::optional<std::string> persistence_warning;
    long long legacy_session_count = 0;
    bool closed = false;
    std::string saved_content;  // metadata last written, without observations and revision
};

struct AcquisitionTracker::Impl {
    Impl(base::Clock& clock, UtcOffsetSource offset) : clock(clock), utc_offset(std::move(offset)) {}

    base::Clock& clock;
    UtcOffsetSource utc_offset;
    // Re-entered on these paths: reset_all(), reset_log(), delete_*() and
    // close() hold it while mutate() and view() take it again; mutate() nests
    // when a change calls another mutating step (depth counts the levels);
    // and a caller holding lock() for a consistent read calls operations
    // that take it once more.
    std::recursive_mutex mutex;
    std::unique_ptr<base::SqliteDatabase> db;  // guarded by mutex
    AcqState state;                            // guarded by mutex
    int depth = 0;                             // nesting of mutation scopes

    // Time.
    std::string stamp();
    double mono();

    // Profiles and aliases.
    AcqProfile* find(const std::string& key);
    std::string canonical(const std::string& key) const;
    std::optional<std::string> resolve(const std::string& key) const;  // canonical key of an existing profile
    AcqProfile& create_profile(const std::string& key, const std::string& server, const std::string& name,
                               bool provisional);
    std::size_t count_provisional() const;
    std::size_t count_confirmed() const;

    // Mutation scope: runs `change` under the lock in one transaction.
    template <typename F>
    void mutate(F&& change);
    void require_open() const;
    void save_metadata();
    ojson payload();

    // Published inventory and status.
    void publish(const std::shared_ptr<const nlohmann::json>& rows, const std::string& at, std::string_view status,
                 const std::optional<std::string>& owner);
    void unavailable(std::string_view status);
    void do_gap(std::string_view reason);
    void stop_running(AcqProfile& p, const std::string& reason);

    // Crediting and deletion.
    void credit(const std::string& owner, const ItemChange& change, const std::string& at, std::optional<long long> period);
    void remove_owners(const std::string& key, bool update_status);
    nlohmann::json view();

    // Recording (acquisition_recording.cpp).
    void observe(const nlohmann::json& identity, const nlohmann::json& rows, const std::optional<std::string>& server,
                 const nlohmann::json& scope, const std::optional<ContinuityContext>& continuity);

    // Opening and restoring (acquisition.cpp).
    void open(const std::filesystem::path& path, bool persistent);
    void restore();
    long long scalar(const std::string& sql, const std::vector<std::string>& texts);
};

// Identifier rule: 1 to 128 of ASCII letters, digits, ':', '_', '-'.
bool valid_identifier(const nlohmann::json& value);
bool valid_identifier_text(const std::string& value);
// Applies the identity rules to a record; throws MiniError with their messages.
AcqIdentity identity_from_record(const nlohmann::json& record);
ojson profile_json(const AcqProfile& p);
std::string id_owner_key(const std::string& character_id);
std::string pair_owner_key(const std::string& server, const std::string& name);
[[noreturn]] void acq_refuse(std::string_view message);

template <typename F>
void AcquisitionTracker::Impl::mutate(F&& change) {
    std::lock_guard lock(mutex);
    require_open();
    if (depth > 0) {
        ++depth;
        struct Leave {
            int& d;
            ~Leave() { --d; }
        } leave{depth};
        change();
        return;
    }
    AcqState copy = state;
    depth = 1;
    try {
        db->exec("BEGIN");
        change();
        save_metadata();
        db->exec("COMMIT");
        depth = 0;
    } catch (...) {
        depth = 0;
        state = std::move(copy);
        db->rollback();
        try {
            throw;
        } catch (const base::SqliteError&) {
            unavailable(std::string(MSG_ACQ_SAVE_FAILED));
            throw;
        }
    }
}

}  // namespace mini_torvek
