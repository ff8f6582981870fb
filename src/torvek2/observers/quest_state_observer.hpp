#pragma once
// The quest engine's typed view of the current character's quests, read from
// the game's memory only.
//
// QuestStateMemorySession is the one read-only session on the quest
// component of the character the user controls: it pins the client against
// every data file it reads with, resolves the quest payload classes, and
// decodes the active and completed quest dictionaries twice, together with
// the character chain, the identity and the code guards; a read stands only
// when every byte it rested on still holds at its end, read back from the
// process in one batched call (or, when a read failed along the way, when a
// second pass agrees in every field), so no partial or torn list is ever
// reported. Per active quest it adds the runtime step ids, the offer
// definition, the typed descriptors of the current objectives and traits,
// and the owned objective programs; a failure there stays a gap of that row.
//
// QuestStateObservationProvider is the opt-in observer built on it: one
// session per call, closed at the end of the call, and the pure
// `state_proofs_from_snapshot`, which turns a snapshot into offers, the
// accepted occurrence, the current quest, programs with their action
// requests, objective evidence, descriptors and state proofs.
//
// Nothing here searches memory, runs game code, sends input or writes.
//
// Threads: a session and a provider are used by the one thread that made
// them (the engine tick); the stop source is the only state another thread
// may touch, and a stop makes the reader's next read fail.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/quest_memory.hpp"
#include "mini_torvek/memory/session_read_ahead.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

// The refusal of the quest state reader: a value error whose message is an
// English snake_case reason.
class QuestStateUnavailable : public RefusalAs<mini_torvek::MemoryValueError> {
public:
    using RefusalAs::RefusalAs;
};

namespace quest_state {

inline constexpr std::string_view LAYOUT_FILE = "data/arbeit-quest-state/quest-memory-layout.json";
inline constexpr std::string_view STEP_PREDICATE_FILE = "data/arbeit-quest-state/step-predicate.json";
inline constexpr std::string_view DESCRIPTOR_FILE = "data/arbeit-quest-state/current-descriptors.json";
inline constexpr std::string_view CATALOG_FILE = "data/arbeit-catalog.json";

inline constexpr std::string_view SOURCE = "current-root-typed-quest-collections";
inline constexpr std::string_view DESCRIPTOR_SOURCE = "current-root-typed-quest-descriptor";
inline constexpr std::string_view ROOT_BINDING = "current SingularEntity.IQuestComponent; no historical heap owner selection";

inline constexpr std::string_view MSG_FINGERPRINT = "quest_and_current_character_client_fingerprint_mismatch";
inline constexpr std::string_view MSG_CLASSES_MISSING = "required_quest_payload_classes_missing";
inline constexpr std::string_view MSG_IDENTITY_CLASS = "current_quest_character_identity_class_changed";
inline constexpr std::string_view MSG_COMPONENT_NOT_READY = "current_QuestComponent_not_ready";
inline constexpr std::string_view MSG_CHANGED = "current_quest_state_or_owner_changed_during_read";
inline constexpr std::string_view MSG_STEP_BINDING_REQUIRED = "current_step_binding_required_for_descriptors";
inline constexpr std::string_view MSG_TRAITS_NOT_EVALUATED = "trait_activation_conditions_and_current_presence_not_evaluated";
inline constexpr std::string_view MSG_EXPLICIT_PID = "explicit_pid_and_session_required";
inline constexpr std::string_view MSG_NOT_ENABLED = "process_read_not_explicitly_enabled";
inline constexpr std::string_view MSG_CANCELLED_BEFORE = "cancelled_before_process_open";
inline constexpr std::string_view MSG_CANCELLED_AFTER = "cancelled_after_read";
inline constexpr std::string_view MSG_UNAVAILABLE = "quest_state_read_unavailable:";

inline constexpr std::size_t STEP_ID_LIMIT = 1024;
inline constexpr std::size_t REFERENCE_LIMIT = 1024;
inline constexpr std::uint64_t ARRAY_CAPACITY_LIMIT = 4096;

}  // namespace quest_state

// The bounded process reader with the quest payload decoders; its
// decode_quests leaves every catalog step unbound (the session binds steps
// by runtime step id, never by index).
class QuestPayloadReader : public mini_torvek::QuestReader {
public:
    using mini_torvek::QuestReader::QuestReader;

    nlohmann::json decode_quests(const mini_torvek::QuestRoot& root, const mini_torvek::QuestClasses& classes,
                                 const std::map<std::uint64_t, nlohmann::json>& catalog,
                                 const std::optional<mini_torvek::QuestStatusRule>& status,
                                 const std::map<std::uint64_t, bool>& visibility);
};

using QuestReaderFactory = std::function<std::unique_ptr<QuestPayloadReader>(std::uint32_t pid, std::stop_token stop)>;

// What the provider reads a snapshot from (the memory session, or a stand-in).
class QuestStateSource {
public:
    virtual ~QuestStateSource() = default;
    virtual nlohmann::json read() = 0;
};

