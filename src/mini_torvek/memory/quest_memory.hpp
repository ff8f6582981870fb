#pragma once
// The current character's active and completed quests, read from the game's
// memory only. A bounded scan of the private heap finds objects of three
// known classes; each candidate is verified through its class and its two
// dictionaries, exactly one owner is chosen (the current character's quest
// component when the layout asks for it), both dictionaries are decoded with
// every object checked, each active quest gets a status from client
// constants verified in memory, and the read proves that neither collection
// changed meanwhile. Nothing of one refresh is reused by the next.
//
// Threads: one collection runs on one thread and owns its reader; a stop may
// be requested from another thread (or by the elevated helper's marker).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

inline constexpr const char* QUEST_LAYOUT_FILE = "quest-memory-layout.json";
inline constexpr const char* QUEST_CATALOG_FILE = "quest-catalog.json";
inline constexpr std::string_view MSG_QUEST_NOT_CONFIRMED = "현재 캐릭터 퀘스트를 확정하지 못했습니다. 저장 목록을 유지합니다.";

inline constexpr std::uint64_t QUEST_SCAN_CHUNK = 4u << 20;
inline constexpr std::uint64_t QUEST_SCAN_BYTES = 12'884'901'888ull;  // 12 GiB
inline constexpr double QUEST_SCAN_SECONDS = 90.0;

struct HeapRegion {
    std::uint64_t base = 0;
    std::uint64_t size = 0;
};

// A verified class of the quest layout.
struct QuestClass {
    std::uint64_t klass = 0;
    ClassLayout layout;
};
using QuestClasses = std::map<std::string, QuestClass>;

// A verified quest root: its two collections and its character id.
struct QuestRoot {
    std::string type;
    std::uint64_t address = 0;
    DictionaryDescriptor active;
    DictionaryDescriptor completed;
    std::optional<std::uint64_t> character_id;

    nlohmann::json to_json() const;
};

// The status rule verified in memory (see status_layout).
struct QuestStatusRule {
    std::int32_t waiting = -1;
    std::int32_t completed = 2147483647;
    std::uint64_t invalid_block = ~0ull;

    nlohmann::json to_json() const;
};

// The extended reader: the plain reader with the texts of the elevated read
// and the heap walk and quest decoders.
class QuestReader : public Reader {
public:
    explicit QuestReader(std::uint32_t pid, std::stop_token stop = {}, platform::ProcessMemoryApi* api = nullptr)
        : Reader(pid, std::move(stop), ReaderVariant::Extended, api) {}

    // Calls `visit` for each readable private region (committed, private,
    // read-write or write-copy) in address order, walking lazily.
    void heap_regions(const std::function<void(const HeapRegion&)>& visit);
    // Reads the heap regions in chunks of 4 MiB (an unreadable chunk is
    // skipped and not counted) and lists the words equal to a needle at
    // addresses that are multiples of 8, chunk by chunk in needle order.
    // Past 12 GiB scanned or 90 s of `clock` since `started` the scan stops
    // with MemoryRuntimeError. `scanned` receives the bytes counted.
    struct NeedleHit {
        std::uint64_t address = 0;
        std::size_t needle = 0;
    };
    std::vector<NeedleHit> scan_heap(const std::vector<std::uint64_t>& needles, base::Clock& clock, base::MonoTime started,
                                     std::uint64_t& scanned);
    nlohmann::json scalar_fields(std::uint64_t pointer, const ClassLayout& shape, const std::set<std::string>& allowed);
    std::vector<std::uint64_t> quest_list(std::uint64_t pointer);
    nlohmann::json decode_objectives(std::uint64_t quest_pointer, std::uint64_t field_pointer, const QuestClass& objective,
                                     const nlohmann::json* catalog_objectives);
    nlohmann::json decode_wait_fields(std::uint64_t pointer);
    // How an active quest's catalog step is chosen: by the step index (the
    // quest list's display), or not at all, leaving the step empty for a
    // caller that binds it by the runtime step id.
    enum class CatalogStep { ByIndex, Unbound };
    nlohmann::json decode_quests(const QuestRoot& root, const QuestClasses& classes,
                                 const std::map<std::uint64_t, nlohmann::json>& catalog,
                                 const std::optional<QuestStatusRule>& status,
                                 const std::map<std::uint64_t, bool>& visibility, CatalogStep step_binding = CatalogStep::ByIndex);
    std::optional<QuestStatusRule> status_layout(std::uint64_t base, const QuestClasses& classes, const nlohmann::json& plan);

private:
    std::optional<nlohmann::json> common_scalar(std::uint8_t code, std::uint64_t address, const char* bad_boolean);
};

// A status value of an active quest item: wait_complete, wait_reward,
// blocked, restricted, in_progress, acceptable, waiting or unknown.
std::string classify_status(const nlohmann::json& item, const std::optional<QuestStatusRule>& rule);

struct QuestCollectOptions {
    const nlohmann::json* seed_report = nullptr;
    std::stop_token stop;
    ReadProgress progress;
    const nlohmann::json* plan = nullptr;     // the quest layout; the shipped one when null
    const nlohmann::json* catalog = nullptr;  // the quest catalog; the shipped one when null
    ReadSources sources;
};

// The collection report.
nlohmann::json collect(std::uint32_t pid, const QuestCollectOptions& options = {});

class QuestMemoryReader {
public:
    // `catalog` (copied) replaces the shipped quest catalog when given.
    explicit QuestMemoryReader(ReadSources sources = {}, const nlohmann::json* catalog = nullptr);
    ~QuestMemoryReader();
    // The quest snapshot with its capture time, or MemoryRuntimeError
    // MSG_QUEST_NOT_CONFIRMED when the collection was not proven complete.
    nlohmann::json read(std::uint32_t pid, std::stop_token stop = {}, const ReadProgress& progress = {}) const;

private:
    ReadSources sources_;
    std::unique_ptr<nlohmann::json> catalog_;
};

}  // namespace mini_torvek
