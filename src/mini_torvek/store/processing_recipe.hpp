// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// A processing recipe as a catalog row or a caller writes it: the identifier,
// name and facility group, the materials and the numbers the run reads.
//
// A caller's row wins over the catalog's for the output per batch and the
// processing seconds, and each of those is checked only by the step that
// needs it (the output only for a quantity goal, the seconds after the
// resume checks), each with its own message. So the record carries those
// numbers as the row gave them, and a row it cannot read whole (a name that
// is no text, a malformed material list, members it does not know) keeps
// what it could not read, so that the row leaves exactly as it came: a
// collection receipt stores it and reads it back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mini_torvek {

struct RecipeMaterial {
    std::string name;
    // A whole number; one under 1 is refused where the materials are
    // planned on or a slot is filled.
    std::int64_t required = 0;
    bool operator==(const RecipeMaterial&) const = default;
};

// A material entry as the row gave it (nulls for an entry that is no object).
struct GivenMaterial {
    nlohmann::json name;
    nlohmann::json required;
};

struct ProcessingRecipe {
    // Absent when the row has none that is text.
    std::optional<std::string> id{};
    std::optional<std::string> name{};
    std::optional<std::string> group{};
    // As the row gave them (null when absent).
    nlohmann::json required_facility_level{};
    nlohmann::json output_per_batch{};
    nlohmann::json displayed_processing_seconds{};
    // The row's materials when it lists them as the record reads them (each
    // a text name and a whole count, nothing else); absent when the row has
    // none, and when its list is malformed (that list stays in `other`).
    std::optional<std::vector<RecipeMaterial>> materials{};
    // The row's members the record does not read, and those it could not.
    nlohmann::json other = nlohmann::json::object();

    bool operator==(const ProcessingRecipe&) const = default;

    // The recipe a row writes; none for a value that is no object (a queue
    // item whose recipe left the catalog passes null, refused later).
    static std::optional<ProcessingRecipe> of(const nlohmann::json& row);
    // The same, with an empty record (refused by every check) for a value
    // that is no object.
    static ProcessingRecipe read(const nlohmann::json& row);
    // The row again, member for member as `of` read it.
    nlohmann::json to_json() const;

    // The identifier, name and group, empty when absent.
    std::string id_text() const { return id.value_or(""); }
    std::string name_text() const { return name.value_or(""); }
    std::string group_text() const { return group.value_or(""); }
    // Whether the row's material list could not be read.
    bool materials_malformed() const { return other.contains("materials"); }
    // The material list entry by entry as the row gave it, malformed or not,
    // for the checks that refuse one; none when the row holds no list.
    std::optional<std::vector<GivenMaterial>> given_materials() const;
    // The material names entry by entry as the row gave them ("" for one
    // that is no text); none for a row without a list.
    std::vector<std::string> material_names() const;
    // Whether this row names the recipe `row` names: its name, group and
    // materials written alike (a member the record could not read compared
    // as the row wrote it).
    bool same_entry(const ProcessingRecipe& row) const;
};

}  // namespace mini_torvek
