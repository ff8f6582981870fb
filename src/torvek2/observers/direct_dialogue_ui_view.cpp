#include "torvek2/observers/direct_dialogue_ui_view.hpp"

#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/kept_derivations.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::talk_hud {

using nlohmann::json;

namespace {

[[noreturn]] void talk_view_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void talk_view_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

constexpr std::uint64_t TALK_STATIC_BLOCK_AT = 184;

// The direct dialogue data file pinned to the session's client build.
RootDocument talk_direct_source(quest_ui_actions::QuestUIActionSession& session) {
    RootDocument direct = root_document(session.sources().data_root, DIRECT_SOURCE_REF);
    for (const char* key : {"game_assembly_sha256", "metadata_sha256"}) {
        const json& pinned = value_of(*direct.document, key);
        if (!pinned.is_string() || pinned != value_of(session.plan(), key)) talk_view_refuse(MSG_DIRECT_REVISION);
    }
    return direct;
}

// The world object data file with the direct file's classes it lacks; its
// digest stays the world file's. Both parses are kept while their files stay
// as they are, so the merge is made once per pair and shared while both live
// (and with it the view's indexes of the merged classes).
RootDocument talk_merged_source(quest_ui_actions::QuestUIActionSession& session) {
    const RootDocument world = world_ui::world_ui_source(session.sources().data_root);
    const RootDocument direct = talk_direct_source(session);
    static base::KeptDerivations<json, json, 2, 4> kept;
    std::shared_ptr<const json> merged_document = kept.get({world.document, direct.document}, [&] {
        json merged = *world.document;
        std::set<std::string> names;
        for (const json& row : array_or_empty(value_of(merged, "classes"))) names.insert(value_text(value_of(row, "name")));
        for (const json& row : array_or_empty(value_of(*direct.document, "classes"))) {
            if (!names.contains(value_text(value_of(row, "name")))) merged["classes"].push_back(row);
        }
        return std::shared_ptr<const json>(std::make_shared<const json>(std::move(merged)));
    });
    return {std::move(merged_document), world.source_hash};
}

}  // namespace

DirectDialogueUIView::DirectDialogueUIView(quest_ui_actions::QuestUIActionSession& session)
    : WorldUIView(session, talk_merged_source(session), world_ui::SOURCE_REF) {}

DirectDialogueUIView::~DirectDialogueUIView() = default;

std::int32_t DirectDialogueUIView::talk_interaction_id() {
    static const std::string SYMBOLS(SYMBOLS_CLASS);
    const json& declared = shape(SYMBOLS);
    const std::uint64_t klass = mini_torvek::detail::class_of(r, s.base(), declared);
    const mini_torvek::FieldOffsets& offsets = s.fields(klass, declared);
    const auto instance_at = offsets.find("_instance");
    if (instance_at == offsets.end()) talk_view_refuse(std::string(source_view::MSG_FIELD_CHANGED) + "_instance");
    const std::uint64_t block = mini_torvek::little_endian(s.watch(klass + TALK_STATIC_BLOCK_AT, 8), 0, 8);
    if (block == 0) talk_view_pending(MSG_TALK_UNINITIALIZED);
    const std::uint64_t instance =
        mini_torvek::little_endian(s.watch(block + static_cast<std::uint64_t>(instance_at->second), 8), 0, 8);
    if (instance == 0 || r.u64(instance) != klass) talk_view_pending(MSG_TALK_UNINITIALIZED);
    const auto talk = value(instance, SYMBOLS, "Talk").get<std::int32_t>();
    if (talk == 0) talk_view_refuse(MSG_TALK_INVALID);
    return talk;
}

void DirectDialogueUIView::require_target(std::int32_t interaction_id, std::int32_t prop_id, std::int32_t hud_interaction_id) {
    if (prop_id != 0 || interaction_id != hud_interaction_id || interaction_id != talk_interaction_id()) talk_view_pending(MSG_TALK_NOT_UPDATED);
}

json DirectDialogueUIView::read(std::uint64_t system, const json& frame) {
    json typed = WorldUIView::read(system, frame);
    typed["source_refs"].push_back(std::string(DIRECT_SOURCE_REF) + "#sha256=" + talk_direct_source(s).source_hash);
    return typed;
}

json bind_current_entry_npc(MapMemorySession& session, const json& typed, const json& request, const mini_torvek::CharacterContext& context) {
    const json& key = value_of(value_of(typed, "pointer_semantics"), "entity_key");
    if (!world_objects::key_identity(key)) talk_view_refuse(MSG_HUD_KEY_REQUIRED);
    const json& rows = value_of(request, "group_targets");
    const bool grouped = rows.is_array() && !rows.empty();
    json proof;
    int proofs = 0;
    for (const json& npc_id : array_or_empty(value_of(request, "npc_ids"))) {
        std::string group_name;
        if (grouped) {
            const json* fitting = nullptr;
            int fits = 0;
            for (const json& row : rows) {
                const json& target = value_of(row, "target");
                if (value_of(target, "definition_id") != npc_id || !world_objects::same_entity(value_of(target, "entity_key"), key)) continue;
                fitting = &row;
                ++fits;
            }
            if (fits != 1) continue;
            group_name = value_text(value_of(value_of(value_of(*fitting, "target"), "group_membership"), "group_name"));
        }
        try {
            proof = group_npcs::read_current_npc_target(session, key, npc_id, &context, group_name);
            ++proofs;
        } catch (const mini_torvek::MapReadPending&) {
            continue;
        }
    }
    if (proofs != 1) talk_view_pending(MSG_NOT_ONE_NPC);
    return proof;
}

}  // namespace torvek2::talk_hud
