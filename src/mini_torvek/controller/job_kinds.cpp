#include "mini_torvek/controller/job_kinds.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

namespace {

// The written name of each kind, a table; each name is also the row's name.
constexpr std::pair<Kind, std::string_view> KIND_NAMES[] = {
    {Kind::map_move, "map_move"},
    {Kind::quest_queue, "quest_queue"},
    {Kind::dungeon, "dungeon"},
    {Kind::nightmare_drill, "nightmare_drill"},
    {Kind::fishing, "fishing"},
    {Kind::gather, "gather"},
    {Kind::processing, "processing"},
    {Kind::life_queue, "life_queue"},
    {Kind::bag_cleanup, "bag_cleanup"},
    {Kind::quick, "quick"},
    {Kind::music_action, "music_action"},
    {Kind::chat, "chat"},
    {Kind::music_queue, "music_queue"},
    {Kind::arbeit, "arbeit"},
};

}  // namespace

std::string_view kind_name(Kind kind) {
    for (const auto& [known, name] : KIND_NAMES) {
        if (known == kind) return name;
    }
    return {};
}

Kind kind_of(std::string_view name) {
    for (const auto& [kind, known] : KIND_NAMES) {
        if (known == name) return kind;
    }
    return Kind::other;
}

Kind record_kind(const nlohmann::json& record) {
    if (!record.is_object()) return Kind::other;
    const auto found = record.find("kind");
    return found != record.end() && found->is_string() ? kind_of(found->get_ref<const std::string&>()) : Kind::other;
}

void JobKinds::add(JobKind kind) {
    std::string name = kind.name;
    kind.kind = kind_of(name);
    if (name.empty() || !rows_.emplace(name, std::move(kind)).second) {
        throw std::logic_error("job kind registered twice or without a name: " + name);
    }
}

const JobKind* JobKinds::find(std::string_view name) const {
    const auto found = rows_.find(name);
    return found == rows_.end() ? nullptr : &found->second;
}

const JobKind& JobKinds::require(std::string_view name, std::string_view refusal) const {
    const JobKind* row = find(name);
    if (!row) throw MiniError(refusal);
    return *row;
}

std::vector<std::string> JobKinds::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

}  // namespace mini_torvek
