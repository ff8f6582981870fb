#include "torvek2/observers/dialogue_binding.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/observers/direct_dialogue_operands.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/observers/direct_dialogue_source.hpp"
#include "torvek2/observers/kept_ranges.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::dialogue_binding {

using nlohmann::json;

namespace {

constexpr std::string_view PROGRESS_OWNER_KEYS[] = {"node_id", "quest_id",       "instance_id",    "accept_time",
                                                    "step_id", "objective_index", "source_revision"};
constexpr std::string_view OBJECTIVE_CONDITIONS[] = {"QuestObjectiveInProgressDialogueConditionData", WAITING_FOR_ACHIEVE};

bool supported(std::string_view type) {
    return std::find(std::begin(SUPPORTED_CONDITIONS), std::end(SUPPORTED_CONDITIONS), type) != std::end(SUPPORTED_CONDITIONS);
}

bool objective_condition(std::string_view type) {
    return std::find(std::begin(OBJECTIVE_CONDITIONS), std::end(OBJECTIVE_CONDITIONS), type) != std::end(OBJECTIVE_CONDITIONS);
}

// A record of the snapshot, or null when it was not read.
const json& record(const json& snapshot, std::string_view key) {
    const json& value = value_of(snapshot, key);
    static const json none;
    return value.is_object() ? value : none;
}

// Exactly true, or exactly false: a value that was not read is neither.
bool exactly(const json& record, std::string_view key, bool want) {
    const json& value = value_of(record, key);
    return value.is_boolean() && value.get<bool>() == want;
}

// Both present and equal.
bool same_present(const json& a, const json& b) { return !a.is_null() && a == b; }

void add_missing(std::vector<std::string>& reasons, const std::vector<std::string>& more) {
    for (const std::string& reason : more) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    }
}

}  // namespace

const json& dialogue_rules(const std::filesystem::path& data_root) {
    // The root document cache keeps the parsed document for the process.
    return *root_document(data_root, RULES_REF).document;
}

const json& direct_dialogue_source(const std::filesystem::path& data_root) { return *root_document(data_root, DIRECT_SOURCE_REF).document; }

// ---- the session ----

namespace {

using mini_torvek::MemoryValueError;

using mini_torvek::TYPE_BOOLEAN;
using mini_torvek::TYPE_U1;
using mini_torvek::TYPE_I4;
using mini_torvek::TYPE_U4;
using mini_torvek::TYPE_I8;
using mini_torvek::TYPE_U8;
using mini_torvek::TYPE_STRING;
using mini_torvek::TYPE_SZARRAY;
constexpr std::uint32_t STATIC_ATTRIBUTE = 0x10;
constexpr std::string_view MANUAL_MEMORY = "Silvervine.ManualMemory";
constexpr std::string_view READ_ONLY_LIST = "MMReadOnlyList`1";
constexpr std::string_view LIST = "MMList`1";

std::uint8_t code_of(const json& field_row) { return value_of(value_of(field_row, "type"), "type_code").get<std::uint8_t>(); }

std::uint64_t word(const std::string& bytes, std::size_t at = 0, std::size_t width = 8) {
    return mini_torvek::little_endian(bytes, at, static_cast<int>(width));
}

std::int64_t signed_word(const std::string& bytes, std::size_t at, std::size_t width) {
    const std::uint64_t v = word(bytes, at, width);
    if (width == 8) return static_cast<std::int64_t>(v);
    const std::uint64_t sign = std::uint64_t{1} << (8 * width - 1);
    return static_cast<std::int64_t>((v ^ sign) - sign);
}

// The one class row of `doc` with this name (and namespace); null for none.
const json* class_in(const json& doc, const std::string& name, const std::optional<std::string>& ns, std::string_view ambiguous) {
    const json* found = nullptr;
    for (const json& row : array_or_empty(value_of(doc, "classes"))) {
        if (!text_is(row, "name", name) || (ns && !text_is(row, "namespace", *ns))) continue;
        if (found != nullptr) throw MemoryRefusal(std::string(ambiguous) + name);
        found = &row;
    }
    return found;
}

// The runtime name of a generic class as the documents write it ("MMList/1").
std::string written_name(std::string_view runtime) {
    std::string out(runtime);
    if (const auto grave = out.find('`'); grave != std::string::npos) out[grave] = '/';
    return out;
}

// Logs the reader's reads while it lives.
class LoggedReads {
public:
    LoggedReads(mini_torvek::Reader& reader, mini_torvek::Reader::ReadLog* log) : reader_(reader), outer_(reader.read_log()) {
        reader_.set_read_log(log);
    }
    ~LoggedReads() { reader_.set_read_log(outer_); }
    LoggedReads(const LoggedReads&) = delete;
    LoggedReads& operator=(const LoggedReads&) = delete;

private:
    mini_torvek::Reader& reader_;
    mini_torvek::Reader::ReadLog* outer_;  // the log set before, set again after
};

// Whether every logged range still holds the bytes it was read with, read
// from the process in one batched call; a range logged twice with different
// bytes, or a failed read, counts as changed.
bool log_unchanged(mini_torvek::Reader& reader, const mini_torvek::Reader::ReadLog& log) {
    std::map<std::pair<std::uint64_t, std::size_t>, const std::string*> distinct;
    for (const auto& [address, bytes] : log) {
        const auto [at, added] = distinct.emplace(std::make_pair(address, bytes.size()), &bytes);
        if (!added && *at->second != bytes) return false;
    }
    if (distinct.empty()) return true;
    std::vector<std::string> now;
    now.reserve(distinct.size());
    std::vector<platform::ReadRange> ranges;
    ranges.reserve(distinct.size());
    for (const auto& [range, bytes] : distinct) {
        now.emplace_back(range.second, '\0');
        ranges.push_back({range.first, now.back().data(), range.second, 0});
    }
    try {
        reader.read_ranges(ranges);
    } catch (const mini_torvek::MemoryOsError&) {
        return false;
    }
    std::size_t i = 0;
    for (const auto& [range, bytes] : distinct) {
        if (now[i++] != *bytes) return false;
    }
    return true;
}

}  // namespace

