#include "torvek2/observers/direct_dialogue_operands.hpp"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding_types.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::direct_dialogue_operands {

using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

using mini_torvek::TYPE_BOOLEAN;
using mini_torvek::TYPE_STRING;
using mini_torvek::TYPE_CLASS;
using mini_torvek::TYPE_GENERICINST;
constexpr std::uint32_t STATIC_ATTRIBUTE = 0x10;
constexpr std::string_view OPTIONAL_NAME = "Optional`1";
constexpr std::string_view OPTIONAL_NAMESPACE = "MM.QDBL.Definitions.ValueType";
constexpr std::string_view ROOT_ACTIONS[] = {"AcceptQuestDialogueActionData", "AchieveQuestObjectiveDialogueActionData"};

std::uint64_t word(std::string_view bytes, std::size_t at = 0, int width = 8) { return mini_torvek::little_endian(bytes, at, width); }
std::uint32_t kind_of(std::string_view type_record) { return static_cast<std::uint32_t>((word(type_record, 8, 4) >> 16) & 0xFF); }

[[noreturn]] void refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

const json& type_of(const json& field) { return value_of(field, "type"); }
std::int64_t code_of(const json& field) { return integer_field(type_of(field), "type_code").value_or(-1); }
bool is_static(const json& field) { return (integer_field(type_of(field), "attrs").value_or(0) & STATIC_ATTRIBUTE) != 0; }

// A field's label: the name inside an auto-property's angle brackets.
std::string label_of(const std::string& name) {
    if (name.starts_with('<')) {
        if (const auto close = name.find('>'); close != std::string::npos) return name.substr(1, close - 1);
    }
    return name;
}

// The written form of a generic runtime name ("Optional/1").
bool generic_named(const json& type, std::string_view slashed, std::string_view ns) {
    std::string name = value_text(value_of(type, "name"));
    if (const auto grave = name.find('`'); grave != std::string::npos) name[grave] = '/';
    return name == slashed && text_is(type, "namespace", ns);
}

bool action_argument(const json& argument) {
    return value_of(argument, "definition_index") == ACTION_TYPE;
}

bool list_of_actions(const json& type) {
    const json& arguments = value_of(type, "arguments");
    return generic_named(type, "IReadOnlyList/1", "System.Collections.Generic") && arguments.is_array() && arguments.size() == 1 &&
           action_argument(arguments[0]);
}

mini_torvek::MemorySession& memory_of(dialogue_binding::DialogueBindingSession& session) { return session; }

// How a node reads one declared instance field of its class: worked out
// once per declaration row. The declarations document is kept for the life
// of the process, so its rows stay where they are and name their plans.
struct FieldPlan {
    enum class Kind { text, reference, optional, list, unread };
    Kind kind = Kind::unread;
    const json* row = nullptr;
    std::string name;
    std::string label;
    std::optional<std::uint64_t> offset;  // none: a row without a numeric offset, read as written (and refused so)

    std::uint64_t at(std::uint64_t address) const { return address + (offset ? *offset : value_of(*row, "offset").get<std::uint64_t>()); }
};

const std::vector<FieldPlan>& field_plans(const json& schema);

class TreeRead {
public:
    TreeRead(dialogue_binding::DialogueBindingSession& session, const json& declarations) : session_(session), declarations_(declarations) {}