class QuestStateMemorySession final : public QuestStateSource {
public:
    // Opens the reader and loads, pins and resolves with the documents below
    // `data_root`; any failure closes the reader before it is raised.
    // The snapshot's capture time is `clock`'s, the clock its readers judge freshness by.
    // With `plans` the session first reads, in one batched call, what the
    // last session of those plans read on the process, and keeps what it
    // reads for the next one.
    QuestStateMemorySession(std::uint32_t pid, std::stop_token cancel, std::filesystem::path data_root,
                            const QuestReaderFactory& reader_factory = {}, base::Clock& clock = base::system_clock(),
                            std::shared_ptr<mini_torvek::ReadPlans> plans = nullptr);
    ~QuestStateMemorySession() override;
    QuestStateMemorySession(const QuestStateMemorySession&) = delete;
    QuestStateMemorySession& operator=(const QuestStateMemorySession&) = delete;

    // The quest state snapshot, or a raised refusal.
    nlohmann::json read() override;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The runtime step ids of the collection at `address` (runtime order).
std::vector<std::int64_t> runtime_step_ids(mini_torvek::Reader& reader, std::uint64_t address);

// The step predicate guard's record; never raises but for a cancellation.
nlohmann::json step_predicate_guard(mini_torvek::Reader& reader, std::uint64_t base, const nlohmann::json& plan);
// Raises "current_descriptor_getter_changed:<name>" at the first changed getter.
void descriptor_code_guard(mini_torvek::Reader& reader, std::uint64_t base, const nlohmann::json& plan);

// The element addresses of a typed reference collection (array, List`1 or
// a ManualMemory list) whose array is `array_name` of `array_namespace`.
std::vector<std::uint64_t> typed_reference_collection(mini_torvek::Reader& reader, std::uint64_t address, std::string_view array_name,
                                                      std::string_view array_namespace,
                                                      std::size_t limit = quest_state::REFERENCE_LIMIT);
// One descriptor object, decoded by the descriptor plan.
nlohmann::json read_descriptor(mini_torvek::Reader& reader, std::uint64_t address, const nlohmann::json& plan);
// One inline optional value of the object at `object` of class `klass`.
nlohmann::json read_qdbl_optional(mini_torvek::Reader& reader, std::uint64_t object, std::uint64_t klass,
                                  const nlohmann::json& class_row, const nlohmann::json& value_row);
// The typed descriptors of one current active quest: {objectives, traits, missing}.
nlohmann::json read_current_quest_descriptors(mini_torvek::QuestReader& reader, std::uint64_t active, std::uint64_t static_data,
                                              const mini_torvek::QuestClasses& classes, const nlohmann::json& plan,
                                              std::optional<std::int64_t> step_id);

// The evidence record of a snapshot. `expected_accept_time` is null, an
// integer for the requested quest, or an object from quest id text to
// accept time. The programs are built against the source schema below
// `data_root`.
nlohmann::json state_proofs_from_snapshot(const std::filesystem::path& data_root, const nlohmann::json& snapshot, std::string_view session_id,
                                          const nlohmann::json& quest_id, const nlohmann::json& expected_accept_time);

class QuestStateObservationProvider {
public:
    using SessionFactory =
        std::function<std::unique_ptr<QuestStateSource>(std::uint32_t pid, std::stop_token stop, const QuestReaderFactory& readers)>;

    // std::invalid_argument "explicit_pid_and_session_required" for a pid
    // not above 0 (or beyond a process id) or an empty session id.
    // Answers and the default session's snapshots are stamped on `clock`;
    // the default session reads the documents below `data_root` (one opened
    // without a root answers its refusal).
    QuestStateObservationProvider(std::int64_t pid, std::string session_id, std::optional<std::stop_source> cancel = std::nullopt,
                                  SessionFactory session_factory = {}, QuestReaderFactory reader_factory = {},
                                  base::Clock& clock = base::system_clock(), std::filesystem::path data_root = {});

    // The answer record; never raises for a refused or failed read.
    nlohmann::json read(const nlohmann::json& allowed, const nlohmann::json& expected_character, const nlohmann::json& expected_started_at,
                        const nlohmann::json& quest_id, const nlohmann::json& expected_accept_time);

    std::stop_source& cancel() { return cancel_; }

private:
    std::uint32_t pid_;
    std::string session_id_;
    std::stop_source cancel_;
    SessionFactory session_factory_;
    QuestReaderFactory reader_factory_;
    base::Clock* clock_;
    std::filesystem::path data_root_;
};

// The live run's quest state sessions: their readers read through `api`,
// learn the process's classes once for all of them, and each session reads
// ahead what the one before it read.
QuestStateObservationProvider::SessionFactory live_quest_state_sessions(platform::ProcessMemoryApi* api, std::filesystem::path data_root,
                                                                        base::Clock& clock);

}  // namespace torvek2
