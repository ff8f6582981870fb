#include "torvek2/observers/story_read_view.hpp"

#include <bit>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::story_read {

using nlohmann::json;

namespace {

[[noreturn]] void story_read_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void story_read_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::uint64_t story_read_word(const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

constexpr std::uint64_t STORY_READ_STATICS_AT = 184;
constexpr std::uint64_t STORY_READ_ELEMENT_CLASS_AT = 64;
constexpr std::uint64_t STORY_READ_ARRAY_DATA_AT = 32;
constexpr std::uint32_t STORY_READ_PAGE_SIZE = 16;
constexpr std::int32_t STORY_READ_TEXT_AT = 16;
constexpr std::int32_t STORY_READ_INTERVAL_AT = 24;

}  // namespace

RootDocument source(const std::filesystem::path& data_root) { return root_document(data_root, SOURCE_REF); }

StoryReadView::StoryReadView(quest_ui_actions::QuestUIActionSession& session)
    : s(session), r(session.reader()), pins(source(session.sources().data_root).document) {
    for (const char* key : {"game_assembly_sha256", "metadata_sha256"}) {
        const json& pinned = value_of(*pins, key);
        if (!pinned.is_string() || pinned != value_of(s.plan(), key)) story_read_refuse(MSG_REVISION);
    }
    const json& label = value_of(*pins, "source_hash");
    if (!label.is_string() || value_of(value_of(*story_ui::story_source(session.sources().data_root).document, "server_page_source"), "source_hash") != label) {
        story_read_refuse(MSG_DEPENDENCY);
    }
}

const json& StoryReadView::shape(const std::string& name) const {
    for (const json& row : array_or_empty(value_of(*pins, "classes"))) {
        if (text_is(row, "name", name)) return row;
    }
    story_read_refuse(std::string(MSG_OBJECT) + name);
}

const std::map<std::string, std::int32_t>& StoryReadView::validated(std::uint64_t klass, const std::string& name) {
    if (const auto it = checked.find(klass); it != checked.end()) return it->second;
    const json& row = shape(name);
    const std::string wanted_ns = value_text(value_of(row, "namespace"));
    const json& count = value_of(row, "field_count");
    if (r.class_name(klass) != std::make_pair(name, wanted_ns) || !count.is_number_integer() ||
        r.field_count(klass) != count.get<std::uint64_t>()) {
        story_read_refuse(std::string(MSG_OBJECT) + name);
    }
    std::map<std::string, std::int32_t> offsets;
    for (const json& f : array_or_empty(value_of(row, "fields"))) {
        const json& index = value_of(f, "index");
        const json& offset = value_of(f, "offset");
        const json& code = value_of(value_of(f, "type"), "type_code");
        if (!index.is_number_integer() || !offset.is_number_integer() || !code.is_number_integer()) story_read_refuse(std::string(MSG_OBJECT) + name);
        const mini_torvek::FieldEntry live = r.field_entry(klass, index.get<std::uint64_t>());
        if (live.name != value_text(value_of(f, "name")) || live.owner != klass || live.offset != offset.get<std::int32_t>() ||
            static_cast<int>(r.field_type_code(klass, index.get<std::uint64_t>())) != code.get<int>()) {
            story_read_refuse(std::string(MSG_OBJECT) + name);
        }
        offsets[live.name] = live.offset;
    }
    return checked[klass] = std::move(offsets);
}

const std::map<std::string, std::int32_t>& StoryReadView::fields(std::uint64_t pointer, const std::string& name) {
    if (pointer == 0) story_read_pending(MSG_NOT_PRESENT);
    return validated(r.u64(pointer), name);
}

std::uint64_t StoryReadView::ref(std::uint64_t pointer, const std::string& name, const std::string& field) {
    const auto& offsets = fields(pointer, name);
    const auto it = offsets.find(field);
    if (it == offsets.end()) story_read_refuse(std::string(MSG_OBJECT) + name);
    return story_read_word(s.watch(pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second)), 8), 0, 8);
}

