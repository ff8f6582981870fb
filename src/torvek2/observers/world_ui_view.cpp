#include "torvek2/observers/world_ui_view.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/clock.hpp"
#include "base/kept_derivations.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/observers/kept_ranges.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::world_ui {

using nlohmann::json;

namespace {

[[noreturn]] void hud_view_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void hud_view_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::uint64_t hud_word(const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

// A text member of a class row, or "" when absent or not text.
std::string_view world_row_text(const json& row, const char* key) {
    const json* v = base::find_member(row, key);
    return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

constexpr std::string_view HUD_LISTS[] = {"List`1", "MMList`1", "MMReadOnlyList`1"};
constexpr std::uint64_t HUD_ARRAY_DATA_AT = 32;

}  // namespace

RootDocument world_ui_source(const std::filesystem::path& data_root) { return root_document(data_root, SOURCE_REF); }

WorldObjectSession::~WorldObjectSession() = default;

namespace {

// The block of the thread's last freed session, kept for its next one.
struct SpareSessionBlock {
    void* block = nullptr;
    std::size_t size = 0;
    SpareSessionBlock() = default;
    SpareSessionBlock(const SpareSessionBlock&) = delete;
    SpareSessionBlock& operator=(const SpareSessionBlock&) = delete;
    ~SpareSessionBlock() {
        if (block != nullptr) ::operator delete(block);
    }
};
thread_local SpareSessionBlock spare_session;

}  // namespace

void* WorldObjectSession::operator new(std::size_t size) {
    if (spare_session.block != nullptr && spare_session.size == size) return std::exchange(spare_session.block, nullptr);
    return ::operator new(size);
}

void WorldObjectSession::operator delete(void* block, std::size_t size) noexcept {
    if (spare_session.block == nullptr) {
        spare_session.block = block;
        spare_session.size = size;
        return;
    }
    ::operator delete(block);
}

const json& WorldObjectSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    const ShapeKey key{name, ns.has_value(), ns ? std::string_view(*ns) : std::string_view()};
    if (const auto kept = shapes_.find(key); kept != shapes_.end()) return *kept->second;
    const json& found = find_source_shape(name, ns);
    shapes_.emplace(KeptShapeKey{name, ns.has_value(), ns.value_or(std::string())}, &found);
    return found;
}

namespace {

// The class rows of the world object data file by name (an absent name
// reads as ""), in document order. The file's parse is kept and shared
// while the file stays as it is, so it is indexed once; every session asks
// for the same few dozen classes.
using WorldShapeRows = std::map<std::string, std::vector<const json*>, std::less<>>;

std::shared_ptr<const WorldShapeRows> world_shape_rows(const std::shared_ptr<const json>& document) {
    static base::KeptDerivations<json, WorldShapeRows, 1, 4> kept;
    return kept.get({document}, [&] {
        auto rows = std::make_shared<WorldShapeRows>();
        const auto classes = document->find("classes");
        if (classes == document->end() || !classes->is_array()) return std::shared_ptr<const WorldShapeRows>(std::move(rows));
        for (const json& row : *classes) {
            if (!row.is_object()) continue;
            (*rows)[std::string(world_row_text(row, "name"))].push_back(&row);
        }
        return std::shared_ptr<const WorldShapeRows>(std::move(rows));
    });
}

}  // namespace

const json& WorldObjectSession::find_source_shape(const std::string& name, const std::optional<std::string>& ns) {
    if (!world_source_) world_source_ = world_ui_source(sources().data_root).document;
    const json* found = nullptr;
    int matches = 0;
    const std::shared_ptr<const WorldShapeRows> rows = world_shape_rows(world_source_);
    if (const auto named = rows->find(name); named != rows->end()) {
        for (const json* row : named->second) {
            if (ns && world_row_text(*row, "namespace") != *ns) continue;
            found = row;
            ++matches;
        }
    }
    if (matches > 1) hud_view_refuse(std::string(MSG_AMBIGUOUS_SOURCE) + name);
    if (found != nullptr) return *found;
    return QuestUIActionSession::source_shape(name, ns);
}

std::vector<std::uint64_t> WorldObjectSession::current_hud_instances() {
    ActiveInstanceWalk walk;
    walk.singleton_pending = MSG_PRESENTATION_MISSING.data();
    walk.handle_changed = MSG_HANDLE_CHANGED.data();
    walk.default_limit = HANDLE_LIMIT;
    std::vector<std::uint64_t> out;
    try {
        for_each_active_instance(walk, [&](const std::pair<std::string, std::string>& klass, std::uint64_t instance) {
            if (klass.first == HUD_INSTANCE_CLASS && klass.second == HUD_INSTANCE_NAMESPACE) out.push_back(instance);
        });
    } catch (const mini_torvek::MapReadPending&) {
        throw;
    } catch (const mini_torvek::MemoryRuntimeError&) {
        // No presentation class in the client's class slots yet.
        hud_view_pending(MSG_PRESENTATION_MISSING);
    }
    return out;
}

void WorldObjectSession::hud_input_patch_guard(const PatchGuardReasons& reasons) {
    if (!world_source_) world_source_ = world_ui_source(sources().data_root).document;
    const json& context = character_plan_ && character_plan_->is_object() && character_plan_->contains("context") ? character_plan_->at("context")
                                                                                                                      : json();
    const json guard = context.is_object() && context.contains("patch_guard") ? context.at("patch_guard") : json();
    const std::int64_t wrapper_slot =
        guard.is_object() && guard.contains("wrapper_slot_rva") ? base::integer_value(guard.at("wrapper_slot_rva")).value_or(-1) : -1;
    const std::int64_t hud_slot =
        world_source_->contains("hud_input_patch_slot") ? base::integer_value(world_source_->at("hud_input_patch_slot")).value_or(-1) : -1;
    if (wrapper_slot < 0 || hud_slot < 0) hud_view_refuse(reasons.changed);
    const auto word = [this](std::uint64_t address) { return hud_word(watch(address, 8), 0, 8); };
    switch (mini_torvek::patch_guard_state(reader(), base(), static_cast<std::uint64_t>(wrapper_slot), json::array({hud_slot}), word)) {
        case mini_torvek::PatchGuardState::WrapperChanged:
        case mini_torvek::PatchGuardState::TableMissing: hud_view_refuse(reasons.changed);
        case mini_torvek::PatchGuardState::TableTooLong: hud_view_refuse(reasons.count);
        case mini_torvek::PatchGuardState::PatchPresent: hud_view_pending(reasons.patched);
        case mini_torvek::PatchGuardState::Clean: break;
    }
}

json WorldObjectSession::hud_read(std::uint64_t system, const json& frame) {
    WorldUIView view(*this);
    return kept_hud_read([&] { return BoundRead{view.read(system, frame)}; }, system, frame, {world_ui_source(sources().data_root).document});
}

// ---- the kept HUD read and the kept whole read ----

class KeptHudRead {
public:
    using Guard = mini_torvek::MemorySession::Guard;
    // The kept slots: the HUD read alone, and a session's whole bound read.
    static constexpr int HUD = 0, WHOLE = 1;
    // What a read rests on beside the process's bytes.
    struct Basis {
        std::uint32_t pid = 0;
        std::string started_at;
        std::string image;
        std::uint64_t module_base = 0;
        json assembly;
        json metadata;
        const json* plan = nullptr;
        std::shared_ptr<const json> character_plan;
        std::vector<std::shared_ptr<const json>> documents;
        std::uint64_t system = 0;
        json frame_id;
        json window_signature;
        std::array<std::int64_t, 2> viewport{};
        json inputs;
        bool operator==(const Basis&) const = default;
    };
    struct Proof {
        Basis basis;
        observers::KeptRanges ranges;
        // Shared with the sessions that take the read back, never copied.
        std::shared_ptr<const std::vector<Guard>> guards;
        json record;
        // Recalled only once a later read rested on the very same ranges: a
        // read that still learned class metadata reads more than the ones
        // after it.
        bool settled = false;
    };