// ---- the kept stable read ----

struct ProvenDialogue::Basis {
    std::uint32_t pid = 0;
    std::string started_at;
    std::uint64_t module_base = 0;
    json assembly;
    json metadata;
    std::shared_ptr<const json> rules;
    std::shared_ptr<const json> direct;
    std::shared_ptr<const json> request;
    bool operator==(const Basis&) const = default;
};

struct ProvenDialogue::Proof {
    Basis basis;
    observers::KeptRanges ranges;
    std::shared_ptr<const std::vector<Guard>> guards;
    json snapshot;
    // Recalled only once a later walk read the very same ranges: a walk
    // that still learned class metadata from the process reads more than
    // the walks after it, and its extra ranges would only be read for
    // nothing on every recall.
    bool settled = false;
};

namespace {

// What a dialogue read of `session` rests on beside the process's bytes.
ProvenDialogue::Basis dialogue_basis(ui_layout_observer::CurrentUILayoutSession& session) {
    mini_torvek::Reader& r = session.reader();
    return {r.pid(),
            r.started_at_text(),
            session.base(),
            value_of(session.plan(), "game_assembly_sha256"),
            value_of(session.plan(), "metadata_sha256"),
            root_document(session.sources().data_root, RULES_REF).document,
            root_document(session.sources().data_root, DIRECT_SOURCE_REF).document,
            root_document(session.sources().data_root, direct_dialogue_request::SOURCE_REF).document};
}

// The largest merged run a kept read may hold (a dialogue read's ranges
// are a few hundred bytes each).
constexpr std::size_t PROOF_RUN_LIMIT = std::size_t{1} << 20;

}  // namespace

std::optional<json> ProvenDialogue::recall(ui_layout_observer::CurrentUILayoutSession& session, std::vector<Guard>& guards,
                                           const std::function<NameSourceCheck()>& name_check) {
    Recalled into;
    if (!recall(session, into, name_check)) return std::nullopt;
    guards = *into.guards;
    return std::move(*into.record);
}

bool ProvenDialogue::recall(ui_layout_observer::CurrentUILayoutSession& session, Recalled& into, const std::function<NameSourceCheck()>& name_check) {
    std::shared_ptr<const Proof> proof;
    {
        std::lock_guard lock(mutex_);
        proof = proof_;
    }
    if (!proof || !proof->settled || !(proof->basis == dialogue_basis(session))) return false;
    if (!proof->ranges.hold(session.reader(), false)) return false;
    // The record is copied once per holder; a later recall of the same kept
    // read only stamps it again.
    if (into.from != proof || !into.record) {
        into.record = std::make_shared<json>(proof->snapshot);
        into.from = proof;
    }
    into.guards = proof->guards;
    json& out = *into.record;
    const json observed = base::iso_utc(session.sources().time().utc_now());
    out["observed_at"] = observed;
    if (const auto component = out.find("request_component"); component != out.end() && component->is_object()) {
        (*component)["observed_at"] = observed;
    }
    out["static_name_binding"] = name_check().record;
    return true;
}

void ProvenDialogue::keep(ui_layout_observer::CurrentUILayoutSession& session, const mini_torvek::Reader::ReadLog& log,
                          const std::vector<Guard>& guards, const json& snapshot) {
    auto proof = std::make_shared<Proof>();
    if (!proof->ranges.merge(log, guards, PROOF_RUN_LIMIT)) {
        forget();
        return;
    }
    proof->basis = dialogue_basis(session);
    proof->guards = std::make_shared<const std::vector<Guard>>(guards);
    proof->snapshot = snapshot;
    std::lock_guard lock(mutex_);
    proof->settled = proof_ && proof_->basis == proof->basis && proof_->ranges.runs == proof->ranges.runs;
    proof_ = std::move(proof);
}

void ProvenDialogue::forget() {
    std::lock_guard lock(mutex_);
    proof_.reset();
}

DialogueBindingSession::DialogueBindingSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                               mini_torvek::ReadSources sources)
    : CurrentUILayoutSession(pid, std::move(stop), std::move(factory), std::move(sources)) {}

DialogueBindingSession::DialogueBindingSession(ui_layout_observer::CurrentUILayoutSession& from, Share, FieldMemo memo,
                                               ContinuationMemo continuations)
    : CurrentUILayoutSession(from, Share{}), continuations_(std::move(continuations)) {
    field_cache_ = std::move(memo);
}

const json& DialogueBindingSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    // A read asks for the same few shapes at every field: each is looked up
    // in the documents once per session.
    const ShapeProbe probe{name, ns ? std::optional<std::string_view>(*ns) : std::nullopt};
    if (const auto known = shapes_.find(probe); known != shapes_.end()) return *known->second;
    const json& row = document_shape(name, ns);
    shapes_.emplace(ShapeKey(name, ns), &row);
    return row;
}

const json& DialogueBindingSession::document_shape(const std::string& name, const std::optional<std::string>& ns) {
    const auto pinned = [this](const json& doc) {
        return value_of(doc, "game_assembly_sha256") == value_of(plan(), "game_assembly_sha256") &&
               value_of(doc, "metadata_sha256") == value_of(plan(), "metadata_sha256");
    };
    const json& rules = dialogue_rules(sources().data_root);
    if (!pinned(rules)) throw MemoryRefusal(std::string(MSG_SOURCE_REVISIONS));
    if (const json* row = class_in(rules, name, ns, MSG_AMBIGUOUS_TYPE)) return *row;
    const json& direct = direct_dialogue_source(sources().data_root);
    if (!pinned(direct)) throw MemoryRefusal(std::string(MSG_DIRECT_SOURCE_REVISIONS));
    if (const json* row = class_in(direct, name, ns, MSG_AMBIGUOUS_DIRECT_TYPE)) return *row;
    return CurrentUILayoutSession::source_shape(name, ns);
}

