// The processing recipe record: read from every shipped catalog row and
// written back unchanged, and a caller's row it cannot read whole (the checks
// that refuse one run later) leaving exactly as it came.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const std::filesystem::path source_dir = TORVEK_SOURCE_DIR;

json wood_row() {
    return {{"id", "wood-01"},
            {"name", "중급 목재 1"},
            {"group", "wood"},
            {"required_facility_level", 1},
            {"output_per_batch", 1},
            {"materials", json::array({{{"name", "참나무 통나무"}, {"required", 2}}})},
            {"displayed_processing_seconds", 45}};
}

json with(json row, const char* key, json value) {
    row[key] = std::move(value);
    return row;
}

json without(json row, const char* key) {
    row.erase(key);
    return row;
}

// The shipped catalog's rows, as the catalog serves them and as the data
// snapshot holds them: one record per id, each member typed, and the row
// again from the record.
TEST(ProcessingRecipe, EveryShippedRowIsReadAndWrittenBackUnchanged) {
    const Catalog catalog(source_dir / "resources");
    std::ifstream snapshot(source_dir / "data" / "snapshots" / "processing_catalog.json");
    const json shipped = json::parse(snapshot).at("recipes");
    ASSERT_EQ(shipped, json::parse(catalog.processing_catalog().at("recipes").dump()));
    ASSERT_FALSE(shipped.empty());
    for (const json& row : shipped) {
        const std::string id = row.at("id");
        const std::vector<ProcessingRecipe> found = catalog.processing_recipe_rows(id);
        ASSERT_EQ(found.size(), 1u) << id;
        const ProcessingRecipe& r = found.front();
        EXPECT_EQ(r.id, id);
        EXPECT_EQ(r.name, row.at("name").get<std::string>()) << id;
        EXPECT_EQ(r.group, row.at("group").get<std::string>()) << id;
        EXPECT_EQ(r.output_per_batch, row.at("output_per_batch")) << id;
        EXPECT_EQ(r.displayed_processing_seconds, row.at("displayed_processing_seconds")) << id;
        ASSERT_TRUE(r.materials) << id;
        ASSERT_EQ(r.materials->size(), row.at("materials").size()) << id;
        for (std::size_t i = 0; i < r.materials->size(); ++i) {
            EXPECT_EQ((*r.materials)[i], (RecipeMaterial{row["materials"][i]["name"].get<std::string>(), row["materials"][i]["required"].get<std::int64_t>()})) << id;
        }
        EXPECT_EQ(r.other, json::object()) << id;
        EXPECT_EQ(r.to_json().dump(), row.dump()) << id;
    }
    EXPECT_TRUE(catalog.processing_recipe_rows("no-such-recipe").empty());
}