    std::shared_ptr<const Proof> proof(int part) {
        std::lock_guard lock(mutex_);
        return proofs_.at(static_cast<std::size_t>(part));
    }
    void keep(int part, std::shared_ptr<Proof> proof) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<const Proof>& kept = proofs_.at(static_cast<std::size_t>(part));
        proof->settled = kept && kept->basis == proof->basis && kept->ranges.runs == proof->ranges.runs;
        kept = std::move(proof);
    }
    void forget(int part) {
        std::lock_guard lock(mutex_);
        proofs_.at(static_cast<std::size_t>(part)).reset();
    }

private:
    std::mutex mutex_;
    std::array<std::shared_ptr<const Proof>, 2> proofs_;
};

std::shared_ptr<KeptHudRead> kept_hud_reads() { return std::make_shared<KeptHudRead>(); }

namespace {

// The largest merged run a kept read may hold.
constexpr std::size_t HUD_RUN_LIMIT = std::size_t{1} << 20;

// Logs the reader's reads while it lives; what it logged also goes to the
// log that was set before it (a kept read inside a kept read).
class KeptReadLog {
public:
    explicit KeptReadLog(mini_torvek::Reader& reader) : reader_(reader), outer_(reader.read_log()) { reader_.set_read_log(&log_); }
    ~KeptReadLog() {
        reader_.set_read_log(outer_);
        if (outer_ != nullptr) outer_->insert(outer_->end(), std::make_move_iterator(log_.begin()), std::make_move_iterator(log_.end()));
    }
    KeptReadLog(const KeptReadLog&) = delete;
    KeptReadLog& operator=(const KeptReadLog&) = delete;
    const mini_torvek::Reader::ReadLog& log() const { return log_; }

private:
    mini_torvek::Reader& reader_;
    mini_torvek::Reader::ReadLog* outer_;
    mini_torvek::Reader::ReadLog log_;
};

}  // namespace