const json& DialogueBindingSession::field(std::uint64_t object, const std::string& owner, const std::string& name) {
    const json& shape = source_shape(owner);
    const std::uint64_t klass = reader().u64(object);
    // Validated once per class and shape in this session.
    if (const auto key = std::make_pair(klass, &shape); !validated_.contains(key)) {
        memory().fields(klass, shape);
        validated_.insert(key);
    }
    window_object(object, klass);
    if (const auto known = field_rows_.find(std::pair<const json*, std::string_view>(&shape, name)); known != field_rows_.end()) {
        return *known->second;
    }
    for (const json& row : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(row, "name", name)) {
            field_rows_.emplace(std::make_pair(&shape, name), &row);
            return row;
        }
    }
    throw MemoryRefusal(std::string(MSG_FIELD_NOT_DECLARED) + name);
}

std::uint64_t DialogueBindingSession::reference(std::uint64_t object, const std::string& owner, const std::string& name) {
    const json& row = field(object, owner, name);
    const std::uint8_t code = code_of(row);
    if (code != 18 && code != 21 && code != 28 && code != TYPE_SZARRAY) throw MemoryRefusal(std::string(MSG_UNEXPECTED_REFERENCE) + name);
    return word(watch(object + value_of(row, "offset").get<std::uint64_t>(), 8));
}

json DialogueBindingSession::primitive(std::uint64_t object, const std::string& owner, const std::string& name) {
    const json& row = field(object, owner, name);
    const std::uint64_t at = object + value_of(row, "offset").get<std::uint64_t>();
    switch (code_of(row)) {
        case TYPE_STRING: {
            const std::uint64_t text = word(watch(at, 8));
            if (text == 0) return nullptr;
            return reader().string(text).value_or(std::string());
        }
        case TYPE_BOOLEAN:
            return read_bool_watched(at);
        case TYPE_U1:
            return word(watch(at, 1), 0, 1);
        case TYPE_I4:
            return signed_word(watch(at, 4), 0, 4);
        case TYPE_U4:
            return word(watch(at, 4), 0, 4);
        case TYPE_I8:
            return signed_word(watch(at, 8), 0, 8);
        case TYPE_U8:
            return word(watch(at, 8));
        default:
            throw MemoryRefusal(std::string(MSG_UNEXPECTED_PRIMITIVE) + name);
    }
}

std::uint64_t DialogueBindingSession::string_reference(std::uint64_t object, const std::string& owner, const std::string& name) {
    const json& row = field(object, owner, name);
    if (code_of(row) != TYPE_STRING) throw MemoryRefusal(std::string(MSG_UNEXPECTED_PRIMITIVE) + name);
    return word(watch(object + value_of(row, "offset").get<std::uint64_t>(), 8));
}

bool DialogueBindingSession::state_present(std::uint64_t object, const std::string& owner, const std::string& name,
                                           const std::string& state_type) {
    const json& row = field(object, owner, name);
    const json& state = source_shape(state_type);
    const json* flag = nullptr;
    for (const json& f : array_or_empty(value_of(state, "fields"))) {
        if (text_is(f, "name", "hasValue")) flag = &f;
    }
    if (value_of(value_of(row, "type"), "definition_index") != value_of(state, "type_index") || flag == nullptr ||
        value_of(*flag, "offset") != 16 || code_of(*flag) != TYPE_BOOLEAN) {
        throw MemoryRefusal(std::string(MSG_PRESENCE_TYPE));
    }
    return read_bool_watched(object + value_of(row, "offset").get<std::uint64_t>());
}

json DialogueBindingSession::owned_roots(const mini_torvek::CharacterContext& context) {
    const std::uint64_t integration = context.chain[1];
    const std::uint64_t entity = context.chain[3];
    const std::uint64_t player = reference(entity, "SingularEntity", "IDialoguePlayerComponent");
    const std::uint64_t system = reference(integration, "IntegrationSingleton", "<Replicated>k__BackingField");
    const std::uint64_t replicated_entity = reference(system, "ReplicatedSystem", "<SingularReplicatedEntity>k__BackingField");
    const bool present =
        state_present(replicated_entity, "SingularReplicatedEntity", "DialoguePlayerReplicatedUpdateState", "ReplicatedUpdateState");
    const std::uint64_t replicated = present ? reference(replicated_entity, "SingularReplicatedEntity", "DialoguePlayerReplicated") : 0;
    return {{"player", player}, {"replicated", replicated}, {"replicated_present", present}};
}

