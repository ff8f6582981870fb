#include "mini_torvek/controller/job_kinds.hpp"

#include <stdexcept>

#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

void JobKinds::add(JobKind kind) {
    std::string name = kind.name;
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