json StoryReadView::read(const json& frame, const mini_torvek::CharacterContext& context) {
    // The game's own page transfer code, as pinned.
    for (const json& m : array_or_empty(value_of(*pins, "methods"))) {
        const json& rva = value_of(m, "rva");
        std::string expected;
        try {
            expected = base::from_hex(value_text(value_of(m, "raw_hex")));
        } catch (const std::exception&) {
            story_read_refuse(MSG_TRANSFER);
        }
        if (!rva.is_number_integer() || rva.get<std::int64_t>() < 0 || expected.empty() ||
            s.watch(s.base() + rva.get<std::uint64_t>(), expected.size()) != expected) {
            story_read_refuse(MSG_TRANSFER);
        }
    }

    // The character's own singleton, then down to the replicated story box.
    const std::string singleton_name = "IntegrationSingleton";
    const json& singleton_row = shape(singleton_name);
    const std::uint64_t singleton_class = mini_torvek::detail::class_of(r, s.base(), singleton_row);
    const auto& singleton_fields = validated(singleton_class, singleton_name);
    const auto instance_at = singleton_fields.find("instance");
    if (instance_at == singleton_fields.end()) story_read_refuse(std::string(MSG_OBJECT) + singleton_name);
    const std::uint64_t statics = story_read_word(s.watch(singleton_class + STORY_READ_STATICS_AT, 8), 0, 8);
    if (statics == 0) story_read_pending(MSG_SINGLETON);
    const std::uint64_t singleton =
        story_read_word(s.watch(statics + static_cast<std::uint64_t>(static_cast<std::int64_t>(instance_at->second)), 8), 0, 8);
    if (singleton == 0 || singleton != context.chain[1]) story_read_pending(MSG_SINGLETON);
    const std::uint64_t system = ref(singleton, singleton_name, "<Replicated>k__BackingField");
    const std::uint64_t entity = ref(system, "ReplicatedSystem", "<SingularReplicatedEntity>k__BackingField");
    const auto& entity_fields = fields(entity, "SingularReplicatedEntity");
    const auto state_at = entity_fields.find("StoryBoxReplicatedUpdateState");
    if (state_at == entity_fields.end()) story_read_refuse(std::string(MSG_OBJECT) + "SingularReplicatedEntity");
    if (story_read_word(s.watch(entity + static_cast<std::uint64_t>(static_cast<std::int64_t>(state_at->second)), 1), 0, 1) == 0) {
        story_read_pending(MSG_NOT_PRESENT);
    }
    const std::uint64_t story = ref(entity, "SingularReplicatedEntity", "StoryBoxReplicated");
    const std::uint64_t list = ref(story, "StoryBoxReplicated", "Pages");
    if (list == 0) story_read_pending(MSG_NOT_PRESENT);

    // The page list: exactly the generic List with its three counters.
    const std::uint64_t list_class = r.u64(list);
    if (r.class_name(list_class) != std::make_pair(std::string("List`1"), std::string("System.Collections.Generic"))) {
        story_read_refuse(MSG_COLLECTION);
    }
    const mini_torvek::FieldLayout* items_field = nullptr;
    const mini_torvek::FieldLayout* size_field = nullptr;
    const mini_torvek::FieldLayout* version_field = nullptr;
    for (const mini_torvek::FieldLayout& f : r.layout(list_class).fields) {
        const std::string bare = mini_torvek::strip_underscores(f.name);
        if (bare == "items") items_field = &f;
        if (bare == "size") size_field = &f;
        if (bare == "version") version_field = &f;
    }
    if (items_field == nullptr || size_field == nullptr || version_field == nullptr || items_field->type_code != mini_torvek::TYPE_SZARRAY ||
        size_field->type_code != mini_torvek::TYPE_I4 || version_field->type_code != mini_torvek::TYPE_I4) {
        story_read_refuse(MSG_COLLECTION_LAYOUT);
    }
    const auto at = [&](const mini_torvek::FieldLayout* f) { return list + static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset)); };
    const auto count = static_cast<std::int32_t>(story_read_word(s.watch(at(size_field), 4), 0, 4));
    const auto version = static_cast<std::int32_t>(story_read_word(s.watch(at(version_field), 4), 0, 4));
    if (count < 1 || count > PAGE_LIMIT) story_read_pending(MSG_PAGES_BOUND);
    const std::uint64_t items = story_read_word(s.watch(at(items_field), 8), 0, 8);
    const auto array = s.array(items, std::string("StoryBoxPageReplicatedData[]"), STORY_READ_PAGE_SIZE, PAGE_ARRAY_LIMIT);
    const auto& page_fields = validated(r.u64(r.u64(items) + STORY_READ_ELEMENT_CLASS_AT), "StoryBoxPageReplicatedData");
    const auto text_at = page_fields.find("Text");
    const auto interval_at = page_fields.find("Interval");
    if (text_at == page_fields.end() || interval_at == page_fields.end() || text_at->second != STORY_READ_TEXT_AT ||
        interval_at->second != STORY_READ_INTERVAL_AT || array.element_size != STORY_READ_PAGE_SIZE ||
        static_cast<std::uint64_t>(count) > array.length) {
        story_read_refuse(MSG_PAGE_LAYOUT);
    }
    story_ui::StoryView strings(s);
    json pages = json::array();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string bytes = s.watch(items + STORY_READ_ARRAY_DATA_AT + STORY_READ_PAGE_SIZE * static_cast<std::uint64_t>(i), STORY_READ_PAGE_SIZE);
        const float interval = std::bit_cast<float>(static_cast<std::uint32_t>(story_read_word(bytes, 8, 4)));
        if (!std::isfinite(interval) || interval < 0) story_read_refuse(MSG_INTERVAL);
        pages.push_back({{"content", strings.text(story_read_word(bytes, 0, 8))}, {"stay_interval", static_cast<double>(interval)}});
    }
    s.assert_stable();

    const std::string label = value_text(value_of(*pins, "source_hash"));
    const json& now = value_of(frame, "now");
    return {{"confirmed", true},
            {"source", SOURCE_NAME},
            {"source_hash", label},
            {"source_version",
             {{"game_assembly_sha256", value_of(*pins, "game_assembly_sha256")}, {"metadata_sha256", value_of(*pins, "metadata_sha256")}}},
            {"source_refs", json::array({std::string(SOURCE_REF) + "#" + label})},
            {"observed_at", is_present(frame, "now") ? now : value_of(frame, "captured_at")},
            {"session_id", value_of(frame, "session_id")},
            {"character_id", value_of(frame, "character_id")},
            {"process_started_at", value_of(frame, "process_started_at")},
            {"root_chain", json::array({singleton, system, entity, story, list, items})},
            {"list_version", version},
            {"pages", pages},
            {"pages_fingerprint", story_ui::digest(pages)},
            {"server_quest_owner_read", false}};
}

std::string source_label(const std::filesystem::path& data_root) { return value_text(value_of(*source(data_root).document, "source_hash")); }

}  // namespace torvek2::story_read
