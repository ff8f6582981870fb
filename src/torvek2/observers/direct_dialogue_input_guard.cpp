#include "torvek2/observers/direct_dialogue_input_guard.hpp"

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/open_grounds.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/ui/ui_observer.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr const char* IDENTITY_FIELDS[] = {"node_id",         "quest_id",       "operation",
                                           "target_id",       "session_id",     "character_id",
                                           "process_started_at", "source_revision", "transaction_id",
                                           "client_source_version", "current_dialogue_input_owned",
                                           "quest_effect_owner_verified"};
constexpr const char* BEFORE_SCOPE_FIELDS[] = {"quest_id",    "node_id",  "waiting_instance_id", "accepted_occurrence",
                                               "instance_id", "accept_time", "step_id",          "step_index",
                                               "objective_index", "process_started_at"};
constexpr const char* TRANSACTION_FIELDS[] = {"dialogue_id",  "dialogue_index", "prompt_index",      "prompt_type",
                                              "npc_id",       "target_object_id", "target_entity_key", "selection"};
constexpr const char* ACTION_STRUCTURE_FIELDS[] = {"type", "namespace", "structure_revision", "source_version"};
constexpr const char* BEFORE_OBJECTIVE_FIELDS[] = {"complete",   "confirmed",       "quest_id",        "instance_id",
                                                   "accept_time", "step_id",        "step_index",      "objective_index",
                                                   "process_started_at", "session_id", "character_id", "source",
                                                   "source_version", "basis",        "semantics"};

// The members of `record` among `fields` that it holds.
template <std::size_t N>
json project_present(const json& record, const char* const (&fields)[N]) {
    json out = json::object();
    if (!record.is_object()) return out;
    for (const char* key : fields) {
        if (record.contains(key)) out[key] = record[key];
    }
    return out;
}

// Every one of `fields`, absent ones null.
template <std::size_t N>
json project_all(const json& record, const char* const (&fields)[N]) {
    json out = json::object();
    for (const char* key : fields) out[key] = value_of(record, key);
    return out;
}

}  // namespace

json request_identity(const json& request) {
    if (!request.is_object()) throw ValueRefusal(std::string(MSG_REQUEST_BINDING_REQUIRED));
    if (is_blank(value_of(request, "transaction_id")) || is_blank(value_of(request, "transaction")) ||
        is_blank(value_of(request, "before_scope")) || value_of(request, "current_dialogue_input_owned") != true ||
        value_of(request, "quest_effect_owner_verified") != false) {
        throw ValueRefusal(std::string(MSG_REQUEST_OWNERSHIP_INCOMPLETE));
    }
    for (const char* key : IDENTITY_FIELDS) {
        if (value_of(request, key).is_null()) throw ValueRefusal(std::string(MSG_REQUEST_IDENTITY_INCOMPLETE));
    }
    json identity = project_all(request, IDENTITY_FIELDS);
    identity["before_scope"] = project_present(request["before_scope"], BEFORE_SCOPE_FIELDS);
    const json& transaction = request["transaction"];
    json projected = project_all(transaction, TRANSACTION_FIELDS);
    projected["action_structure"] = project_all(value_of(transaction, "action_structure"), ACTION_STRUCTURE_FIELDS);
    identity["transaction"] = std::move(projected);
    const json& before_objective = value_of(request, "before_objective");
    if (!before_objective.is_null()) identity["before_objective"] = project_all(before_objective, BEFORE_OBJECTIVE_FIELDS);
    return identity;
}

json& bind_direct_request_semantics(json& snapshot, const json& request) {
    json identity = request_identity(request);
    const json& own = value_of(snapshot, "pointer_semantics");
    const json& details = value_of(snapshot, "details");
    json semantics = own.is_object() ? own : details.is_object() ? details : json::object();
    semantics["direct_dialogue_request"] = std::move(identity);
    snapshot["pointer_semantics"] = std::move(semantics);
    return snapshot;
}