std::string WorldObjectSession::now_stamp() { return base::iso_utc(sources().time().utc_now()); }

std::pair<mini_torvek::CharacterContext, json> WorldObjectSession::character_root() {
    mini_torvek::Reader& r = reader();
    mini_torvek::CharacterContext context = mini_torvek::active_context(r, base(), *character_plan_);
    json identity = mini_torvek::detail::identity_value(r, context.identity_pointer, identity_class_, identity_shape_);
    return {std::move(context), std::move(identity)};
}

void WorldObjectSession::stamp_hud_parts(json& record, const json& observed) {
    for (json* stamped : {&record["candidate"], &record["candidate"]["native_geometry_proof"], &record["pointer_state"]}) {
        (*stamped)["observed_at"] = observed;
    }
}

void WorldObjectSession::stamp_hud_record(json& record, const json& observed) {
    record["observed_at"] = observed;
    stamp_hud_parts(record, observed);
}

json WorldObjectSession::guard_view(json record) {
    if (!record.is_object()) return record;
    json view = json::object();
    auto& members = view.get_ref<json::object_t&>();
    auto& from = record.get_ref<json::object_t&>();
    for (const std::string_view key : GUARD_MEMBERS) {
        if (const auto found = from.find(key); found != from.end()) members.emplace_hint(members.end(), found->first, std::move(found->second));
    }
    return view;
}

json WorldObjectSession::kept_guard_view(const json& kept, const json& observed) {
    json view = json::object();
    auto& members = view.get_ref<json::object_t&>();
    const auto& from = kept.get_ref<const json::object_t&>();
    for (const std::string_view key : GUARD_MEMBERS) {
        if (const auto found = from.find(key); found != from.end()) members.emplace_hint(members.end(), found->first, found->second);
    }
    stamp_hud_parts(view, observed);
    return view;
}

json WorldObjectSession::kept_hud_read(const std::function<BoundRead()>& read, std::uint64_t system, const json& frame,
                                       std::vector<std::shared_ptr<const json>> documents) {
    return kept_read(
        KeptHudRead::HUD, read, [](const json&) { return true; },
        [this](const json& kept) -> std::optional<BoundRead> {
            // The UnityPlayer file check rests on the file, not on memory.
            native_ui();
            BoundRead out{kept};
            stamp_hud_record(*out.record, now_stamp());
            return out;
        },
        system, frame, std::move(documents), json(), true);
}

json WorldObjectSession::kept_whole_read(const std::function<BoundRead()>& read, const std::function<bool(const json&)>& keepable,
                                         const std::function<std::optional<BoundRead>(const json&)>& recalled, const json& frame,
                                         std::vector<std::shared_ptr<const json>> documents, json inputs) {
    // The whole read plans its own batch, so the recall reads the process itself.
    return kept_read(KeptHudRead::WHOLE, read, keepable, recalled, 0, frame, std::move(documents), std::move(inputs), false);
}

