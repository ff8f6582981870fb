// The client's ButtonControl as the shipped sources describe it: each
// source names some of its fields, and every field it names lies where the
// one layout of the client has it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/button_control.hpp"

namespace torvek2 {
namespace {

TEST(ShippedButtonControl, EverySourceNamingTheButtonPlacesItsFieldsInTheOneLayout) {
    const struct {
        const char* file;
        nlohmann::json::json_pointer classes;
        bool whole;  // the source shapes every field of the class
    } sources[] = {
        {"data/arbeit-ui-map.json", nlohmann::json::json_pointer("/runtime_type_shapes/classes"), true},
        {"data/arbeit-world-object.json", nlohmann::json::json_pointer("/classes"), false},
        {"data/arbeit-story-ui.json", nlohmann::json::json_pointer("/classes"), false},
        {"data/r7-inventory-navigation/source.json", nlohmann::json::json_pointer("/classes"), false},
    };
    const auto layout = fixtures::button_control_fields();
    for (const auto& s : sources) {
        SCOPED_TRACE(s.file);
        const nlohmann::json doc = nlohmann::json::parse(base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / s.file));
        int rows = 0;
        for (const nlohmann::json& row : doc.at(s.classes)) {
            if (row.value("name", "") != "ButtonControl") continue;
            ++rows;
            EXPECT_EQ(row["namespace"], fixtures::BUTTON_CONTROL_NAMESPACE);
            for (const nlohmann::json& field : row["fields"]) {
                const std::string name = field["name"];
                bool found = false;
                for (const fixtures::FieldDesc& f : layout) {
                    if (f.name != name) continue;
                    found = true;
                    EXPECT_EQ(field["offset"], f.offset) << name;
                    EXPECT_EQ(field["type"]["type_code"], f.code) << name;
                }
                EXPECT_TRUE(found) << name;
            }
            if (s.whole) {
                EXPECT_EQ(row["field_count"], layout.size());
                ASSERT_EQ(row["fields"].size(), layout.size());
                for (std::size_t i = 0; i < layout.size(); ++i) {
                    EXPECT_EQ(row["fields"][i]["name"], layout[i].name);
                    EXPECT_EQ(row["fields"][i]["index"], i);
                }
            }
        }
        EXPECT_EQ(rows, 1);
    }
}

}  // namespace
}  // namespace torvek2