json DialogueBindingSession::prompt_selections(std::uint64_t pointer) {
    json rows = json::array();
    if (pointer == 0) return rows;
    mini_torvek::Reader& r = reader();
    const std::uint64_t list_class = r.u64(pointer);
    // The list class's own fields, found once per class in this session (a
    // class of the process does not change while it runs).
    if (!prompt_list_ || prompt_list_->klass != list_class) {
        const mini_torvek::ClassLayout* base = nullptr;
        std::uint64_t klass = list_class;
        for (int walked = 0; walked < PROMPT_CLASS_WALK && klass != 0; ++walked) {
            const auto [runtime_name, ns] = r.class_name(klass);
            if ((runtime_name != READ_ONLY_LIST && runtime_name != LIST) || ns != MANUAL_MEMORY) throw MemoryRefusal(std::string(MSG_PROMPT_COLLECTION));
            std::vector<std::string> names;
            for (const json& f : array_or_empty(value_of(source_shape(written_name(runtime_name), std::string(MANUAL_MEMORY)), "fields"))) {
                if (!(value_of(value_of(f, "type"), "attrs").is_number_integer() &&
                      (value_of(value_of(f, "type"), "attrs").get<std::uint32_t>() & STATIC_ATTRIBUTE) != 0)) {
                    names.push_back(value_text(value_of(f, "name")));
                }
            }
            const mini_torvek::ClassLayout& layout = r.layout(klass, &names);
            if (runtime_name == READ_ONLY_LIST) {
                base = &layout;
                break;
            }
            klass = layout.parent_class;
        }
        if (base == nullptr) throw MemoryRefusal(std::string(MSG_PROMPT_BASE));
        std::set<std::string> have;
        for (const auto& f : base->fields) have.insert(f.name);
        if (base->fields.size() != 3 || have != std::set<std::string>{"size", "array", "version"}) throw MemoryRefusal(std::string(MSG_PROMPT_BASE));
        const auto member = [base](const char* name) -> const mini_torvek::FieldLayout& {
            for (const auto& f : base->fields) {
                if (f.name == name) return f;
            }
            throw MemoryRefusal(std::string(MSG_PROMPT_BASE));
        };
        const auto& array_field = member("array");
        const auto& size_field = member("size");
        const auto& version_field = member("version");
        if (array_field.type_code != TYPE_SZARRAY || size_field.type_code != TYPE_I4 || version_field.type_code != TYPE_I4) {
            throw MemoryRefusal(std::string(MSG_PROMPT_FIELDS));
        }
        prompt_list_ = PromptList{list_class, static_cast<std::uint64_t>(array_field.offset), static_cast<std::uint64_t>(size_field.offset),
                                  static_cast<std::uint64_t>(version_field.offset)};
    }
    const std::uint64_t array = word(watch(pointer + prompt_list_->array, 8));
    const std::int64_t count = signed_word(watch(pointer + prompt_list_->size, 4), 0, 4);
    watch(pointer + prompt_list_->version, 4);
    if (count < 0 || count > PROMPT_LIMIT) throw MemoryRefusal(std::string(MSG_PROMPT_BOUND));
    if (count == 0 && array == 0) return rows;

    static const std::string ELEMENT = "DialoguePromptSelectionData";
    const json& element = source_shape(ELEMENT);
    const json& size_raw = value_of(element, "type_definition_size_raw");
    const std::int64_t stride = (size_raw.is_array() && !size_raw.empty() ? size_raw[0].get<std::int64_t>() : 0) - 16;
    if (stride <= 0) throw MemoryRefusal(std::string(MSG_PROMPT_FIELDS));
    const auto shape = memory().array(array, ELEMENT + "[]", static_cast<std::uint32_t>(stride), PROMPT_ARRAY_LIMIT);
    if (shape.length < static_cast<std::uint64_t>(count)) throw MemoryRefusal(std::string(MSG_PROMPT_TRUNCATED));
    // The element class checked against its shape, and each element
    // field's place in the inline value, once per array class and shape.
    const std::uint64_t array_class = r.u64(array);
    if (!prompt_elements_ || prompt_elements_->array_class != array_class || prompt_elements_->shape != &element) {
        memory().fields(r.u64(array_class + 64), element);
        PromptElements made{array_class, &element, {}};
        for (const json& f : array_or_empty(value_of(element, "fields"))) {
            const json& attrs = value_of(value_of(f, "type"), "attrs");
            if (attrs.is_number_integer() && (attrs.get<std::uint32_t>() & STATIC_ATTRIBUTE) != 0) continue;
            made.places[value_text(value_of(f, "name"))] = {value_of(f, "offset").get<std::size_t>() - 16, code_of(f)};
        }
        prompt_elements_ = std::move(made);
    }
    watch(array + 24, 8);

    // Each element's fields by their place in the inline value.
    const auto& places = prompt_elements_->places;
    const auto place = [&places](const char* name, std::size_t width) {
        const auto it = places.find(name);
        if (it == places.end()) throw MemoryRefusal(std::string(MSG_FIELD_NOT_DECLARED) + name);
        return it->second.first + width;
    };
    const auto offset_of = [&places](const char* name) { return places.find(name)->second.first; };
    const json& type_values = value_of(source_shape("DialoguePromptSelectionType"), "enum_constants");
    // The elements first, so their keyword texts are read in one batch.
    std::vector<std::string> elements;
    std::vector<std::uint64_t> keywords;
    for (std::int64_t i = 0; i < count; ++i) {
        std::string bytes = watch(array + 32 + static_cast<std::uint64_t>(i * stride), static_cast<std::size_t>(stride));
        if (place("TargetKeywordName", 8) > bytes.size() || place("IsEnable", 1) > bytes.size() || place("Type", 4) > bytes.size() ||
            place("DialogueId", 8) > bytes.size()) {
            throw MemoryRefusal(std::string(MSG_PROMPT_FIELDS));
        }
        keywords.push_back(word(bytes, offset_of("TargetKeywordName"), 8));
        elements.push_back(std::move(bytes));
    }
    window_strings(keywords);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::string& bytes = elements[static_cast<std::size_t>(i)];
        const std::uint64_t keyword = keywords[static_cast<std::size_t>(i)];
        const auto enabled = static_cast<unsigned char>(bytes[offset_of("IsEnable")]);
        if (enabled > 1) throw MemoryRefusal(std::string(MSG_SELECTION_BOOLEAN));
        const std::int64_t type = signed_word(bytes, offset_of("Type"), 4);
        json type_name;
        int named = 0;
        if (type_values.is_object()) {
            for (const auto& [constant, value] : type_values.items()) {
                if (value.is_number_integer() && value.get<std::int64_t>() == type) {
                    type_name = constant;
                    ++named;
                }
            }
        }
        if (named != 1) throw MemoryRefusal(std::string(MSG_SELECTION_TYPE));
        json row = json::object();
        row["selection_index"] = i;
        json& type_row = row["type"] = json::object();
        type_row["value"] = type;
        type_row["name"] = std::move(type_name);
        json& keyword_name = row["keyword_name"];
        if (keyword != 0) keyword_name = r.string(keyword).value_or(std::string());
        row["dialogue_id"] = signed_word(bytes, offset_of("DialogueId"), 8);
        row["enabled"] = enabled == 1;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::int64_t DialogueBindingSession::inline_id(std::uint64_t object, const std::string& owner, const std::string& field, const std::string& type,
                                               const std::string& member) {
    const std::uint64_t klass = reader().u64(object);
    for (const InlineField& known : inline_fields_) {
        if (known.klass == klass && known.owner == owner && known.field == field && known.type == type && known.member == member) {
            return signed_word(watch(object + known.offset, known.width), 0, known.width);
        }
    }
    const std::int64_t value = inline_value(object, owner, field, type, member);
    // Checked: the field is declared inline of `type`, whose `member` is a
    // 32- or 64-bit integer at its start.
    const mini_torvek::FieldOffsets& offsets = memory().fields(klass, source_shape(owner));
    std::size_t width = 0;
    for (const json& row : array_or_empty(value_of(source_shape(type), "fields"))) {
        if (text_is(row, "name", member)) {
            width = code_of(row) == TYPE_I4 ? 4 : 8;
            break;
        }
    }
    inline_fields_.push_back({klass, owner, field, type, member, static_cast<std::uint64_t>(offsets.at(field)), width});
    return value;
}

void DialogueBindingSession::window_object(std::uint64_t object, std::uint64_t klass) {
    if (windowed_) object_window(object, klass);
}

bool DialogueBindingSession::window_strings(std::span<const std::uint64_t> pointers) {
    if (!windowed_) return false;
    string_windows(pointers);
    return true;
}

mini_torvek::FieldOffsets DialogueBindingSession::validate_apart(std::uint64_t klass, const json& shape) {
    auto kept = std::move(field_cache_);
    field_cache_.clear();
    try {
        mini_torvek::FieldOffsets offsets = fields(klass, shape);
        field_cache_ = std::move(kept);
        return offsets;
    } catch (...) {
        field_cache_ = std::move(kept);
        throw;
    }
}

void DialogueBindingSession::validate_apart_once(std::uint64_t klass, const json& shape) { validated_apart(klass, shape); }

const mini_torvek::FieldOffsets& DialogueBindingSession::validated_apart(std::uint64_t klass, const json& shape) {
    const auto key = std::make_pair(klass, &shape);
    if (const auto known = apart_validated_.find(key); known != apart_validated_.end()) return known->second;
    return apart_validated_.emplace(key, validate_apart(klass, shape)).first->second;
}

json DialogueBindingSession::play_data(std::uint64_t pointer) {
    if (pointer == 0) return nullptr;
    static const std::string OWNER = "DialoguePlayData";
    json out = {{"dialogue_id", inline_id(pointer, OWNER, "<Id>k__BackingField", "DialogueId", "id")},
                {"npc_id", inline_id(pointer, OWNER, "<NPCSheetId>k__BackingField", "NPCSheetId", "Id")},
                {"action", nullptr}};
    if (const std::uint64_t action = reference(pointer, OWNER, "<DialogueAction>k__BackingField"); action != 0) {
        const auto [type, ns] = reader().class_name(reader().u64(action));
        json record = {{"type", type}, {"namespace", ns}};
        if (type == "AcceptQuestDialogueActionData" || type == "AchieveQuestObjectiveDialogueActionData") {
            memory().fields(reader().u64(action), source_shape(type));
            record["direct_quest_identity"] = nullptr;
            record["branches"] = direct_dialogue_source::action_branches(*this, action, type);
            try {
                out["direct_action_structure"] = direct_dialogue_operands::read_direct_dialogue_operands(*this, action);
            } catch (const MemoryValueError& e) {
                out["direct_action_structure_error"] = e.what();
            }
        }
        out["action"] = std::move(record);
    }
    json conditions = json::array();
    const std::uint64_t list = reference(pointer, OWNER, "<DialogueConditionList>k__BackingField");
    const std::vector<std::uint64_t> items = memory().refs(list, "IDialogueConditionData", PROMPT_LIMIT);
    // Inside the dialogue read the condition objects come in one batched
    // window read and their quest names in one string batch; each stays
    // watched, so the final check covers them as before.
    std::vector<std::uint64_t> classes;
    if (windowed_) {
        classes = class_words(items);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> objects;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i] != 0 && classes[i] != 0) objects.emplace_back(items[i], classes[i]);
        }
        object_windows(objects);
    }
    std::vector<std::uint64_t> names(items.size(), 0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint64_t condition = items[i];
        const auto [type, ns] = reader().class_name(windowed_ ? classes[i] : reader().u64(condition));
        json row = {{"type", type}, {"namespace", ns}, {"action_owner", false}};
        if (supported(type)) {
            if (windowed_) {
                names[i] = string_reference(condition, type, "<QuestName>k__BackingField");
            } else {
                row["quest_name"] = primitive(condition, type, "<QuestName>k__BackingField");
            }
            if (objective_condition(type)) {
                row["step_id"] = primitive(condition, type, "<StepId>k__BackingField");
                row["objective_index"] = primitive(condition, type, "<ObjectiveIndex>k__BackingField");
            }
        }
        conditions.push_back(std::move(row));
    }
    if (windowed_) {
        window_strings(names);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!supported(conditions[i]["type"].get<std::string>())) continue;
            conditions[i]["quest_name"] = names[i] == 0 ? json() : json(reader().string(names[i]).value_or(std::string()));
        }
    }
    out["conditions"] = std::move(conditions);
    return out;
}

