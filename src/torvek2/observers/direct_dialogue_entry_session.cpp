#include "torvek2/observers/direct_dialogue_entry_session.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/observers/direct_dialogue_ui_view.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::direct_dialogue_entry {

using nlohmann::json;

namespace {

[[noreturn]] void entry_session_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

// The static name check of an entry's dialogue read: the menu entry names
// its NPC by the HUD, never by the client's static quest names, so that
// check reads no file.
json entry_name_check() { return {{"verified", false}, {"missing", MSG_NAMES_UNUSED}}; }

class EntryDialogueSession final : public dialogue_binding::DialogueBindingSession {
public:
    using DialogueBindingSession::DialogueBindingSession;
    json verify_name_source() override { return entry_name_check(); }
};

// A scene over an entry session: the pointer guard's and the provider's
// handle on it.
class DirectEntryScene final : public world_ui::WorldObjectScene, public DirectEntryRead {
public:
    explicit DirectEntryScene(std::unique_ptr<DirectDialogueEntrySession> session) : DirectEntryScene(session.get(), session) {}
    json current_direct_entry(const json& frame) override { return entry_.current_direct_entry(frame); }
    json current_direct_entry(const json& frame, const json& node) override { return entry_.current_direct_entry(frame, node); }
    json current_direct_entry_scene(const json& frame, const json& node) override { return entry_.current_direct_entry_scene(frame, node); }
    std::filesystem::path data_root() const override { return entry_.data_root(); }
    DirectDialogueEntrySession& entry() { return entry_; }

private:
    DirectEntryScene(DirectDialogueEntrySession* entry, std::unique_ptr<DirectDialogueEntrySession>& owned)
        : WorldObjectScene(std::move(owned)), entry_(*entry) {}
    DirectDialogueEntrySession& entry_;  // owned by the base scene
};

}  // namespace

DirectDialogueEntrySession::~DirectDialogueEntrySession() = default;

const json& DirectDialogueEntrySession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    if (!direct_source_) direct_source_ = root_document(sources().data_root, talk_hud::DIRECT_SOURCE_REF).document;
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(*direct_source_, "classes"))) {
        if (!text_is(row, "name", name) || (ns && !text_is(row, "namespace", *ns))) continue;
        found = &row;
        ++matches;
    }
    if (matches > 1) throw MemoryRefusal(std::string(world_ui::MSG_AMBIGUOUS_SOURCE) + name);
    if (found != nullptr) return *found;
    return WorldObjectSession::source_shape(name, ns);
}

json DirectDialogueEntrySession::current_direct_entry(const json& frame) {
    return current_direct_entry(frame, value_of(frame, "direct_dialogue_entry_node"));
}

json DirectDialogueEntrySession::current_direct_entry(const json& frame, const json& node) { return entry_read(frame, node, false); }

json DirectDialogueEntrySession::current_direct_entry_scene(const json& frame, const json& node) { return entry_read(frame, node, true); }

std::filesystem::path DirectDialogueEntrySession::data_root() const { return sources().data_root; }