json WorldObjectSession::kept_read(int part, const std::function<BoundRead()>& read, const std::function<bool(const json&)>& keepable,
                                   const std::function<std::optional<BoundRead>(const json&)>& recalled, std::uint64_t system, const json& frame,
                                   std::vector<std::shared_ptr<const json>> documents, json inputs, bool ahead) {
    if (!kept_) return read().record;
    mini_torvek::Reader& r = reader();
    std::array<std::int64_t, 2> viewport{};
    try {
        viewport = frame_viewport(frame);
    } catch (const std::exception&) {
        // A frame the geometry cannot take: the full read meets it in its place.
        return read().record;
    }
    // The basis is compared where its parts lie, and made only to be kept.
    const std::string started_at = r.started_at_text();
    const json& assembly = value_of(plan(), "game_assembly_sha256");
    const json& metadata = value_of(plan(), "metadata_sha256");
    const json& frame_id = value_of(frame, "frame_id");
    const json& window_signature = value_of(frame, "window_signature");
    const auto same_basis = [&](const KeptHudRead::Basis& b) {
        // Member by member, as Basis's own comparison goes.
        return b.pid == r.pid() && b.started_at == started_at && b.image == r.image() && b.module_base == base() && b.assembly == assembly &&
               b.metadata == metadata && b.plan == &plan() && b.character_plan == character_plan_ && b.documents == documents &&
               b.system == system && b.frame_id == frame_id && b.window_signature == window_signature && b.viewport == viewport &&
               b.inputs == inputs;
    };
    if (const std::shared_ptr<const KeptHudRead::Proof> proof = kept_->proof(part);
        proof && proof->settled && same_basis(proof->basis) && proof->ranges.hold(r, ahead)) {
        if (std::optional<BoundRead> out = recalled(proof->record)) {
            adopt_guards(proof->guards);
            return std::move(out->record);
        }
    }
    const std::size_t watched = guards().size();
    const std::uint64_t failures = r.failures();
    json out;
    auto proof = std::make_shared<KeptHudRead::Proof>();
    bool merged = false;
    {
        KeptReadLog log(r);
        out = read().record;
        const std::span<const KeptHudRead::Guard> own(guards().data() + watched, guards().size() - watched);
        // A read that got past a failed read rests on a range the log lacks.
        merged = r.failures() == failures && proof->ranges.merge(log.log(), own, HUD_RUN_LIMIT);
        if (merged) proof->guards = std::make_shared<const std::vector<KeptHudRead::Guard>>(own.begin(), own.end());
    }
    if (!keepable(out)) return out;
    if (!merged) {
        kept_->forget(part);
        return out;
    }
    proof->basis = KeptHudRead::Basis{r.pid(),
                                      started_at,
                                      r.image(),
                                      base(),
                                      assembly,
                                      metadata,
                                      &plan(),
                                      character_plan_,
                                      std::move(documents),
                                      system,
                                      frame_id,
                                      window_signature,
                                      viewport,
                                      std::move(inputs)};
    proof->record = out;
    kept_->keep(part, std::move(proof));
    return out;
}

WorldObjectSession::PlannedReads::PlannedReads(WorldObjectSession& session)
    : reader_(session.reader()), plans_(session.plans_.get()) {
    if (plans_ == nullptr) return;
    started_at_ = reader_.started_at_text();
    ahead_.load(reader_, *plans_, started_at_);
    reader_.set_read_ahead(&ahead_);
    on_ = true;
}

WorldObjectSession::PlannedReads::~PlannedReads() {
    if (on_) reader_.set_read_ahead(nullptr);
}

void WorldObjectSession::PlannedReads::resume() {
    if (on_) reader_.set_read_ahead(&ahead_);
}

void WorldObjectSession::PlannedReads::end() {
    if (!on_) return;
    reader_.set_read_ahead(nullptr);
    on_ = false;
    plans_->keep(reader_.pid(), started_at_, ahead_);
}

json WorldObjectSession::current_world_ui(const json& frame) { return world_ui(frame, false); }

json WorldObjectSession::current_world_ui_scene(const json& frame) { return guard_view(world_ui(frame, true)); }

json WorldObjectSession::world_ui(const json& frame, bool scene) {
    clear_guards();
    const auto full = [&] {
        PlannedReads planned(*this);
        const auto root = [&] {
            auto [context, identity] = character_root();
            return std::make_pair(std::move(context), value_text(value_of(identity, "character_id")));
        };
        const auto [context, character] = root();
        if (character.empty() || character != value_text(value_of(frame, "character_id"))) hud_view_pending(MSG_CHARACTER_DIFFERS);
        hud_input_patch_guard();
        const std::uint64_t system = context.chain[2];
        watch(system, 8);
        json typed = hud_read(system, frame);
        const json& node = value_of(frame, "world_object_node");
        if (!node.is_object()) hud_view_refuse(world_object_interaction::MSG_NODE_REQUIRED);
        world_object_interaction::join_world_target(sources().data_root, typed, frame, node, sources().time());
        typed["spawned_target_recheck"] = world_targets::verify_current_spawned_target(*this, typed["spawned_target"], &context);
        planned.end();
        const auto [context_after, character_after] = root();
        if (!(context_after == context)) hud_view_pending(MSG_ROOT_CHANGED);
        if (character_after != character) hud_view_pending(MSG_IDENTITY_CHANGED);
        assert_stable();
        return BoundRead{std::move(typed)};
    };
    // Kept: the record before it meets the frame again. The join to the
    // frame's objective and world target rows rests on the frame and the
    // clock, so it is made again; the spawned target's recheck holds only
    // for the same target row.
    // The guard's view copies only its own members and joins without the
    // spawned target, which it compares in place.
    const auto recalled = [&](const json& kept) -> std::optional<BoundRead> {
        const json observed = now_stamp();
        json typed = scene ? kept_guard_view(kept, observed) : kept;
        if (!scene) {
            stamp_hud_record(typed, observed);
            typed["spawned_target_recheck"]["observed_at"] = observed;
        }
        native_ui();
        const json& node = value_of(frame, "world_object_node");
        if (!node.is_object()) hud_view_refuse(world_object_interaction::MSG_NODE_REQUIRED);
        if (scene) {
            if (world_object_interaction::join_world_semantics(sources().data_root, typed, frame, node, sources().time()) != kept["spawned_target"]) return std::nullopt;
            return BoundRead{std::move(typed)};
        }
        world_object_interaction::join_world_target(sources().data_root, typed, frame, node, sources().time());
        if (typed["spawned_target"] != kept["spawned_target"]) return std::nullopt;
        return BoundRead{std::move(typed)};
    };
    return kept_whole_read(
        full, [](const json&) { return true; }, recalled, frame, {world_ui_source(sources().data_root).document, root_document(sources().data_root, world_targets::SOURCE_REF).document},
        json::array({value_text(value_of(frame, "character_id"))}));
}