json DialogueBindingSession::current_dialogue() {
    mini_torvek::Reader& r = reader();
    clear_guards();
    // Windows only while this read runs, also when it fails.
    struct Windowed {
        bool& on;
        explicit Windowed(bool& flag) : on(flag) { on = true; }
        ~Windowed() { on = false; }
    } windowed(windowed_);
    // The ranges the last read of this process touched, read in one batch
    // first; the final proof below reads the process itself.
    mini_torvek::ReadAhead ahead;
    struct ReadingAhead {
        mini_torvek::Reader& reader;
        ~ReadingAhead() { reader.set_read_ahead(nullptr); }
    } reading_ahead{r};
    const std::string started_at = r.started_at_text();
    if (plans_) {
        ahead.load(r, *plans_, started_at);
        r.set_read_ahead(&ahead);
    }
    // Every byte the roots and identity rest on is logged, so the final
    // proof can tell in one batched read that walking them again would find
    // them as they are now.
    mini_torvek::Reader::ReadLog roots_log;
    // With a place to keep it, every byte the whole walk reads is logged too.
    mini_torvek::Reader::ReadLog walk_log;
    std::optional<LoggedReads> walk_logged;
    if (proven_) walk_logged.emplace(r, &walk_log);
    const std::uint64_t failures_before = r.failures();
    std::optional<mini_torvek::CharacterContext> walked;
    json identity;
    json roots;
    {
        const LoggedReads logged(r, &roots_log);
        walked = mini_torvek::active_context(r, base(), *character_plan_);
        identity = mini_torvek::detail::identity_value(r, walked->identity_pointer, identity_class_, identity_shape_);
        roots = owned_roots(*walked);
    }
    if (proven_) walk_log.insert(walk_log.end(), roots_log.begin(), roots_log.end());
    const mini_torvek::CharacterContext& context = *walked;
    const std::uint64_t player = roots.at("player").get<std::uint64_t>();
    const std::uint64_t replicated = roots.at("replicated").get<std::uint64_t>();
    // Member by member, in the order they are read.
    json out = json::object();
    out["source"] = SOURCE;
    out["observed_at"] = base::iso_utc(sources().time().utc_now());
    out["pid"] = r.pid();
    out["process_started_at"] = started_at;
    out["identity"] = identity;
    out["source_version"] = value_of(dialogue_rules(sources().data_root), "game_assembly_sha256");
    out["present"] = player != 0 && replicated != 0;
    out["static_name_binding"] = verify_name_source();
    out["game_inputs"] = 0;
    out["memory_writes"] = 0;
    std::uint64_t player_play = 0;
    if (player != 0) {
        static const std::string P = "DialoguePlayerComponent";
        json record = json::object();
        record["dialogue_index"] = primitive(player, P, "<DialogueIndex>k__BackingField");
        record["is_active"] = primitive(player, P, "<IsActive>k__BackingField");
        record["is_reloading"] = primitive(player, P, "<IsReloading>k__BackingField");
        record["triggered_by_quest_acceptable"] = primitive(player, P, "<IsTriggeredByQuestAcceptable>k__BackingField");
        record["current_npc_id"] = inline_id(player, P, "currentNPCSheetId", "NPCSheetId", "Id");
        record["target_object_id"] = inline_id(player, P, "<TargetObjectId>k__BackingField", "ChannelObjectId", "int64Value");
        if (json key = world_objects::read_nullable_entity_key(*this, player, source_shape(P), "targetEntityKey"); !key.is_null()) {
            record["target_entity_key"] = std::move(key);
        }
        player_play = reference(player, P, "<DialoguePlayData>k__BackingField");
        if (json play = play_data(player_play); !play.is_null()) record["play_data"] = std::move(play);
        out["player"] = std::move(record);
    }
    if (replicated != 0) {
        static const std::string R = "DialoguePlayerReplicated";
        json record = json::object();
        record["is_playing"] = primitive(replicated, R, "<IsPlaying>k__BackingField");
        record["dialogue_index"] = primitive(replicated, R, "<DialogueIndex>k__BackingField");
        record["prompt_index"] = primitive(replicated, R, "<PromptIndex>k__BackingField");
        record["triggered_by_quest_acceptable"] = primitive(replicated, R, "<IsTriggeredByQuestAcceptable>k__BackingField");
        record["prompt_type"] = enum_value(replicated, R, "<PromptType>k__BackingField", "DialoguePromptType");
        record["target_object_id"] = inline_id(replicated, R, "<TargetObjectId>k__BackingField", "ChannelObjectId", "int64Value");
        // The replicated twin mostly holds the player's own play data: the
        // same object, read once in this read, is the same record (its
        // ranges are watched from the first walk, so the final check covers
        // it all the same).
        const std::uint64_t play = reference(replicated, R, "<DialoguePlayData>k__BackingField");
        const auto& player_record = value_of(out, "player");
        if (play != 0 && play == player_play && player_record.contains("play_data")) {
            record["play_data"] = player_record.at("play_data");
        } else if (json read = play_data(play); !read.is_null()) {
            record["play_data"] = std::move(read);
        }
        record["selections"] = prompt_selections(reference(replicated, R, "<PromptSelections>k__BackingField"));
        out["replicated"] = std::move(record);
    }
    if (player != 0 && replicated != 0) {
        try {
            out["request_component"] = direct_dialogue_request::observe_direct_request_component(*this, context);
        } catch (const MemoryValueError& e) {
            out["request_component_error"] = e.what();
        }
    }

    // The final proof: the same roots and identity, read afresh (not from
    // the windows), and every watched byte.
    windowed_ = false;
    clear_windows();
    r.set_read_ahead(nullptr);
    walk_logged.reset();
    const bool walk_read_all = r.failures() == failures_before;
    if (plans_) plans_->keep(r.pid(), started_at, ahead);
    const bool roots_held = log_unchanged(r, roots_log);
    if (!roots_held) {
        const mini_torvek::CharacterContext again = mini_torvek::active_context(r, base(), *character_plan_);
        if (!(again == context) || owned_roots(again) != roots) throw mini_torvek::MapReadPending(std::string(MSG_ROOTS_CHANGED));
        if (mini_torvek::detail::identity_value(r, again.identity_pointer, identity_class_, identity_shape_) != identity) {
            throw mini_torvek::MapReadPending(std::string(MSG_IDENTITY_CHANGED));
        }
    }
    if (!guards_unchanged()) throw mini_torvek::MapReadPending(std::string(MSG_PROMPT_CHANGED));
    out["stable"] = true;
    // Only a read whose every range read in full, and whose roots held as
    // they were walked, stands for the next one.
    if (proven_ && walk_read_all && roots_held) {
        proven_->keep(*this, walk_log, guards(), out);
    } else if (proven_) {
        proven_->forget();
    }
    return out;
}