    json node(std::uint64_t address, std::set<std::uint64_t>& ancestors, int depth) {
        if (depth > DEPTH_LIMIT || (!read_.contains(address) && read_.size() >= OBJECT_LIMIT)) refuse(EXCEEDS_BOUND);
        if (ancestors.contains(address)) refuse(REFERENCE_CYCLE);
        read_.insert(address);
        const std::uint64_t klass = word(session_.watch(address, 8));
        const auto [name, ns] = session_.reader().class_name(klass);
        json row = json::object();
        row["type"] = name;
        row["namespace"] = ns;
        row["explicit_operands"] = json::object();
        row["branches"] = json::array();
        row["root_effect_owner"] = false;
        row["decoded"] = false;
        row["unread_fields"] = json::array();
        const json* schema = nullptr;
        for (const json& candidate : array_or_empty(value_of(declarations_, "classes"))) {
            if (text_is(candidate, "name", name) && text_is(candidate, "namespace", ns)) schema = &candidate;
        }
        if (schema == nullptr || ns != ACTION_NAMESPACE) {
            row["missing"] = json::array({NOT_IN_SOURCE});
            return row;
        }
        // A class and its declaration are validated once per session: a
        // tree holds many nodes of the same few classes, read after read.
        session_.validate_apart_once(klass, *schema);
        session_.window_object(address, klass);
        const std::vector<FieldPlan>& plans = field_plans(*schema);
        window_texts(address, plans);
        row["decoded"] = true;
        bool quest_operand = false;
        ancestors.insert(address);
        json& operands = row["explicit_operands"];
        json& branches = row["branches"];
        json& unread = row["unread_fields"];
        for (const FieldPlan& field : plans) {
            quest_operand = quest_operand || field.name == "<QuestName>k__BackingField";
            const std::string& label = field.label;
            const std::uint64_t at = field.at(address);
            switch (field.kind) {
                case FieldPlan::Kind::text: {
                    const std::uint64_t text = word(session_.watch(at, 8));
                    json value;
                    if (text != 0) {
                        const std::optional<std::string> read = session_.reader().string(text);
                        strings_.emplace_back(text, read);
                        value = read.value_or(std::string());
                    }
                    operands[label] = std::move(value);
                    break;
                }
                case FieldPlan::Kind::reference:
                    branches.push_back(branch(label, json(), word(session_.watch(at, 8)), ancestors, depth));
                    break;
                case FieldPlan::Kind::optional:
                    branches.push_back(branch(label, json(), optional_continuation(session_, address, *schema, *field.row, OPERAND_MESSAGES), ancestors, depth));
                    break;
                case FieldPlan::Kind::list: {
                    const std::uint64_t list = word(session_.watch(at, 8));
                    std::size_t index = 0;
                    for (const std::uint64_t child : session_.refs(list, "IDialogueActionData", LIST_LIMIT)) {
                        branches.push_back(branch(label, index++, child, ancestors, depth));
                    }
                    break;
                }
                case FieldPlan::Kind::unread:
                    unread.push_back(label);
                    break;
            }
        }
        ancestors.erase(address);
        row["direct_quest_operand_declared"] = quest_operand;
        return row;
    }

    // Every noted string that no watched window holds, as it reads now (a
    // windowed one is read again with the other watched ranges).
    void recheck_strings() {
        // From the process itself, never from bytes read ahead of the walk.
        mini_torvek::Reader& reader = session_.reader();
        mini_torvek::ReadAhead* const ahead = reader.read_ahead();
        reader.set_read_ahead(nullptr);
        try {
            for (const auto& [pointer, text] : strings_) {
                if (!windowed_texts_.contains(pointer) && reader.string(pointer) != text) refuse(TEXT_CHANGED);
            }
        } catch (...) {
            reader.set_read_ahead(ahead);
            throw;
        }
        reader.set_read_ahead(ahead);
    }
    // Whether the watched range at `address` is a string window of this read.
    bool text_window(std::uint64_t address) const { return windowed_texts_.contains(address); }

private:
    // The object's string fields read in one batch (while the session
    // windows its reads), so each text is answered from its window.
    void window_texts(std::uint64_t address, const std::vector<FieldPlan>& plans) {
        std::vector<std::uint64_t> texts;
        for (const FieldPlan& field : plans) {
            if (field.kind != FieldPlan::Kind::text) continue;
            const std::uint64_t text = word(session_.watch(field.at(address), 8));
            if (text != 0) texts.push_back(text);
        }
        if (texts.empty()) return;
        const std::size_t before = session_.guards().size();
        if (!session_.window_strings(texts)) return;
        const auto& guards = session_.guards();
        for (std::size_t i = before; i < guards.size(); ++i) windowed_texts_.insert(guards[i].address);
    }

    // The child's own record (none of whose keys are these three), taken
    // whole rather than copied member by member.
    json branch(const std::string& label, const json& index, std::uint64_t child, std::set<std::uint64_t>& ancestors, int depth) {
        json out = child != 0 ? node(child, ancestors, depth + 1) : json::object();
        out["field"] = label;
        if (!index.is_null()) out["index"] = index;
        out["present"] = child != 0;
        return out;
    }