// A caller's row wins for the output and the seconds and is checked where
// they are used, so whatever it holds leaves as it came.
TEST(ProcessingRecipe, ACallersRowLeavesAsItCame) {
    const json malformed_materials[] = {
        json::array({{{"name", "참나무 통나무"}, {"required", "2"}}}),
        json::array({{{"name", "참나무 통나무"}, {"required", 2}, {"note", "x"}}}),
        json::array({{{"name", 7}, {"required", 2}}}),
        json::array({{{"required", 2}}}),
        json::array({"참나무 통나무"}),
        json("참나무 통나무"),
        json(nullptr),
    };
    std::vector<json> rows = {
        wood_row(),
        with(wood_row(), "output_per_batch", 100'000),
        with(wood_row(), "output_per_batch", true),
        with(wood_row(), "output_per_batch", "2"),
        with(wood_row(), "output_per_batch", nullptr),
        without(wood_row(), "output_per_batch"),
        with(wood_row(), "displayed_processing_seconds", 0),
        with(wood_row(), "displayed_processing_seconds", 45.5),
        with(wood_row(), "displayed_processing_seconds", -1),
        with(wood_row(), "required_facility_level", "1"),
        with(wood_row(), "name", 3),
        without(wood_row(), "name"),
        without(wood_row(), "id"),
        with(wood_row(), "group", json::array()),
        with(wood_row(), "status", "catalog"),
        with(wood_row(), "materials", json::array()),
        with(wood_row(), "materials", json::array({{{"name", "참나무 통나무"}, {"required", 0}}})),
        without(wood_row(), "materials"),
        json::object(),
    };
    for (const json& m : malformed_materials) rows.push_back(with(wood_row(), "materials", m));
    for (const json& row : rows) {
        const std::optional<ProcessingRecipe> r = ProcessingRecipe::of(row);
        ASSERT_TRUE(r) << row;
        EXPECT_EQ(r->to_json().dump(), row.dump());
        EXPECT_EQ(ProcessingRecipe::of(r->to_json()), r) << row;
    }
    // A malformed list is still given entry by entry to the checks that
    // refuse it, each with its own message.
    for (const json& m : malformed_materials) {
        const ProcessingRecipe r = *ProcessingRecipe::of(with(wood_row(), "materials", m));
        EXPECT_FALSE(r.materials) << m;
        EXPECT_TRUE(r.materials_malformed()) << m;
        const auto given = r.given_materials();
        ASSERT_EQ(given.has_value(), m.is_array()) << m;
        if (!given) {
            EXPECT_TRUE(r.material_names().empty()) << m;
            continue;
        }
        ASSERT_EQ(given->size(), m.size()) << m;
        const json entry = m[0].is_object() ? m[0] : json::object();
        EXPECT_EQ(given->front().name, entry.value("name", json())) << m;
        EXPECT_EQ(given->front().required, entry.value("required", json())) << m;
        // A name that is no text reads as none.
        const json name = entry.value("name", json());
        EXPECT_EQ(r.material_names(), std::vector<std::string>{name.is_string() ? name.get<std::string>() : ""}) << m;
    }
    const ProcessingRecipe none = *ProcessingRecipe::of(without(wood_row(), "materials"));
    EXPECT_FALSE(none.materials);
    EXPECT_FALSE(none.materials_malformed());
    EXPECT_FALSE(none.given_materials());
    EXPECT_TRUE(none.material_names().empty());
    const auto listed = ProcessingRecipe::of(wood_row())->given_materials();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "참나무 통나무");
    EXPECT_EQ(listed->front().required, 2);
    EXPECT_EQ(ProcessingRecipe::of(wood_row())->material_names(), std::vector<std::string>{"참나무 통나무"});
    const ProcessingRecipe zero = *ProcessingRecipe::of(rows[16]);
    EXPECT_EQ(zero.materials, (std::vector<RecipeMaterial>{{"참나무 통나무", 0}}));
    const ProcessingRecipe nameless = *ProcessingRecipe::of(rows[10]);
    EXPECT_FALSE(nameless.name);
    EXPECT_EQ(nameless.name_text(), "");
    EXPECT_EQ(nameless.id_text(), "wood-01");
}

// A caller's row names the catalog's recipe when its name, group and
// materials are written as the catalog writes them, whatever else it holds;
// a member the record could not read compares as the row wrote it.
TEST(ProcessingRecipe, ACallersRowNamesTheCatalogsRecipeWhenWrittenAlike) {
    const ProcessingRecipe catalog = *ProcessingRecipe::of(wood_row());
    const struct {
        json row;
        bool same;
    } cases[] = {
        {wood_row(), true},
        {with(wood_row(), "output_per_batch", 3), true},
        {with(wood_row(), "displayed_processing_seconds", 0), true},
        {with(wood_row(), "status", "catalog"), true},
        {without(wood_row(), "id"), true},
        // A count the JSON writes otherwise but equal in value.
        {with(wood_row(), "materials", json::array({{{"name", "참나무 통나무"}, {"required", 2.0}}})), true},
        {with(wood_row(), "materials", json::array({{{"name", "참나무 통나무"}, {"required", 2u}}})), true},
        {with(wood_row(), "name", "다른 이름"), false},
        {with(wood_row(), "name", 3), false},
        {without(wood_row(), "name"), false},
        {with(wood_row(), "group", "metal"), false},
        {without(wood_row(), "group"), false},
        {with(wood_row(), "materials", json::array({{{"name", "참나무 통나무"}, {"required", 1}}})), false},
        {with(wood_row(), "materials", json::array({{{"name", "참나무 통나무"}, {"required", "2"}}})), false},
        {with(wood_row(), "materials", json::array()), false},
        {without(wood_row(), "materials"), false},
        {json::object(), false},
    };
    for (const auto& c : cases) {
        const ProcessingRecipe r = *ProcessingRecipe::of(c.row);
        EXPECT_EQ(r.same_entry(catalog), c.same) << c.row;
        EXPECT_EQ(catalog.same_entry(r), c.same) << c.row;
    }
    // Two rows alike in what the record could not read.
    const ProcessingRecipe odd = *ProcessingRecipe::of(with(with(wood_row(), "name", 3), "materials", "x"));
    EXPECT_TRUE(odd.same_entry(*ProcessingRecipe::of(odd.to_json())));
    EXPECT_FALSE(odd.same_entry(*ProcessingRecipe::of(with(odd.to_json(), "materials", "y"))));
}

// A queue item whose recipe left the catalog passes no row at all.
TEST(ProcessingRecipe, NoRecordOfAValueThatIsNoRow) {
    for (const json& value : {json(nullptr), json::array({wood_row()}), json("wood-01"), json(3)}) {
        EXPECT_FALSE(ProcessingRecipe::of(value)) << value;
    }
}

}  // namespace
}  // namespace mini_torvek