json DialogueBindingSession::verify_name_source() { return static_name_check(*this); }

json static_name_check(ui_layout_observer::CurrentUILayoutSession& session) {
    return name_source_check(value_of(dialogue_rules(session.sources().data_root), "static_name_binding"),
                             std::filesystem::path(session.reader().image()).parent_path());
}

json name_source_check(const json& binding, const std::filesystem::path& client_folder) {
    const json& range_row = value_of(binding, "source_range");
    const json& kind = value_of(binding, "kind");
    const json& blob = value_of(range_row, "blob");
    // Made only when the check refuses (it is asked at every dialogue read).
    const auto refused = [&kind](const json& source, std::string missing) {
        return json{{"verified", false}, {"kind", kind}, {"source", source}, {"missing", std::move(missing)}};
    };
    const mini_torvek::ClientByteRange range =
        mini_torvek::kept_client_byte_range(client_folder, blob, value_of(range_row, "offset"), value_of(range_row, "length"));
    if (range.fault == mini_torvek::ClientRangeFault::path) return refused(blob, "static_name_source_path_outside_client");
    if (range.fault == mini_torvek::ClientRangeFault::range) return refused(blob, "static_name_source_range_outside_bounds");
    // Hashed once per file identity: a name file replaced or written since is read again.
    std::error_code error;
    const mini_torvek::ClientRangeDigest read = mini_torvek::client_range_digest(range, error);
    if (error) return refused(range.file.string(), error.message());
    return {{"verified", read.length == range.length && read.sha256 == value_of(binding, "raw_sha256")},
            {"kind", kind},
            {"raw_sha256", read.sha256},
            {"source", range.file.string()},
            {"length", read.length},
            {"offset", range.offset}};
}

