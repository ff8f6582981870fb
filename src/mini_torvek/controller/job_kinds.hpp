#pragma once
// The kinds of work the page starts or queues, one row each: the name its
// payload carries, the title the operating queue shows for it, how the queue
// takes it, and for the kinds the start runs as a job the parser of the
// page's payload (every field checked once, each refusal a MiniError with its
// message) and the body that runs the checked arguments. The controllers
// register their rows; adding a kind is adding a row. Typed code tells the
// kinds apart by their Kind, never by comparing their names.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;

// The member of a parser's arguments that carries the payload the job
// records, when that is not the page's own (a map move records its
// normalised request); the dispatcher takes it out before the body runs.
inline constexpr std::string_view JOB_RECORDED_PAYLOAD = "_recorded";

// The kinds this program registers. Their written names (kind_name) are
// what the page's payloads, the saved queues and the job records carry; a
// kind registered under another name (a test's) is `other`.
enum class Kind {
    other,
    map_move,
    quest_queue,
    dungeon,
    nightmare_drill,
    fishing,
    gather,
    processing,
    life_queue,
    bag_cleanup,
    quick,
    music_action,
    chat,
    music_queue,
    arbeit,
};

// The written name of `kind` (empty for `other`).
std::string_view kind_name(Kind kind);
// The kind a written name names (`other` for any other name).
Kind kind_of(std::string_view name);
// The kind a record's "kind" member names (`other` when it names none).
Kind record_kind(const nlohmann::json& record);

// How the operating queue takes a kind.
enum class QueueRule {
    job,             // started as a job through the row's parser and body
    queued_command,  // one command item, run by the queue's command runner
    saved_queue,     // a job over a saved queue whose definitions the item freezes
    saved_commands,  // both: a saved queue of command items
    quest_item,      // added by the quest queue only, never by name from the page
};

struct JobKind {
    std::string name;
    // The operating queue's title base (empty: the queue does not add the
    // kind by name).
    std::string title;
    QueueRule queue = QueueRule::job;
    // The page's payload to the job's arguments; empty for a kind no start
    // runs by itself.
    std::function<nlohmann::json(const nlohmann::json& payload)> parse;
    // The job over its arguments.
    std::function<nlohmann::json(AutomationService& service, const nlohmann::json& arguments)> body;
    // Whether the operating queue runs the parser when an item is added
    // (off for a kind whose queued items another module checks as it runs
    // them).
    bool checked_on_add = true;
    // The start gate over the open receipts of the state file `state` for
    // a job of this kind with `payload` (job_gates.hpp): the refusal, or
    // nothing. Empty: the gate with no queue item owning a receipt.
    std::function<std::optional<std::string_view>(const nlohmann::json& state, const nlohmann::json& payload)>
        pending_gate{};
    // Whether the line a returned job logs is its result's reason (else the
    // common line).
    bool result_tells_end = false;
    // The kind its name names, set as the row is added.
    Kind kind = Kind::other;

    bool queued_command() const { return queue == QueueRule::queued_command || queue == QueueRule::saved_commands; }
    bool saved_queue() const { return queue == QueueRule::saved_queue || queue == QueueRule::saved_commands; }
};

class JobKinds {
public:
    // A second row of one name is a fault of the program (std::logic_error).
    void add(JobKind kind);
    // The row of `name`, or null.
    const JobKind* find(std::string_view name) const;
    // The row of `name`, else MiniError(refusal).
    const JobKind& require(std::string_view name, std::string_view refusal) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, JobKind, std::less<>> rows_;
};

}  // namespace mini_torvek