    dialogue_binding::DialogueBindingSession& session_;
    const json& declarations_;
    std::set<std::uint64_t> read_;
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> strings_;
    std::set<std::uint64_t> windowed_texts_;  // strings read as watched windows
};

// Whether two trees are the same value of the same types throughout, so
// that they also write the same text (the library's equality takes 1 and
// 1.0 for the same).
bool same_tree(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (i.key() != j.key() || !same_tree(*i, *j)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_tree(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_number_float()) return a == b && std::signbit(a.get<double>()) == std::signbit(b.get<double>());
    return a == b;
}

// The digest of an operand tree: one the same as a tree digested lately is
// taken from then (a read digests the player's and the replicated side's
// tree, which are mostly one, and the next read the same again).
std::string structure_digest(const json& tree) {
    static std::mutex mutex;
    static std::vector<std::pair<json, std::string>> recent;  // the newest last
    constexpr std::size_t KEPT = 4;
    {
        const std::lock_guard lock(mutex);
        for (auto kept = recent.rbegin(); kept != recent.rend(); ++kept) {
            if (same_tree(kept->first, tree)) return kept->second;
        }
    }
    std::string digest = dialogue_binding::record_digest(tree);
    const std::lock_guard lock(mutex);
    if (recent.size() >= KEPT) recent.erase(recent.begin());
    recent.emplace_back(tree, digest);
    return digest;
}

}  // namespace

const json& operand_source(const std::filesystem::path& data_root) { return *root_document(data_root, SOURCE_REF).document; }

bool optional_action_type(const json& type, bool exact) {
    const json& arguments = value_of(type, "arguments");
    if (value_of(type, "type_code") != TYPE_GENERICINST || !generic_named(type, "Optional/1", OPTIONAL_NAMESPACE) || !arguments.is_array() ||
        arguments.size() != 1) {
        return false;
    }
    if (!exact) return value_of(arguments[0], "definition_index") == ACTION_TYPE && value_of(arguments[0], "type_code") == TYPE_CLASS;
    // Asked for every optional field of every node a walk decodes.
    static const json action = {{"type_code", TYPE_CLASS}, {"definition_index", ACTION_TYPE}, {"name", "IDialogueActionData"},
                                {"namespace", ACTION_NAMESPACE}, {"attrs", 0}};
    return arguments[0] == action;
}