std::string record_digest(const json& record) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(record, style));
}

json dialogue_program_structure(const json& play_data) {
    json out = json::object();
    const json& action = value_of(play_data, "action");
    if (action.is_object()) {
        json kept = json::object();
        for (const char* key : {"type", "namespace", "branches"}) {
            if (action.contains(key)) kept[key] = action.at(key);
        }
        out["action"] = std::move(kept);
    } else {
        out["action"] = nullptr;
    }
    json conditions = json::array();
    for (const json& row : array_or_empty(value_of(play_data, "conditions"))) {
        json kept = json::object();
        for (const char* key : {"type", "namespace", "quest_name", "step_id", "objective_index"}) {
            if (row.is_object() && row.contains(key)) kept[key] = row.at(key);
        }
        conditions.push_back(std::move(kept));
    }
    out["conditions"] = std::move(conditions);
    return out;
}

std::string dialogue_fingerprint(const json& snapshot, bool include_program) {
    const json& player = record(snapshot, "player");
    const json& replicated = record(snapshot, "replicated");
    const json& play = record(replicated, "play_data");
    json digest_of = {{"present", value_of(snapshot, "present")},
                      {"is_active", value_of(player, "is_active")},
                      {"is_playing", value_of(replicated, "is_playing")},
                      {"dialogue_index", value_of(replicated, "dialogue_index")},
                      {"prompt_index", value_of(replicated, "prompt_index")},
                      {"dialogue_id", value_of(play, "dialogue_id")},
                      {"npc_id", value_of(play, "npc_id")},
                      {"selections", replicated.is_null() ? json::array() : value_of(replicated, "selections")},
                      {"target_object_id", value_of(player, "target_object_id")},
                      {"target_entity_key", value_of(player, "target_entity_key")}};
    if (include_program) digest_of["program_structure"] = play.is_null() ? json() : dialogue_program_structure(play);
    return record_digest(digest_of);
}

std::vector<std::string> condition_support_gaps(const json& play_data) {
    const json& conditions = value_of(play_data, "conditions");
    if (!conditions.is_array()) return {std::string(CONDITIONS_MISSING)};
    std::vector<std::string> gaps;
    for (const json& row : conditions) {
        const std::string type = value_text(value_of(row, "type"));
        if (!supported(type)) {
            gaps.push_back(std::string(CONDITION_UNSUPPORTED) + type);
            continue;
        }
        std::vector<const char*> needed = {"quest_name"};
        if (objective_condition(type)) needed.insert(needed.end(), {"step_id", "objective_index"});
        for (const char* field : needed) {
            if (!is_present(row, field)) gaps.push_back(std::string(CONDITION_PAYLOAD_MISSING) + type + ":" + field);
        }
    }
    return gaps;
}

std::vector<std::string> validate_current_dialogue(const json& snapshot, const json& frame) {
    std::vector<std::string> reasons;
    if (!text_is(snapshot, "source", SOURCE) || !exactly(snapshot, "stable", true)) reasons.emplace_back(STABLE_REQUIRED);
    const json& character = value_of(value_of(snapshot, "identity"), "character_id");
    if (character.is_null() || value_text(character) != value_text(value_of(frame, "character_id"))) {
        reasons.emplace_back(CHARACTER_MISMATCH);
    }
    if (!has_text(frame, "process_started_at") || value_of(snapshot, "process_started_at") != value_of(frame, "process_started_at")) {
        reasons.emplace_back(PROCESS_MISMATCH);
    }
    // The read is judged against the frame's capture, owned by the frame's
    // session and character.
    const json owner = {{"now", value_of(frame, "captured_at")},
                        {"session_id", value_of(frame, "session_id")},
                        {"character_id", value_of(frame, "character_id")}};
    const json read = {{"source", value_of(snapshot, "source")},
                       {"observed_at", value_of(snapshot, "observed_at")},
                       {"session_id", value_of(frame, "session_id")},
                       {"character_id", value_of(frame, "character_id")}};
    if (!evidence::fresh(read, owner)) reasons.emplace_back(NOT_CURRENT);

    const json& player = record(snapshot, "player");
    const json& replicated = record(snapshot, "replicated");
    if (!exactly(snapshot, "present", true) || player.is_null() || replicated.is_null()) {
        reasons.emplace_back(NOT_PRESENT);
        return reasons;
    }
    if (!exactly(player, "is_active", true) || !exactly(player, "is_reloading", false) || !exactly(replicated, "is_playing", true)) {
        reasons.emplace_back(NOT_SETTLED);
    }
    if (!same_present(value_of(player, "dialogue_index"), value_of(replicated, "dialogue_index"))) reasons.emplace_back(INDEX_MISMATCH);

    const json& player_play = record(player, "play_data");
    const json& replicated_play = record(replicated, "play_data");
    add_missing(reasons, condition_support_gaps(player_play));
    add_missing(reasons, condition_support_gaps(replicated_play));
    bool same_play = !player_play.is_null();
    for (const char* key : {"dialogue_id", "npc_id", "action", "conditions"}) {
        if (same_play && value_of(player_play, key) != value_of(replicated_play, key)) same_play = false;
    }
    if (!same_play) reasons.emplace_back(PLAY_DATA_MISMATCH);
    if (!same_present(value_of(player, "current_npc_id"), value_of(replicated_play, "npc_id"))) reasons.emplace_back(NPC_MISMATCH);
    const json& player_target = value_of(player, "target_object_id");
    const json& replicated_target = value_of(replicated, "target_object_id");
    if ((!player_target.is_null() || !replicated_target.is_null()) && player_target != replicated_target) {
        reasons.emplace_back(TARGET_MISMATCH);
    }
    return reasons;
}