WorldObjectScene::WorldObjectScene(std::unique_ptr<WorldObjectSession> session) : session_(std::move(session)) {
    if (!session_) hud_view_refuse(world_object_interaction::MSG_SESSION_KIND);
    pid_ = session_->reader().pid();
    started_at_ = session_->reader().started_at_text();
}

WorldObjectScene::~WorldObjectScene() = default;

json WorldObjectScene::current_layout(const std::string& target_id) { return session_->current_layout(target_id); }
std::filesystem::path WorldObjectScene::data_root() const { return session_->sources().data_root; }

json WorldObjectScene::attach_current_geometry(json snapshot, const json& frame) {
    return session_->attach_current_geometry(std::move(snapshot), frame);
}

void WorldObjectScene::assert_stable() { session_->assert_stable(); }

json WorldObjectScene::current_world_ui(const json& frame) { return session_->current_world_ui(frame); }

json WorldObjectScene::current_world_ui_scene(const json& frame) { return session_->current_world_ui_scene(frame); }

quest_ui_actions::PointerSessionFactory world_object_session_factory(mini_torvek::ReadSources sources) {
    return detail::planned_session_factory<WorldObjectSession, WorldObjectScene>(std::move(sources));
}

WorldUIView::WorldUIView(quest_ui_actions::QuestUIActionSession& session)
    : WorldUIView(session, world_ui_source(session.sources().data_root), SOURCE_REF) {}

WorldUIView::WorldUIView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref)
    : SourceView(session, document, ref, MSG_REVISION_MISMATCH) {}

WorldUIView::~WorldUIView() = default;

std::vector<std::uint64_t> WorldUIView::refs(std::uint64_t list, const std::string& element, std::int64_t limit) {
    if (list == 0) hud_view_pending(source_view::MSG_COLLECTION_ABSENT);
    std::uint64_t klass = r.u64(list);
    const std::string& list_name = r.class_name(klass).first;
    if (std::find(std::begin(HUD_LISTS), std::end(HUD_LISTS), list_name) == std::end(HUD_LISTS)) hud_view_refuse(MSG_LIST_TYPE);
    const mini_torvek::FieldLayout* items = nullptr;
    const mini_torvek::FieldLayout* size = nullptr;
    const mini_torvek::FieldLayout* version = nullptr;
    for (int step = 0; step < HUD_LIST_CLASS_LIMIT && klass != 0; ++step) {
        const mini_torvek::FieldLayout* found_items = nullptr;
        const mini_torvek::FieldLayout* found_size = nullptr;
        const mini_torvek::FieldLayout* found_version = nullptr;
        for (const mini_torvek::FieldLayout& f : r.layout(klass).fields) {
            const std::string bare = mini_torvek::strip_underscores(f.name);
            if ((bare == "items" || bare == "array") && found_items == nullptr) found_items = &f;
            if (bare == "size" && found_size == nullptr) found_size = &f;
            if (bare == "version" && found_version == nullptr) found_version = &f;
        }
        if (found_items != nullptr && found_size != nullptr && found_version != nullptr) {
            items = found_items;
            size = found_size;
            version = found_version;
            break;
        }
        klass = r.u64(klass + source_view::CLASS_PARENT_AT);
    }
    if (items == nullptr) hud_view_refuse(MSG_LIST_FIELDS);
    if (items->type_code != mini_torvek::TYPE_SZARRAY || size->type_code != mini_torvek::TYPE_I4 || version->type_code != mini_torvek::TYPE_I4) {
        hud_view_refuse(MSG_LIST_FIELD_TYPES);
    }
    const auto at = [&](const mini_torvek::FieldLayout* f) { return list + static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset)); };
    const auto n = static_cast<std::int32_t>(hud_word(s.watch(at(size), 4), 0, 4));
    s.watch(at(version), 4);
    if (n < 0 || n > limit) hud_view_refuse(MSG_LIST_BOUND);
    const std::uint64_t array = hud_word(s.watch(at(items), 8), 0, 8);
    const mini_torvek::MemorySession::ArrayShape shape = s.array(array, element + "[]", 8, HUD_LIST_ARRAY_LIMIT);
    if (static_cast<std::uint64_t>(n) > shape.length) hud_view_refuse(MSG_LIST_ARRAY);
    std::vector<std::uint64_t> out;
    if (n == 0) return out;
    const std::string words = s.watch(array + HUD_ARRAY_DATA_AT, 8 * static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) out.push_back(hud_word(words, 8 * i, 8));
    return out;
}