json DirectDialogueEntrySession::entry_read(const json& frame, const json& node, bool guard_view) {
    // The dialogue first, on this session's reader: its ranges start the watch list.
    clear_guards();
    const auto full = [&] {
        PlannedReads planned(*this);
        json dialogue;
        std::vector<Guard> kept;
        if (std::optional<json> known = proven_ ? proven_->recall(*this, kept, [] { return NameSourceCheck::of(entry_name_check()); }) : std::nullopt) {
            dialogue = std::move(*known);
            adopt_guards(kept);
        } else {
            EntryDialogueSession reading(*this, Share{});
            reading.prove(proven_);
            dialogue = reading.current_dialogue();
            adopt_guards(reading.guards());
        }
        planned.resume();
        const json& player = value_of(dialogue, "player");
        const json& active = value_of(player, "is_active");
        if (flag_is_true(player, "is_active") || flag_is_true(value_of(dialogue, "replicated"), "is_playing")) {
            return BoundRead{json{{"stage", "dialogue"}, {"dialogue_snapshot", dialogue}, {"observed_at", value_of(dialogue, "observed_at")}}};
        }
        if (player.is_object() && !(active.is_boolean() && !active.get<bool>())) entry_session_pending(MSG_ACTIVE_UNAVAILABLE);

        json request = entry_request(sources().data_root, node, frame);

        const auto [context, identity] = character_root();
        const std::string character = value_text(value_of(identity, "character_id"));
        if (character.empty() || character != value_text(value_of(frame, "character_id"))) entry_session_pending(MSG_CHARACTER_CHANGED);
        hud_input_patch_guard({MSG_ENTRY_PATCH_REGISTRY, MSG_ENTRY_PATCH_COUNT, MSG_ENTRY_PATCHED});

        const std::uint64_t system = context.chain[2];
        watch(system, 8);
        talk_hud::DirectDialogueUIView view(*this);
        json typed = kept_hud_read([&] { return BoundRead{view.read(system, frame)}; }, system, frame,
                                   {world_ui::world_ui_source(sources().data_root).document,
                                    root_document(sources().data_root, talk_hud::DIRECT_SOURCE_REF).document});
        json proof = talk_hud::bind_current_entry_npc(*this, typed, request, context);

        json& semantics = typed["pointer_semantics"];
        json scope = json::object();
        for (const std::string_view key : SCOPE_KEYS) scope[std::string(key)] = value_of(request, key);
        semantics.update(json{{"npc_id", value_of(value_of(proof, "target"), "definition_id")},
                              {"npc_target", value_of(proof, "target")},
                              {"npc_identity_source_hash", value_of(proof, "source_hash")},
                              {"entry_scope", std::move(scope)},
                              {"node_id", value_of(node, "id")},
                              {"direct_source_revision", root_document(sources().data_root, talk_hud::DIRECT_SOURCE_REF).source_hash}});
        typed["source_refs"].push_back(talk_hud::DIRECT_SOURCE_REF);
        typed.update(json{{"stage", "hud"},
                          {"entry_request", std::move(request)},
                          {"npc_target_proof", std::move(proof)},
                          {"dialogue_snapshot", std::move(dialogue)}});

        planned.end();
        const auto [context_after, identity_after] = character_root();
        if (!(context_after == context)) entry_session_pending(MSG_ROOTS_CHANGED);
        if (identity_after != identity) entry_session_pending(MSG_IDENTITY_CHANGED);
        assert_stable();
        return BoundRead{std::move(typed)};
    };
    // Kept: a HUD stage read. The request is fixed from the frame, so it is
    // made again (after the dialogue, as the full read makes it; an
    // acceptance's is compared in place) and must be the kept one; every
    // time in the record is stamped now.
    const auto recalled = [&](const json& kept) -> std::optional<BoundRead> {
        if (!entry_request_is(sources().data_root, kept["entry_request"], node, frame) || value_of(node, "id") != kept["pointer_semantics"]["node_id"]) return std::nullopt;
        const json observed = now_stamp();
        json typed = guard_view ? kept_guard_view(kept, observed) : kept;
        if (!guard_view) {
            stamp_hud_record(typed, observed);
            for (json* stamped : {&typed["npc_target_proof"], &typed["dialogue_snapshot"]}) (*stamped)["observed_at"] = observed;
            if (json& component = typed["dialogue_snapshot"]["request_component"]; component.is_object()) component["observed_at"] = observed;
        }
        native_ui();
        return BoundRead{std::move(typed)};
    };
    std::vector<std::shared_ptr<const json>> documents;
    for (const std::string_view ref : {world_ui::SOURCE_REF, talk_hud::DIRECT_SOURCE_REF, world_targets::SOURCE_REF, group_npcs::SOURCE_REF,
                                       dialogue_binding::RULES_REF, direct_dialogue_request::SOURCE_REF}) {
        documents.push_back(root_document(sources().data_root, ref).document);
    }
    json typed = kept_whole_read(
        full, [](const json& typed) { return text_is(typed, "stage", "hud"); }, recalled, frame, std::move(documents),
        json::array({value_text(value_of(frame, "character_id"))}));
    if (guard_view && text_is(typed, "stage", "hud")) return WorldObjectSession::guard_view(std::move(typed));
    return typed;
}

quest_ui_actions::PointerSessionFactory direct_entry_session_factory(mini_torvek::ReadSources sources) {
    auto proven = std::make_shared<dialogue_binding::ProvenDialogue>();
    return [planned = world_ui::detail::planned_session_factory<DirectDialogueEntrySession, DirectEntryScene>(std::move(sources)),
            proven = std::move(proven)](std::uint32_t pid) {
        std::unique_ptr<quest_ui_actions::PointerSceneSession> scene = planned(pid);
        dynamic_cast<DirectEntryScene&>(*scene).entry().prove_dialogue(proven);
        return scene;
    };
}

}  // namespace torvek2::direct_dialogue_entry