namespace {

const std::vector<FieldPlan>& field_plans(const json& schema) {
    static std::mutex mutex;
    static std::map<const json*, std::unique_ptr<const std::vector<FieldPlan>>> made;
    const std::lock_guard lock(mutex);
    std::unique_ptr<const std::vector<FieldPlan>>& plans = made[&schema];
    if (plans) return *plans;
    auto out = std::make_unique<std::vector<FieldPlan>>();
    for (const json& field : array_or_empty(value_of(schema, "fields"))) {
        if (is_static(field)) continue;
        FieldPlan plan;
        plan.row = &field;
        plan.name = value_text(value_of(field, "name"));
        plan.label = label_of(plan.name);
        if (const json& offset = value_of(field, "offset"); offset.is_number()) plan.offset = offset.get<std::uint64_t>();
        const json& type = type_of(field);
        const std::int64_t code = code_of(field);
        if (code == TYPE_STRING) {
            plan.kind = FieldPlan::Kind::text;
        } else if (code == TYPE_CLASS && action_argument(type)) {
            plan.kind = FieldPlan::Kind::reference;
        } else if (code == TYPE_GENERICINST && optional_action_type(type)) {
            plan.kind = FieldPlan::Kind::optional;
        } else if (code == TYPE_GENERICINST && list_of_actions(type)) {
            plan.kind = FieldPlan::Kind::list;
        }
        out->push_back(std::move(plan));
    }
    plans = std::move(out);
    return *plans;
}

// The session's watched reads, counted, so a walk can tell whether every
// range it rested on joined the watch list (a range inside an object window
// does not).
class CountedWatch : public mini_torvek::WatchedSession {
public:
    explicit CountedWatch(mini_torvek::WatchedSession& session) : session_(session) {}
    const json& plan() const override { return session_.plan(); }
    std::uint64_t base() const override { return session_.base(); }
    std::string watch(std::uint64_t address, std::size_t size) override {
        ++count;
        return session_.watch(address, size);
    }
    std::size_t count = 0;

private:
    mini_torvek::WatchedSession& session_;
};

// Steps 1 to 3 of the inline continuation read: the closed Optional class of
// field `index` of `klass`, every read watched.
std::uint64_t closed_optional(dialogue_binding::DialogueBindingSession& session, mini_torvek::WatchedSession& watched, std::uint64_t klass,
                              std::int64_t index, const OptionalMessages& messages) {
    mini_torvek::Reader& reader = session.reader();
    const std::uint64_t table = word(watched.watch(klass + 128, 8));
    const std::uint64_t record = word(watched.watch(table + 32 * static_cast<std::uint64_t>(index) + 8, 8));
    const std::string type = watched.watch(record, 12);
    if (kind_of(type) != TYPE_GENERICINST) refuse(messages.field_type);
    const std::uint64_t generic = word(type);
    const std::uint64_t closed = generic == 0 ? 0 : word(watched.watch(generic + 24, 8));
    if (closed == 0 || reader.class_name(closed) != std::make_pair(std::string(OPTIONAL_NAME), std::string(OPTIONAL_NAMESPACE))) {
        refuse(messages.closed_class);
    }
    const std::uint64_t instance = word(watched.watch(generic + 8, 8));
    if (instance == 0 || word(watched.watch(instance, 8)) != 1) refuse(messages.arity);
    const std::uint64_t argv = word(watched.watch(instance + 8, 8));
    const std::uint64_t argument = argv == 0 ? 0 : word(watched.watch(argv, 8));
    bool domain = false;
    if (argument != 0 && kind_of(watched.watch(argument, 12)) == TYPE_CLASS) {
        try {
            domain = mini_torvek::type_definition_index(watched, argument) == ACTION_TYPE;
        } catch (const MemoryValueError&) {
            domain = false;
        }
    }
    if (!domain) refuse(messages.argument_domain);
    return closed;
}

}  // namespace

std::uint64_t optional_continuation(dialogue_binding::DialogueBindingSession& session, std::uint64_t object, const json& shape,
                                    const json& declared, const OptionalMessages& messages) {
    mini_torvek::Reader& reader = session.reader();
    const std::uint64_t klass = word(session.watch(object, 8));
    const std::int64_t index = integer_field(declared, "index").value_or(-1);
    const std::int64_t offset = integer_field(declared, "offset").value_or(-1);
    if (index < 0 || offset < 16) refuse(messages.span);

    // The field's runtime type: a generic instance whose closed class is the
    // Optional over the action interface. A field walked before on this
    // process is not walked again; its ranges join the watch list as read.
    std::uint64_t closed = 0;
    dialogue_binding::ContinuationMemo& memo = session.continuation_types();
    const auto key = std::make_pair(klass, index);
    if (const auto known = memo.find(key); known != memo.end()) {
        session.adopt_guards(known->second.ranges);
        // A read planned from this one reads them ahead, also without the memo.
        if (mini_torvek::ReadAhead* ahead = reader.read_ahead()) {
            for (const auto& range : known->second.ranges) ahead->touched.emplace_back(range.address, range.bytes.size());
        }
        closed = known->second.closed;
    } else {
        const std::size_t before = session.guards().size();
        CountedWatch watched(memory_of(session));
        closed = closed_optional(session, watched, klass, index, messages);
        const auto& guards = session.guards();
        if (guards.size() - before == watched.count) {
            memo[key] = {closed, {guards.begin() + static_cast<std::ptrdiff_t>(before), guards.end()}};
        }
    }

    static const std::vector<std::string> members = {"value", "<HasValue>k__BackingField"};
    const mini_torvek::ClassLayout& layout = reader.layout(closed, &members);
    if (reader.class_name(layout.parent_class) != std::make_pair(std::string("ValueType"), std::string("System"))) refuse(messages.not_value_type);
    if (layout.fields.size() != 2 || layout.fields[0].name != "value" || layout.fields[1].name != "<HasValue>k__BackingField" ||
        layout.fields[0].type_code != TYPE_CLASS || layout.fields[1].type_code != TYPE_BOOLEAN) {
        refuse(messages.named_fields);
    }

    // The inline width must fit the owner's span up to its next declared field.
    std::int64_t next = -1;
    for (const json& f : array_or_empty(value_of(shape, "fields"))) {
        const std::int64_t at = integer_field(f, "offset").value_or(-1);
        if (at > offset && (next < 0 || at < next)) next = at;
    }
    if (next < 0) {
        const json& size = value_of(shape, "type_definition_size_raw");
        next = size.is_array() && !size.empty() && size[0].is_number_integer() ? size[0].get<std::int64_t>() : 0;
    }
    const std::int64_t width = static_cast<std::int64_t>(layout.instance_size) - 16;
    const std::int64_t span = next - offset;
    const std::int64_t value_place = layout.fields[0].offset - 16;
    const std::int64_t flag_place = layout.fields[1].offset - 16;
    if (width <= 0 || width > span || value_place < 0 || value_place > width - 8 || flag_place < 0 || flag_place >= width ||
        (flag_place >= value_place && flag_place < value_place + 8)) {
        refuse(messages.span);
    }
    const std::string bytes = session.watch(object + static_cast<std::uint64_t>(offset), static_cast<std::size_t>(width));
    const auto flag = static_cast<unsigned char>(bytes[static_cast<std::size_t>(flag_place)]);
    if (flag > 1) refuse(messages.presence);
    if (flag == 0) return 0;  // the value bytes are stale: never read as a reference
    const std::uint64_t value = word(bytes, static_cast<std::size_t>(value_place));
    if (value == 0) refuse(messages.null_value);
    return value;
}