std::vector<std::pair<std::int32_t, std::int32_t>> WorldUIView::int_pairs(std::uint64_t dictionary, std::int64_t limit) {
    if (dictionary == 0) hud_view_pending(source_view::MSG_COLLECTION_ABSENT);
    const mini_torvek::DictionaryDescriptor d = r.dictionary(dictionary);
    if (!d.manual_dense || d.count < 0 || d.count > limit) hud_view_refuse(MSG_ID_MAP_TYPE);
    if (d.keys.name != "Int32[]" || d.keys.stride != 4u || d.values.name != "HudActionClickActionType[]" || d.values.stride != 4u) {
        hud_view_refuse(MSG_ID_MAP_DOMAIN);
    }
    s.watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    const auto n = static_cast<std::int32_t>(hud_word(s.watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4), 0, 4));
    // The count read under the watch list is the one the pairs follow.
    if (n != d.count) hud_view_refuse(MSG_ID_MAP_TYPE);
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    if (n == 0) return out;
    const std::string keys = s.watch(d.keys.pointer + HUD_ARRAY_DATA_AT, 4 * static_cast<std::size_t>(n));
    const std::string values = s.watch(d.values.pointer + HUD_ARRAY_DATA_AT, 4 * static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        out.emplace_back(static_cast<std::int32_t>(hud_word(keys, 4 * i, 4)), static_cast<std::int32_t>(hud_word(values, 4 * i, 4)));
    }
    return out;
}

json WorldUIView::delegate(std::uint64_t pointer) {
    if (value(pointer, "MulticastDelegate", "delegates").get<std::uint64_t>() != 0) hud_view_pending(MSG_MULTICAST);
    return {{"pointer", pointer},
            {"method", value(pointer, "Delegate", "method_ptr").get<std::uint64_t>()},
            {"target", value(pointer, "Delegate", "m_target").get<std::uint64_t>()}};
}

json WorldUIView::interaction_action(std::uint64_t hud) {
    const json& constants = shape("HudActionClickActionType").value("enum_constants", json::object());
    if (!constants.contains("MainButton") || !constants.at("MainButton").is_number_integer()) hud_view_refuse(MSG_ID_MAP_DOMAIN);
    const auto main_button = constants.at("MainButton").get<std::int32_t>();
    static const std::string HUD = "HudActionComponent";
    static const std::string DATA(INTERACT_ACTION_CLASS);
    const std::vector<std::pair<std::int32_t, std::int32_t>> pairs = int_pairs(value(hud, HUD, "hudActionIds").get<std::uint64_t>());
    json found;
    int matches = 0;
    for (const std::uint64_t data : refs(value(hud, HUD, "hudActionDatas").get<std::uint64_t>(), "IHudActionData")) {
        if (data == 0 || r.class_name(r.u64(data)) != std::make_pair(DATA, std::string(INTERACT_ACTION_NAMESPACE))) continue;
        const auto id = value(data, DATA, "<Id>k__BackingField").get<std::int32_t>();
        const auto mapped = std::count(pairs.begin(), pairs.end(), std::make_pair(id, main_button));
        if (mapped != 1) continue;
        found = {{"id", id}, {"sheet_id", value(data, DATA, "<HudActionSheetId>k__BackingField")}};
        ++matches;
    }
    if (matches != 1) hud_view_pending(MSG_ONE_INTERACTION_ACTION);
    return found;
}

json WorldUIView::hud_panel(const std::vector<std::uint64_t>& instances) {
    if (instances.size() != 1) hud_view_pending(MSG_ONE_HUD_INSTANCE);
    static const std::string PANEL = "HudActionUIInstance";
    static const std::string COMPONENT = "HudActionUIComponent";
    const std::uint64_t panel = instances.front();
    const std::uint64_t ui = value(panel, PANEL, "ui").get<std::uint64_t>();
    const std::uint64_t entities = value(panel, PANEL, "entityComponents").get<std::uint64_t>();
    const std::uint64_t component = value(entities, "HudActionUIEntityComponents", "<HudActionUIComponent>k__BackingField").get<std::uint64_t>();
    if (value(component, COMPONENT, "ui").get<std::uint64_t>() != ui) hud_view_refuse(MSG_COMPONENT_ROOT);
    if (!value(component, COMPONENT, "isVisible").get<bool>() || value(component, COMPONENT, "isTweening").get<bool>() ||
        value(component, COMPONENT, "isNeedUpdate").get<bool>()) {
        hud_view_pending(MSG_HUD_UNSTABLE);
    }
    return {{"panel", panel}, {"ui", ui}, {"component", component}};
}