std::pair<json, std::vector<std::string>> bind_current_selection(const json& snapshot, const json& current_ui, const json& descriptor) {
    const auto refuse = [](std::string_view reason) { return std::pair<json, std::vector<std::string>>{json(), {std::string(reason)}}; };
    const json& replicated = record(snapshot, "replicated");
    if (std::vector<std::string> gaps = condition_support_gaps(record(replicated, "play_data")); !gaps.empty()) {
        return {json(), std::move(gaps)};
    }
    const json& context = value_of(value_of(value_of(current_ui, "layout_snapshot"), "details"), "dialogue_context");
    const json& ui_prompt = value_of(context, "prompt_type");
    const json& prompt = value_of(replicated, "prompt_type");
    if (!same_present(value_of(ui_prompt, "value"), value_of(prompt, "value")) ||
        !same_present(value_of(ui_prompt, "name"), value_of(prompt, "name"))) {
        return refuse(PROMPT_TYPE_MISMATCH);
    }
    const json& rows = array_or_empty(value_of(context, "keyword_rows"));
    const json& selections = array_or_empty(value_of(replicated, "selections"));
    if (rows.size() != selections.size()) return refuse(PROMPT_COUNT_MISMATCH);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const char* key : {"selection_index", "type", "enabled"}) {
            if (!same_present(value_of(rows[i], key), value_of(selections[i], key))) return refuse(PROMPT_ORDER_MISMATCH);
        }
    }
    const json& keyword = value_of(descriptor, "keywordId");
    const json* bound = nullptr;
    int matches = 0;
    if (!is_blank(keyword)) {
        for (const json& row : rows) {
            if (value_of(row, "keyword_id") == keyword && same_present(value_of(row, "text"), value_of(descriptor, "displayName"))) {
                bound = &row;
                ++matches;
            }
        }
    }
    if (matches != 1) return refuse(DESCRIPTOR_NOT_UNIQUE);
    const json& index = value_of(*bound, "selection_index");
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0 || index.get<std::int64_t>() >= static_cast<std::int64_t>(selections.size())) {
        return refuse(SELECTION_INDEX_INVALID);
    }
    const json& selection = selections[index.get<std::size_t>()];
    if (!exactly(selection, "enabled", true) || !exactly(descriptor, "isEnable", true)) return refuse(KEYWORD_DISABLED);
    if (!exactly(value_of(descriptor, "onClickEvent"), "event_present", true)) return refuse(CALLBACK_MISSING);
    json out = selection;
    out["keyword_id"] = keyword;
    out["prompt_index"] = value_of(replicated, "prompt_index");
    out["dialogue_index"] = value_of(replicated, "dialogue_index");
    out["selection_identity_verified"] = true;
    return {std::move(out), {}};
}

json expected_dialogue_progress(const json& snapshot, const json& owner) {
    json out = json::object();
    for (const std::string_view key : PROGRESS_OWNER_KEYS) out[std::string(key)] = value_of(owner, key);
    out["kind"] = "ui_state";
    out["phase"] = PROGRESS_PHASE;
    out["fields"] = json::object();
    out["changed_fields"] = {{"dialogue_program_revision", dialogue_fingerprint(snapshot, true)}};
    return out;
}

json current_dialogue_effect(const json& snapshot, const json& frame, const json& node, const json& owner) {
    const json& character = value_of(value_of(snapshot, "identity"), "character_id");
    if (!text_is(snapshot, "source", SOURCE) || !exactly(snapshot, "stable", true) || character.is_null() ||
        value_text(character) != value_text(value_of(frame, "character_id")) ||
        !same_present(value_of(snapshot, "process_started_at"), value_of(frame, "process_started_at")) ||
        !same_present(value_of(owner, "node_id"), value_of(node, "id")) || !same_present(value_of(owner, "quest_id"), value_of(node, "quest_id"))) {
        return json();
    }
    json proof = json::object();
    for (const std::string_view key : PROGRESS_OWNER_KEYS) proof[std::string(key)] = value_of(owner, key);
    proof.update(json{{"kind", "ui_state"},
                      {"phase", PROGRESS_PHASE},
                      {"source", SOURCE},
                      {"observed_at", value_of(snapshot, "observed_at")},
                      {"session_id", value_of(frame, "session_id")},
                      {"character_id", value_of(frame, "character_id")},
                      {"process_started_at", value_of(snapshot, "process_started_at")},
                      {"confirmed", true},
                      {"owner_verified", true},
                      {"fields",
                       {{"dialogue_revision", dialogue_fingerprint(snapshot, false)},
                        {"dialogue_program_revision", dialogue_fingerprint(snapshot, true)},
                        {"dialogue_present", exactly(snapshot, "present", true)}}},
                      {"quest_completion_inferred", false}});
    return proof;
}

}  // namespace torvek2::dialogue_binding