json read_direct_dialogue_operands(dialogue_binding::DialogueBindingSession& session, std::uint64_t action) {
    const json& declarations = operand_source(session.sources().data_root);
    if (value_of(declarations, "game_assembly_sha256") != value_of(session.plan(), "game_assembly_sha256") ||
        value_of(declarations, "metadata_sha256") != value_of(session.plan(), "metadata_sha256")) {
        refuse(SOURCE_VERSION_CHANGED);
    }
    const std::size_t watched_before = session.guards().size();
    if (action == 0) refuse(POINTER_REQUIRED);
    TreeRead tree(session, declarations);
    std::set<std::uint64_t> ancestors;
    json root = tree.node(action, ancestors, 0);

    // Only the ranges this read added are read again here; the caller's final
    // check reads them all once more.
    const auto& guards = session.guards();
    if (guards.size() > watched_before) {
        std::vector<std::string> now;
        std::vector<platform::ReadRange> ranges;
        now.reserve(guards.size() - watched_before);
        for (std::size_t i = watched_before; i < guards.size(); ++i) {
            now.emplace_back(guards[i].bytes.size(), '\0');
            ranges.push_back({guards[i].address, now.back().data(), now.back().size(), 0});
        }
        session.reader().read_ranges(ranges);
        // Another watched range first, as when texts were read on their own after this check.
        for (const bool texts : {false, true}) {
            for (std::size_t i = watched_before; i < guards.size(); ++i) {
                if (tree.text_window(guards[i].address) == texts && now[i - watched_before] != guards[i].bytes) {
                    refuse(texts ? TEXT_CHANGED : CHANGED_DURING_READ);
                }
            }
        }
    }
    tree.recheck_strings();

    const std::string revision = structure_digest(root);
    bool root_action = false;
    for (const std::string_view type : ROOT_ACTIONS) root_action = root_action || text_is(root, "type", type);
    const bool target_absent = root_action && flag_is_true(root, "decoded");
    root["source"] = SOURCE;
    json& version = root["source_version"] = json::object();
    version["game_assembly_sha256"] = value_of(declarations, "game_assembly_sha256");
    version["metadata_sha256"] = value_of(declarations, "metadata_sha256");
    root["stable"] = true;
    root["enclosing_dialogue_roots_required"] = true;
    root["structure_revision"] = revision;
    root["root_quest_target_operand_absent"] = target_absent;
    root["conditions_evaluated"] = false;
    root["definition_id_inferred"] = false;
    root["game_inputs"] = 0;
    root["memory_writes"] = 0;
    return root;
}

}  // namespace torvek2::direct_dialogue_operands
