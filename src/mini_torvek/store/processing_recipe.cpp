#include "mini_torvek/store/processing_recipe.hpp"

#include <utility>

namespace mini_torvek {

using nlohmann::json;

namespace {

bool whole(const json& value) {
    return value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT64_MAX);
}

// The list as the record reads it, none when one entry is anything else.
std::optional<std::vector<RecipeMaterial>> materials_of(const json& list) {
    if (!list.is_array()) return std::nullopt;
    std::vector<RecipeMaterial> out;
    for (const json& m : list) {
        if (!m.is_object() || m.size() != 2 || !m.contains("name") || !m["name"].is_string() || !m.contains("required") ||
            !whole(m["required"])) {
            return std::nullopt;
        }
        out.push_back({m["name"].get<std::string>(), m["required"].get<std::int64_t>()});
    }
    return out;
}

json materials_json(const std::vector<RecipeMaterial>& materials) {
    json list = json::array();
    for (const RecipeMaterial& m : materials) list.push_back({{"name", m.name}, {"required", m.required}});
    return list;
}

// A member as the row wrote it (null when absent).
json written_text(const ProcessingRecipe& r, const std::optional<std::string>& field, const char* key) {
    return field ? json(*field) : r.other.value(key, json());
}

json written_materials(const ProcessingRecipe& r) {
    return r.materials ? materials_json(*r.materials) : r.other.value("materials", json());
}

}  // namespace

std::optional<ProcessingRecipe> ProcessingRecipe::of(const json& row) {
    if (!row.is_object()) return std::nullopt;
    ProcessingRecipe out;
    for (auto it = row.begin(); it != row.end(); ++it) {
        // Named here, not bound: a lambda below reads them.
        const std::string& key = it.key();
        const json& value = it.value();
        const auto text = [&](std::optional<std::string>& field) {
            if (value.is_string()) {
                field = value.get<std::string>();
            } else {
                out.other[key] = value;
            }
        };
        // A member the row gives as null stays in the row as null.
        const auto number = [&](json& field) {
            field = value;
            if (value.is_null()) out.other[key] = nullptr;
        };
        if (key == "id") {
            text(out.id);
        } else if (key == "name") {
            text(out.name);
        } else if (key == "group") {
            text(out.group);
        } else if (key == "required_facility_level") {
            number(out.required_facility_level);
        } else if (key == "output_per_batch") {
            number(out.output_per_batch);
        } else if (key == "displayed_processing_seconds") {
            number(out.displayed_processing_seconds);
        } else if (key == "materials") {
            out.materials = materials_of(value);
            if (!out.materials) out.other[key] = value;
        } else {
            out.other[key] = value;
        }
    }
    return out;
}

ProcessingRecipe ProcessingRecipe::read(const json& row) { return of(row).value_or(ProcessingRecipe{}); }

std::optional<std::vector<GivenMaterial>> ProcessingRecipe::given_materials() const {
    std::vector<GivenMaterial> out;
    if (materials) {
        for (const RecipeMaterial& m : *materials) out.push_back({m.name, m.required});
        return out;
    }
    const auto list = other.find("materials");
    if (list == other.end() || !list->is_array()) return std::nullopt;
    for (const json& m : *list) {
        if (m.is_object()) {
            out.push_back({m.value("name", json()), m.value("required", json())});
        } else {
            out.push_back({});
        }
    }
    return out;
}

json ProcessingRecipe::to_json() const {
    json row = other;
    const auto put_text = [&](const char* key, const std::optional<std::string>& field) {
        if (field) row[key] = *field;
    };
    put_text("id", id);
    put_text("name", name);
    put_text("group", group);
    const auto put_number = [&](const char* key, const json& field) {
        if (!field.is_null()) row[key] = field;
    };
    put_number("required_facility_level", required_facility_level);
    put_number("output_per_batch", output_per_batch);
    put_number("displayed_processing_seconds", displayed_processing_seconds);
    if (materials) row["materials"] = materials_json(*materials);
    return row;
}

std::vector<std::string> ProcessingRecipe::material_names() const {
    std::vector<std::string> out;
    for (const GivenMaterial& m : given_materials().value_or(std::vector<GivenMaterial>{})) {
        out.push_back(m.name.is_string() ? m.name.get<std::string>() : std::string());
    }
    return out;
}

bool ProcessingRecipe::same_entry(const ProcessingRecipe& row) const {
    return written_text(*this, name, "name") == written_text(row, row.name, "name") &&
           written_text(*this, group, "group") == written_text(row, row.group, "group") &&
           written_materials(*this) == written_materials(row);
}

}  // namespace mini_torvek