namespace {

// Strictly later, both ISO times with a zone.
bool strictly_after(const json& later, const json& earlier) {
    return later.is_string() && earlier.is_string() &&
           quest_ui_actions::stamp(later.get<std::string>()) > quest_ui_actions::stamp(earlier.get<std::string>());
}

json probe_wait(const std::filesystem::path& data_root, const json& candidate, const json& snapshot, const json& frame, const json& node,
                const json& request, const json& pending) {
    namespace ui = quest_ui_actions;
    const json identity = request_identity(request);
    const json& receipt = value_of(pending, "planner_receipt");
    if (!text_is(pending, "status", "sent_unconfirmed") || !text_is(receipt, "phase", PROBE_PHASE) || text_is(receipt, "dispatch_state", "not_sent") ||
        text_is(receipt, "dispatch_state", "blocked") || text_is(receipt, "dispatch_state", "dry_run") ||
        request_identity(value_of(receipt, "request_binding")) != identity || value_of(node, "id") != identity["node_id"] ||
        value_of(node, "quest_id") != identity["quest_id"] || is_blank(value_of(pending, "operation_id"))) {
        return nullptr;
    }
    for (const char* key : {"session_id", "character_id", "process_started_at"}) {
        if (value_of(frame, key) != identity[key]) return nullptr;
    }
    const json& input = value_of(pending, "input_receipt");
    const json& rows = value_of(input, "receipts");
    if (!text_is(input, "status", "sent_unconfirmed") || !rows.is_array() || rows.size() != 1) return nullptr;
    const json& row = rows[0];
    const json& command = value_of(row, "command");
    const json& probe = value_of(command, "probe_context").is_object() ? value_of(command, "probe_context") : value_of(row, "target_binding");
    if (!text_is(command, "kind", "pointer_probe") || !text_is(row, "status", "sent_unconfirmed") || !flag_is_true(row, "attempted") ||
        is_blank(value_of(row, "operation_id")) || is_blank(value_of(row, "dispatch_finished_at")) ||
        !text_is(probe, "source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND) || request_identity(value_of(probe, "request_binding")) != identity ||
        value_of(probe, "target_id") != identity["target_id"]) {
        return nullptr;
    }

    const json& owner = value_of(frame, "input_owner");
    const json& state = value_of(candidate, "pointer_state").is_object() ? value_of(candidate, "pointer_state") : value_of(snapshot, "pointer_state");
    const json& proof = value_of(candidate, "native_geometry_proof");
    if (!flag_is_true(owner, "continuous") || is_blank(value_of(owner, "epoch")) || !ui::fresh(owner, frame) || !ui::fresh(state, frame) ||
        !ui::fresh(request, frame) || is_blank(value_of(state, "source")) || is_blank(value_of(state, "source_hashes"))) {
        return nullptr;
    }
    for (const char* key : {"confirmed", "transform_verified", "active_hierarchy_verified", "source_revision_verified"}) {
        if (!flag_is_true(proof, key)) return nullptr;
    }
    if (value_of(proof, "frame_id") != value_of(frame, "frame_id") || value_of(proof, "window_signature") != value_of(frame, "window_signature") ||
        value_of(probe, "scene_signature") != ui::detail::pointer_scene(data_root, candidate, snapshot) ||
        value_of(probe, "source_revision") != ui::detail::producer_revision(data_root, snapshot) || value_of(probe, "input_epoch") != owner["epoch"] ||
        value_of(probe, "window_signature") != value_of(frame, "window_signature")) {
        return nullptr;
    }
    const json& finished = row["dispatch_finished_at"];
    if (!strictly_after(value_of(state, "observed_at"), finished) || !strictly_after(value_of(request, "observed_at"), finished)) return nullptr;

    // The one cache, exactly as it was before the probe.
    const json& caches = value_of(state, "caches");
    if (!caches.is_array() || caches.size() != 1) return nullptr;
    const json& cache = caches[0];
    if (value_of(cache, "handle") != value_of(probe, "pointer_handle") || value_of(cache, "cache_pointer") != value_of(probe, "pointer_cache") ||
        value_of(cache, "position") != value_of(probe, "before_position") || value_of(cache, "update_time") != value_of(probe, "before_update_time") ||
        ui::detail::digest(cache) != value_of(probe, "before_results_hash")) {
        return nullptr;
    }
    return {{"kind", PROBE_WAIT_KIND},
            {"confirmed", true},
            {"source", PROBE_WAIT_SOURCE},
            {"source_revision", identity["source_revision"]},
            {"source_refs", state["source_hashes"]},
            {"observed_at", state["observed_at"]},
            {"node_id", node["id"]},
            {"quest_id", node["quest_id"]},
            {"session_id", identity["session_id"]},
            {"character_id", identity["character_id"]},
            {"process_started_at", identity["process_started_at"]},
            {"request_identity", identity},
            {"transaction_id", identity["transaction_id"]},
            {"operation_id", pending["operation_id"]},
            {"probe_operation_id", row["operation_id"]},
            {"receipt_fingerprint", ui::detail::digest(receipt)},
            {"scene_signature", probe["scene_signature"]},
            {"input_epoch", owner["epoch"]},
            {"window_signature", frame["window_signature"]},
            {"input_effect_confirmed", false},
            {"quest_effect_owner_verified", false}};
}

}  // namespace

json direct_dialogue_probe_wait(const std::filesystem::path& data_root, const json& candidate, const json& snapshot, const json& frame,
                                const json& node, const json& request, const json& pending) {
    // Any key, type or value fault means no permission to wait.
    try {
        return probe_wait(data_root, candidate, snapshot, frame, node, request, pending);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// ---- the last-moment recheck ----

DirectDialogueInputSession::DirectDialogueInputSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                                       mini_torvek::ReadSources sources,
                                                       std::shared_ptr<dialogue_binding::DialogueReadPlans> plans,
                                                       std::shared_ptr<dialogue_binding::ProvenDialogue> proven)
    : QuestUIActionSession(pid, std::move(stop), std::move(factory), std::move(sources)),
      plans_(plans ? std::move(plans) : std::make_shared<dialogue_binding::DialogueReadPlans>()),
      proven_(proven ? std::move(proven) : std::make_shared<dialogue_binding::ProvenDialogue>()),
      recalled_(std::make_shared<dialogue_binding::ProvenDialogue::Recalled>()) {}

DirectDialogueInputSession::DirectDialogueInputSession(quest_ui_actions::QuestUIActionSession& kept, std::shared_ptr<void> hold,
                                                       std::shared_ptr<dialogue_binding::DialogueReadPlans> plans,
                                                       std::shared_ptr<dialogue_binding::ProvenDialogue> proven,
                                                       std::shared_ptr<dialogue_binding::ProvenDialogue::Recalled> recalled)
    : detail::KeptProcessHold{std::move(hold)},
      QuestUIActionSession(kept, Share{}),
      plans_(plans ? std::move(plans) : std::make_shared<dialogue_binding::DialogueReadPlans>()),
      proven_(proven ? std::move(proven) : std::make_shared<dialogue_binding::ProvenDialogue>()),
      recalled_(recalled ? std::move(recalled) : std::make_shared<dialogue_binding::ProvenDialogue::Recalled>()) {}

std::uint32_t DirectDialogueInputSession::process_id() const {
    return reader_->pid();
}

std::string DirectDialogueInputSession::process_started_at() const {
    return reader_->started_at_text();
}

std::filesystem::path DirectDialogueInputSession::data_root() const { return sources().data_root; }

const json& DirectDialogueInputSession::current_request_dialogue() {
    // Unchanged since the last stable read: its record, its ranges watched.
    // The client's static name table is checked once per recheck: its
    // reads are a moment apart, and the recheck is about the game's memory.
    const auto name_check = [this] {
        if (!name_check_) name_check_ = std::make_shared<const json>(dialogue_binding::static_name_check(*this));
        return NameSourceCheck::of(*name_check_);
    };
    if (proven_->recall(*this, *recalled_, name_check)) {
        // The same kept list twice holds the same ranges with the same
        // bytes: the final check compares each of them once either way.
        if (dialogue_guards_.empty() || dialogue_guards_.back() != recalled_->guards) {
            dialogue_guards_.push_back(recalled_->guards);
            adopt_guards(recalled_->guards);
        }
        return *recalled_->record;
    }
    // On this session's reader and plans: the recheck opens the process once.
    dialogue_binding::DialogueBindingSession dialogue(*this, Share{}, std::move(dialogue_memo_), std::move(continuations_));
    dialogue.plan_reads(plans_);
    dialogue.prove(proven_);
    walked_ = std::make_shared<json>(dialogue.current_dialogue());
    if (!name_check_) name_check_ = std::make_shared<const json>(value_of(*walked_, "static_name_binding"));
    dialogue_memo_ = dialogue.field_memo();
    continuations_ = std::move(dialogue.continuation_types());
    auto guards = std::make_shared<const std::vector<Guard>>(dialogue.guards());
    dialogue_guards_.push_back(guards);
    adopt_guards(std::move(guards));
    return *walked_;
}

json DirectDialogueInputSession::current_layout(const std::string& target_id) {
    // The layout read starts a fresh watch list; the dialogue reads before
    // it stay covered by the final check.
    json snapshot = QuestUIActionSession::current_layout(target_id);
    for (const auto& guards : dialogue_guards_) adopt_guards(guards);
    return snapshot;
}

json DirectDialogueInputSession::attach_current_geometry(json snapshot, const json& frame) {
    return QuestUIActionSession::attach_current_geometry(std::move(snapshot), frame);
}

void DirectDialogueInputSession::assert_stable() { QuestUIActionSession::assert_stable(); }

namespace {

[[noreturn]] void recheck_refusal(std::string_view text) { throw ValueRefusal(std::string(text)); }
[[noreturn]] void observe_again(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

// The request rebuilt from one dialogue read on the current layout; it must
// be the bound request for the same target.
json rebuilt_request(const std::filesystem::path& data_root, const json& dialogue, const json& frame, const json& node, const json& current_ui,
                     const std::string& target, const json& expected) {
    const json built = direct_dialogue_request::build_direct_dialogue_request(data_root, dialogue, frame, node, current_ui, nullptr);
    const json& request = value_of(built, "request_binding");
    if (!request.is_object() || value_of(built, "target_id") != target) observe_again(MSG_REQUEST_CHANGED_BEFORE_INPUT);
    json identity;
    try {
        identity = request_identity(request);
    } catch (const std::invalid_argument&) {
        observe_again(MSG_REQUEST_CHANGED_BEFORE_INPUT);
    }
    if (identity != expected) observe_again(MSG_REQUEST_CHANGED_BEFORE_INPUT);
    return request;
}

}  // namespace

PointerScene direct_dialogue_request_scene(DirectDialogueScene& session, const json& binding, const json& frame) {
    if (!text_is(binding, "source_guard_kind", DIRECT_DIALOGUE_GUARD_KIND)) recheck_refusal(MSG_WRONG_GUARD_FAMILY);
    const json expected = request_identity(value_of(binding, "request_binding"));
    const json& node = value_of(frame, "direct_dialogue_request_node");
    if (value_of(node, "id") != expected["node_id"] || value_of(node, "quest_id") != expected["quest_id"]) recheck_refusal(MSG_NODE_CHANGED);
    if (value_of(node, "op") != expected["operation"]) recheck_refusal(MSG_OPERATION_CHANGED);
    for (const char* key : {"session_id", "character_id", "process_started_at"}) {
        if (value_of(frame, key) != expected[key]) recheck_refusal(MSG_INPUT_OWNER_CHANGED);
    }
    const json& wrapper = value_of(frame, "direct_dialogue_request_ui");
    if (!wrapper.is_object()) recheck_refusal(MSG_LAYOUT_WRAPPER_REQUIRED);
    const json& target_id = value_of(binding, "target_id");
    if ((target_id != "dialogue.accept" && target_id != "dialogue.report") || target_id != expected["operation"]) {
        recheck_refusal(MSG_TARGET_UNSUPPORTED);
    }
    const std::string target = target_id.get<std::string>();

    // Held by the session until its next dialogue read, which comes after
    // the request is rebuilt from it.
    const json& first = session.current_request_dialogue();
    json layout = session.attach_current_geometry(session.current_layout(target), frame);

    // The current UI: the layout just read, bound again; nothing of the
    // wrapper's old bindings, captions or selection stands in for it.
    json current = wrapper;
    current["layout_snapshot"] = layout;
    current["bindings"] = json::object();
    current["frame_id"] = value_of(frame, "frame_id");
    current.erase("current_action_binding");
    current = ui_observer::bind_named_dialogue(session.data_root(), current, node, json::object());

    const json request = rebuilt_request(session.data_root(), first, frame, node, current, target, expected);

    json candidate;
    int matches = 0;
    for (const json& c : array_or_empty(value_of(layout, "candidates"))) {
        if (value_of(c, "control_pointer") == value_of(binding, "control_pointer") &&
            value_of(c, "root_object_pointer") == value_of(binding, "root_object_pointer") &&
            value_of(c, "model_event_id") == value_of(binding, "model_event_id") && value_of(c, "index") == value_of(binding, "target_index")) {
            candidate = c;
            ++matches;
        }
    }
    if (matches != 1) observe_again(MSG_CONTROL_NOT_UNIQUE);
    const json& selection_index = value_of(value_of(value_of(request, "transaction"), "selection"), "selection_index");
    if (!selection_index.is_number_integer() || value_of(candidate, "model_event_id") != selection_index) observe_again(MSG_CALLBACK_NOT_SELECTION);

    rebuilt_request(session.data_root(), session.current_request_dialogue(), frame, node, current, target, expected);
    bind_direct_request_semantics(layout, request);
    session.assert_stable();
    return {std::move(candidate), std::move(layout)};
}

namespace {

// The reader rules and the UI map an open parses, below the data root the
// session opens on.
std::vector<std::filesystem::path> open_documents(const std::filesystem::path& data_root) {
    return {paths::below(data_root, MOVEMENT_MAP_FILE), paths::below(data_root, UI_MAP_FILE)};
}

// An input session kept open between rechecks; it reads nothing itself,
// the sessions made over it do. Its grounds are taken before the open (a
// base listed first), so an open of a process that replaced the one they
// wait on never holds.
class KeptInputProcess : private mini_torvek::OpenGrounds, public quest_ui_actions::QuestUIActionSession {
public:
    KeptInputProcess(std::uint32_t pid, const mini_torvek::ReaderFactory& readers, const mini_torvek::ReadSources& sources)
        : OpenGrounds(pid, sources.api, open_documents(sources.data_root)), QuestUIActionSession(pid, std::stop_token{}, readers, sources) {
        // The name of a running image changes only when its file is renamed
        // or replaced.
        add_file(reader().image());
        try {
            prove_identity_slots();
        } catch (const std::exception&) {
            // Kept for nothing: the open itself passed, and the next one opens again.
            slots_.clear();
        }
    }

    // Whether an open of `pid` now would pass every check this one passed,
    // with the same results: then a session over this one reads exactly as
    // a freshly opened one would.
    bool still_holds(std::uint32_t pid) {
        mini_torvek::Reader& r = reader();
        if (pid != r.pid() || slots_.empty()) return false;
        try {
            if (!still_hold() || r.module_base().first != base()) return false;
            if (mini_torvek::file_sha256(module_path()) != base::text_member(plan(), "game_assembly_sha256") ||
                mini_torvek::file_sha256(mini_torvek::metadata_path_for(r.image())) != base::text_member(plan(), "metadata_sha256")) {
                return false;
            }
            return slot_words(slots_) == words_;
        } catch (const std::exception&) {
            // A fresh open meets the same fault and reports it.
            return false;
        }
    }

private:
    // The identity class as the open found it, from the slot words read
    // now in one call: while those words hold, the open finds it there.
    void prove_identity_slots() {
        const json* entry = mini_torvek::layout_entry(*character_plan_, "ControlObjectIdentityComponent");
        if (entry == nullptr) return;
        std::vector<std::uint64_t> slots;
        for (const json& rva : value_of(*entry, "class_slot_rvas")) slots.push_back(base() + rva.get<std::uint64_t>());
        std::optional<std::string> words = slot_words(slots);
        if (!words) return;
        const auto name = std::make_pair(base::text_member(*entry, "name"), base::text_member(*entry, "namespace"));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            std::uint64_t klass = 0;
            std::memcpy(&klass, words->data() + 8 * i, 8);
            try {
                if (reader().class_name(klass) != name) continue;
            } catch (const mini_torvek::MemoryOsError&) {
                continue;
            } catch (const mini_torvek::MemoryValueError&) {
                continue;
            }
            if (klass == identity_class_) {
                slots_ = std::move(slots);
                words_ = std::move(*words);
            }
            return;
        }
    }

    // The 8-byte words at `slots`, end to end, read in one call; none when
    // any is unreadable.
    std::optional<std::string> slot_words(const std::vector<std::uint64_t>& slots) {
        std::string words(8 * slots.size(), '\0');
        std::vector<platform::ReadRange> ranges;
        for (std::size_t i = 0; i < slots.size(); ++i) ranges.push_back({slots[i], words.data() + 8 * i, 8, 0});
        try {
            reader().read_ranges(ranges);
        } catch (const mini_torvek::MemoryOsError&) {
            return std::nullopt;
        } catch (const mini_torvek::MemoryValueError&) {
            return std::nullopt;
        }
        return words;
    }

    std::vector<std::uint64_t> slots_;  // the identity class slots (none: never reused)
    std::string words_;                 // their words when the process was opened

public:
    // The record the sessions over this process recalled last: they hold
    // the process one at a time, so each takes it up where the last left it.
    const std::shared_ptr<dialogue_binding::ProvenDialogue::Recalled> recalled =
        std::make_shared<dialogue_binding::ProvenDialogue::Recalled>();
};

// The last process a factory opened, while no session holds it.
class KeptInputProcesses : public std::enable_shared_from_this<KeptInputProcesses> {
public:
    KeptInputProcesses(mini_torvek::ReaderFactory readers, mini_torvek::ReadSources sources)
        : readers_(std::move(readers)), sources_(std::move(sources)) {}

    // The kept process of `pid` when it still holds, else a fresh open (as
    // an open fails); given back when the last holder lets go.
    std::shared_ptr<KeptInputProcess> lend(std::uint32_t pid) {
        std::unique_ptr<KeptInputProcess> kept;
        {
            std::lock_guard lock(mutex_);
            kept = std::move(idle_);
        }
        if (kept && !kept->still_holds(pid)) kept.reset();
        if (!kept) kept = std::make_unique<KeptInputProcess>(pid, readers_, sources_);
        return {kept.release(), [self = shared_from_this()](KeptInputProcess* returned) {
                    self->give_back(std::unique_ptr<KeptInputProcess>(returned));
                }};
    }

private:
    // The one given back last stays (one was opened while another was lent).
    void give_back(std::unique_ptr<KeptInputProcess> returned) {
        {
            std::lock_guard lock(mutex_);
            std::swap(idle_, returned);
        }
        returned.reset();
    }

    const mini_torvek::ReaderFactory readers_;
    const mini_torvek::ReadSources sources_;
    std::mutex mutex_;
    std::unique_ptr<KeptInputProcess> idle_;  // guarded by mutex_
};

}  // namespace

DirectDialogueSessionFactory direct_dialogue_session_factory(mini_torvek::ReadSources sources) {
    mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api);
    auto plans = std::make_shared<dialogue_binding::DialogueReadPlans>();
    auto proven = std::make_shared<dialogue_binding::ProvenDialogue>();
    auto kept = std::make_shared<KeptInputProcesses>(std::move(readers), std::move(sources));
    return [kept = std::move(kept), plans = std::move(plans), proven = std::move(proven)](std::uint32_t pid) -> std::unique_ptr<DirectDialogueScene> {
        std::shared_ptr<KeptInputProcess> process = kept->lend(pid);
        KeptInputProcess& opened = *process;
        return std::make_unique<DirectDialogueInputSession>(opened, std::move(process), plans, proven, opened.recalled);
    };
}

quest_ui_actions::PointerGuard make_direct_dialogue_request_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                                  DirectDialogueSessionFactory sessions) {
    if (!sessions) sessions = direct_dialogue_session_factory();
    quest_ui_actions::PointerSessionFactory opened = [sessions = std::move(sessions)](std::uint32_t pid) {
        return std::unique_ptr<quest_ui_actions::PointerSceneSession>(sessions(pid));
    };
    quest_ui_actions::PointerSceneReader scene = [](quest_ui_actions::PointerSceneSession& session, const json& binding,
                                                    const json& frame) {
        auto* direct = dynamic_cast<DirectDialogueScene*>(&session);
        if (direct == nullptr) recheck_refusal(MSG_WRONG_GUARD_FAMILY);
        return direct_dialogue_request_scene(*direct, binding, frame);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), std::move(opened), std::move(scene));
}

}  // namespace torvek2