json WorldUIView::owned_button(std::uint64_t ui, std::int32_t action_id, const json& sheet_id) {
    static const std::string GROUP = "HudActionButtonSlotGroupControl";
    static const std::string CONTAINER = "HudActionButtonSlotButtonControlContainer";
    static const std::string BASIC(HUD_BUTTON_CLASS);
    static const std::string BASE = "BaseHudActionButtonControl";
    static const std::string BUTTON = "ButtonControl";
    static const std::string SELECTION = "DefaultButtonSelectionControl";
    static const std::string SLOT_CLOSURE = "<>c__DisplayClass19_6";
    const auto rva = base::integer_value(source().value("callback_rva", json()));
    if (!rva || *rva < 0) hud_view_refuse(MSG_CALLBACK_SOURCE);
    const std::uint64_t handler = s.base() + static_cast<std::uint64_t>(*rva);
    const auto ref = [this](std::uint64_t object, const std::string& owner, const char* member) {
        return value(object, owner, member).get<std::uint64_t>();
    };
    const std::uint64_t group = ref(ui, "HudActionUI", "buttonSlotGroupControl");
    json matches = json::array();
    for (const char* member : {"mainSlotControl", "subSlotControl", "interactionSlotControl"}) {
        const std::uint64_t slot = ref(group, GROUP, member);
        const std::string& slot_class = slot == 0 ? std::string() : r.class_name(r.u64(slot)).first;
        if (slot_class != "HudActionButtonSlotControl" && slot_class != "HudActionPageableButtonSlotControl") hud_view_pending(MSG_SLOT_UNSUPPORTED);
        const std::uint64_t container = ref(slot, slot_class, "<Container>k__BackingField");
        const std::uint64_t holder = ref(container, CONTAINER, "creatorHolder");
        const auto created = s.dictionary_values(ref(holder, "HudActionButtonCreatorHolder", "controls"), std::string("Int32"),
                                                 std::string("IHudActionButtonControl"), HUD_CREATOR_LIMIT);
        for (const std::uint64_t control : refs(ref(container, CONTAINER, "buttonControls"), "IHudActionButtonControl")) {
            if (control == 0 || std::find(created.begin(), created.end(), std::make_pair(action_id, control)) == created.end()) continue;
            if (r.class_name(r.u64(control)) != std::make_pair(BASIC, std::string(HUD_BUTTON_NAMESPACE))) continue;
            const std::uint64_t base_control = ref(control, BASIC, "baseControl");
            if (!value(base_control, BASE, "<IsVisible>k__BackingField").get<bool>() || ref(base_control, BASE, "<CurrentSlot>k__BackingField") != slot) continue;
            const std::uint64_t button = ref(base_control, BASE, "<Button>k__BackingField");
            if (!value(button, BUTTON, "enabled").get<bool>() || !value(button, BUTTON, "interactable").get<bool>()) continue;
            const json callback = delegate(ref(control, BASIC, "onClick"));
            if (callback["method"].get<std::uint64_t>() != handler) hud_view_refuse(MSG_CALLBACK_SOURCE);
            const std::uint64_t closure = callback["target"].get<std::uint64_t>();
            if (ref(closure, SLOT_CLOSURE, "slot") != ref(control, BASIC, "uiSlot")) hud_view_refuse(MSG_CALLBACK_SLOT);
            const std::uint64_t data = ref(ref(closure, SLOT_CLOSURE, "CS$<>8__locals6"), "<>c__DisplayClass19_0", "data");
            if (value(data, "BasicHudActionButtonData", "<Id>k__BackingField").get<std::int32_t>() != action_id) hud_view_refuse(MSG_CALLBACK_ID);
            if (value(data, "BasicHudActionButtonData", "<HudActionSheetId>k__BackingField") != sheet_id) hud_view_refuse(MSG_CALLBACK_SHEET);
            const std::uint64_t selection = ref(button, BUTTON, "<SelectionControl>k__BackingField");
            if (ref(selection, SELECTION, "ClickedWithTouchInputMethod") != callback["pointer"].get<std::uint64_t>()) hud_view_refuse(MSG_NOT_BUTTON_OWNER);
            if (ref(selection, SELECTION, "ClickedWithTouchDeviceType") != 0 || ref(selection, SELECTION, "ClickedWithMouseButtonType") != 0) {
                hud_view_pending(MSG_EXTRA_CALLBACKS);
            }
            matches.push_back({{"slot", member}, {"slot_pointer", slot}, {"control", control}, {"button", button}, {"callback", callback}});
        }
    }
    if (matches.size() != 1) hud_view_pending(MSG_CONTROL_NOT_UNIQUE);
    return matches.front();
}

void WorldUIView::require_target(std::int32_t interaction_id, std::int32_t prop_id, std::int32_t hud_interaction_id) {
    if (prop_id == 0 || interaction_id != hud_interaction_id) hud_view_pending(MSG_PROP_NOT_UPDATED);
}

json WorldUIView::read(std::uint64_t system, const json& frame) {
    auto* session = dynamic_cast<WorldObjectSession*>(&s);
    if (session == nullptr) hud_view_refuse(world_object_interaction::MSG_SESSION_KIND);
    verify_methods();
    static const std::string SYSTEM = "SystemContainers";
    static const std::string INTERACTION = "InteractionComponent";
    static const std::string HUD = "HudActionComponent";
    const std::uint64_t interaction = value(system, SYSTEM, "InteractionComponent").get<std::uint64_t>();
    const std::uint64_t hud = value(system, SYSTEM, "HudActionComponent").get<std::uint64_t>();
    const std::uint64_t main = value(system, SYSTEM, "MainButtonStateComponent").get<std::uint64_t>();
    if (interaction == 0) hud_view_pending(std::string(source_view::MSG_OBJECT_ABSENT) + INTERACTION);
    if (hud == 0) hud_view_pending(std::string(source_view::MSG_OBJECT_ABSENT) + HUD);

    const json target_key = world_objects::read_nullable_entity_key(s, interaction, shape(INTERACTION), "<TargetKey>k__BackingField");
    const json hud_key = world_objects::read_nullable_entity_key(s, hud, shape(HUD), "lastTargetKey");
    if (target_key.is_null() || !world_objects::same_entity(target_key, hud_key)) hud_view_pending(MSG_KEY_NOT_UPDATED);

    const json& states = shape("MainButtonState").value("enum_constants", json::object());
    if (!states.contains("Interaction") || !states.at("Interaction").is_number_integer()) hud_view_refuse(MSG_ID_MAP_DOMAIN);
    const auto branch = states.at("Interaction").get<std::int32_t>();
    const auto main_state = value(main, "MainButtonStateComponent", "<MainButtonState>k__BackingField").get<std::int32_t>();
    if (main_state != branch || value(hud, HUD, "lastMainButtonState").get<std::int32_t>() != branch) hud_view_pending(MSG_NOT_INTERACTION_BRANCH);

    const auto interaction_id = value(interaction, INTERACTION, "<TargetInteractionSheetId>k__BackingField").get<std::int32_t>();
    const auto prop_id = value(interaction, INTERACTION, "<TargetInstantPropSheetId>k__BackingField").get<std::int32_t>();
    require_target(interaction_id, prop_id, value(hud, HUD, "lastTargetInteractionId").get<std::int32_t>());
    if (value(interaction, INTERACTION, "currentRunningInteractionSheetId").get<std::int32_t>() != 0) hud_view_pending(MSG_RUNNING);

    const json action = interaction_action(hud);
    const auto action_id = action["id"].get<std::int32_t>();
    const json panel = hud_panel(session->current_hud_instances());
    const std::uint64_t window = panel["panel"].get<std::uint64_t>();
    const json match = owned_button(panel["ui"].get<std::uint64_t>(), action_id, action["sheet_id"]);

    const std::uint64_t button = match["button"].get<std::uint64_t>();
    json candidate = s.read_control_geometry(button, window, frame);
    candidate.update(json{{"button_pointer", button},
                          {"window_id", window},
                          {"window_kind", HUD_WINDOW_KIND},
                          {"index", 0},
                          {"event_kind", event_kind()},
                          {"model_event_id", match["callback"]["pointer"]}});
    json semantics = {{"callback", match["callback"]},
                      {"hud_action_id", action_id},
                      {"hud_action_sheet", action["sheet_id"]},
                      {"interaction_id", interaction_id},
                      {"instant_prop_id", prop_id},
                      {"entity_key", target_key},
                      {"system_pointer", system},
                      {"slot_pointer", match["slot_pointer"]},
                      {"hud_pointer", hud},
                      {"interaction_pointer", interaction},
                      {"main_state", main_state}};
    json pointer_state = s.current_pointer_state();
    const json observed_at = value_of(pointer_state, "observed_at");
    return {{"candidate", std::move(candidate)},
            {"pointer_semantics", std::move(semantics)},
            {"pointer_state", std::move(pointer_state)},
            {"ui_pointer", window},
            {"source", observation_source()},
            {"source_hash", value_of(source(), "game_assembly_sha256")},
            {"observed_at", observed_at},
            {"source_refs", json::array({source_ref()})}};
}

}  // namespace torvek2::world_ui
