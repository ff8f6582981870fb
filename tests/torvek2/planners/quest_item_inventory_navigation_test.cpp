// The inventory navigation source and the checks it passes before any
// view reads through it (the story file's client build and markup source,
// and its dependencies, which never lead outside the data root), and the
// navigation view's reads over the story kit's client and the shipped
// story and navigation files.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "source_view_kit.hpp"
#include "inventory_navigation_kit.hpp"
#include "story_kit.hpp"
#include "torvek2/planners/quest_item_inventory_navigation.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace nav = inventory_navigation;
namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using testing::InventoryCategoryKit;
using testing::InventoryNavigationKit;
using testing::InventoryWalkDesc;
using testing::InventoryWalkKit;
using testing::walk_rows;

TEST(InventoryNavigationSource, TheShippedSourceAgreesWithTheShippedStoryFile) {
    const RootDocument source = nav::checked_navigation_source(TORVEK_BIN_DIR, testing::shipped_source(story_ui::SOURCE_REF));
    EXPECT_EQ(source.source_hash, base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(nav::SOURCE_REF))));
    // Non-ASCII characters are escaped before the digest.
    EXPECT_EQ(nav::digest({{"b", 1}, {"a", "한"}}), base::sha256_hex(std::string("{\"a\":\"\\ud55c\",\"b\":1}")));
}

// The item list's objects are read through the story file by the entry and
// through the map card source by the list's layout read, and a radio group
// is a radio group to the navigation and the map card panel alike: one
// client, so every class the story file or the navigation source declares
// with a layout is declared alike where the map card source declares it.
TEST(InventoryNavigationSource, TheStoryAndNavigationFilesDeclareSharedClassesAsTheMapCardSourceDoes) {
    const json cards = testing::shipped_source(nav::SCROLL_SOURCE_REF);
    const auto plain = [](const json& row) {
        json fields = json::array();
        for (const json& f : row["fields"]) fields.push_back({f["name"], f["index"], f["offset"], f["type"]["type_code"]});
        return json{row["field_count"], fields};
    };
    std::vector<std::string> shared;
    for (const std::string_view ref : {story_ui::SOURCE_REF, nav::SOURCE_REF}) {
        const json declared = testing::shipped_source(ref);
        for (const json& row : declared["classes"]) {
            // A closed generic named without its layout is checked by name only.
            if (row["field_count"] == 0) continue;
            for (const json& other : cards["classes"]) {
                if (other["name"] != row["name"] || other["namespace"] != row["namespace"]) continue;
                SCOPED_TRACE(std::string(ref) + " " + row["name"].get<std::string>());
                shared.push_back(row["name"].get<std::string>());
                EXPECT_EQ(plain(row), plain(other));
            }
        }
    }
    EXPECT_EQ(shared, (std::vector<std::string>{"CollectionControl", "CollectionAlignmentModule", "AlignmentCollectionEntry", "ModelToControlTable",
                                                "ModelToControlTableEntry", "CollectionControlWrapper", "RadioButtonGroup"}));
}

// A data root of its own: the shipped navigation source with the
// dependencies a case names, beside files a dependency may point at.
struct InventoryNavigationRoot {
    fixtures::TempDir dir;
    fs::path root = dir / "engine";
    paths::RootSourceScope scope{[this] { return root; }};
    json story = testing::shipped_source(story_ui::SOURCE_REF);
    json source = testing::shipped_source(nav::SOURCE_REF);
    std::string bytes = "{\"rows\": [1, 2]}";

    InventoryNavigationRoot() {
        fs::create_directories(root / "data/shared");
        fixtures::write_text(root / "data/shared/dep.json", bytes);
        fixtures::write_text(dir / "outside.json", bytes);
        fs::create_directory_symlink(root / "data/shared", root / "data/linked");
        fs::create_symlink(root / "data/shared/dep.json", root / "data/dep-link.json");
    }
    std::string sha() const { return base::sha256_hex(bytes); }
    RootDocument check() {
        fixtures::write_text(root / std::string(nav::SOURCE_REF), source.dump());
        return nav::checked_navigation_source(root, story);
    }
};

TEST(InventoryNavigationSource, ADependencyIsReadOnlyInsideTheDataRoot) {
    struct Case {
        std::string name;
        std::function<std::string(InventoryNavigationRoot&)> path;  // the dependency path
        bool right_digest;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"a file of the data root", [](InventoryNavigationRoot&) { return "data/shared/dep.json"; }, true, true},
        {"the same file of another digest", [](InventoryNavigationRoot&) { return "data/shared/dep.json"; }, false, false},
        {"a missing file", [](InventoryNavigationRoot&) { return "data/shared/none.json"; }, true, false},
        {"climbing out of the root", [](InventoryNavigationRoot&) { return "../outside.json"; }, true, false},
        {"climbing back in", [](InventoryNavigationRoot&) { return "data/../data/shared/dep.json"; }, true, false},
        {"an absolute path", [](InventoryNavigationRoot& r) { return (r.dir / "outside.json").string(); }, true, false},
        {"through a linked folder", [](InventoryNavigationRoot&) { return "data/linked/dep.json"; }, true, false},
        {"a linked file", [](InventoryNavigationRoot&) { return "data/dep-link.json"; }, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationRoot r;
        const std::string path = c.path(r);
        r.source["dependencies"] = {{path, c.right_digest ? r.sha() : std::string(64, '0')}};
        if (c.passes) {
            EXPECT_NO_THROW(r.check());
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { r.check(); }), std::string(nav::MSG_DEPENDENCY) + path);
        }
    }
}

TEST(InventoryNavigationSource, ASourceOfAnotherBuildOrMarkupIsRefused) {
    struct Case {
        std::string name;
        std::function<void(json& story)> change;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"another metadata build", [](json& s) { s["metadata_sha256"] = std::string(64, 'a'); }, nav::MSG_SOURCE_REVISION},
        {"another assembly build", [](json& s) { s["game_assembly_sha256"] = std::string(64, 'b'); }, nav::MSG_SOURCE_REVISION},
        {"another markup source", [](json& s) { s["mmml"]["source_sha256"] = std::string(64, 'c'); }, nav::MSG_MMML_REVISION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationRoot r;
        c.change(r.story);
        EXPECT_EQ(error_text<MemoryValueError>([&] { r.check(); }), c.message);
    }
}

TEST(InventoryNavigationView, ItReadsTheStoryClassesWithItsOwnInPlaceOfTheSameNames) {
    InventoryNavigationKit k;
    nav::InventoryNavigationView& v = k.navigation();
    EXPECT_EQ(v.source_hash(), base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(nav::SOURCE_REF))));
    // The navigation's ButtonControl also declares its UI slot; the story
    // file's card classes stay.
    std::vector<std::string> button_fields;
    for (const json& f : v.shape("ButtonControl")["fields"]) button_fields.push_back(f["name"].get<std::string>());
    EXPECT_EQ(button_fields, (std::vector<std::string>{"interactable", "enabled", "<SelectionControl>k__BackingField", "uiSlot"}));
    EXPECT_EQ(v.shape("DetailCardUIInstance")["namespace"], "MM.Client.Presentation.UI.DetailCard");
}

TEST(InventoryNavigationView, ACategoryStateIsReadOnlyWhenItsModelAgrees) {
    struct Case {
        std::string name;
        bool initialized;
        std::int32_t main, selected;
        std::string pending;  // empty: the state
    };
    const std::vector<Case> cases = {
        {"initialized, in agreement", true, 3, 3, ""},
        {"not initialized", false, 3, 3, std::string(nav::MSG_CATEGORIES_UNINITIALIZED)},
        {"another selection", true, 3, 0, std::string(nav::MSG_CATEGORY_UNSYNCED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationKit k;
        const std::uint64_t data = k.b.object(k.story.klass("InventoryMainCategoryData"));
        k.b.i32(data + 16, c.selected);
        const std::uint64_t component = k.b.object(k.story.klass("InventoryCategoryUIComponent"));
        k.b.u8(component + 16, c.initialized ? 1 : 0);
        k.b.i32(component + 20, c.main);
        k.b.u64(component + 24, data);
        const std::uint64_t ui = k.b.object(k.story.klass("EquipmentInventoryUIInstance"));
        k.b.u64(ui + 24, component);
        k.publish();
        const std::vector<std::uint64_t> icons = {0x5000, 0x3000, 0x4000};
        const auto read = [&] { return k.navigation().state(ui, icons); };
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.pending);
            continue;
        }
        const json state = read();
        EXPECT_EQ(state["component"], component);
        EXPECT_EQ(state["category_data"], data);
        EXPECT_EQ(state["fields"], (json{{"inventory_ui_pointer", ui},
                                         {"inventory_category", 3},
                                         {"inventory_selected_category", 3},
                                         {"inventory_icon_revision", nav::digest(json::array({0x3000, 0x4000, 0x5000}))},
                                         {"inventory_navigation_source", k.navigation().source_hash()}}));
    }
}

TEST(InventoryNavigationView, OnlyTheSlotsOneIdleRegisteredButtonIsTaken) {
    // Two buttons on the slot's raw object (the second unregistered unless a
    // case registers it) and one on another's.
    struct Case {
        std::string name;
        std::function<void(InventoryNavigationKit&, fixtures::StoryBoxBuilder::InputGroup&, const std::vector<std::uint64_t>&)> change;
        bool second = false;  // the slot's second button is registered too
        std::string pending;  // empty: the first button's registration
    };
    using Group = fixtures::StoryBoxBuilder::InputGroup;
    using Buttons = std::vector<std::uint64_t>;
    const auto none = [](InventoryNavigationKit&, Group&, const Buttons&) {};
    const std::vector<Case> cases = {
        {"its one registration", none, false, ""},
        {"pressed", [](InventoryNavigationKit& k, Group& g, const Buttons&) { k.b.u8(g.registrations[0] + 32, 1); }, false,
         std::string(nav::MSG_BUTTON_BUSY)},
        {"long-pressed", [](InventoryNavigationKit& k, Group& g, const Buttons&) { k.b.u8(g.registrations[0] + 33, 1); }, false,
         std::string(nav::MSG_BUTTON_BUSY)},
        {"key-paused", [](InventoryNavigationKit& k, Group& g, const Buttons&) { k.b.u8(g.registrations[0] + 34, 1); }, false,
         std::string(nav::MSG_BUTTON_BUSY)},
        {"a disabled button", [](InventoryNavigationKit& k, Group&, const Buttons& b) { k.b.u8(b[0] + 33, 0); }, false,
         std::string(nav::MSG_BUTTON_DISABLED)},
        {"a group not interactable", [](InventoryNavigationKit& k, Group& g, const Buttons&) { k.b.u8(g.group + 16, 0); }, false,
         std::string(nav::MSG_GROUP_DISABLED)},
        {"a group holding a pressed button", [](InventoryNavigationKit& k, Group& g, const Buttons& b) { k.b.u64(g.group + 24, b[2]); }, false,
         std::string(nav::MSG_GROUP_PRESSED)},
        {"a registration of another button", [](InventoryNavigationKit& k, Group& g, const Buttons& b) { k.b.u64(g.registrations[1] + 16, b[0]); },
         false, std::string(nav::MSG_REGISTRATION_OWNER)},
        {"a registration under another group", [](InventoryNavigationKit& k, Group& g, const Buttons&) { k.b.u64(g.registrations[1] + 24, 0x7000); },
         false, std::string(nav::MSG_REGISTRATION_OWNER)},
        {"two registered buttons of the slot", none, true, std::string(nav::MSG_BUTTON_NOT_UNIQUE)},
        {"no button of the slot", [](InventoryNavigationKit& k, Group&, const Buttons& b) { k.b.u64(b[0] + 48, 0); }, false,
         std::string(nav::MSG_BUTTON_NOT_UNIQUE)},
        {"no statics yet",
         [](InventoryNavigationKit& k, Group&, const Buttons&) { k.b.u64(k.story.klass("ButtonInputControlGroup") + nav::STATICS_AT, 0); }, false,
         std::string(nav::MSG_STATICS_ABSENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationKit k;
        const std::uint64_t raw = k.b.object(k.b.object_class());
        const std::uint64_t other_raw = k.b.object(k.b.object_class());
        const Buttons buttons = {k.story.story_button(true, 0, 0, k.screens.slot(raw)).first, k.story.story_button(true, 0, 0, k.screens.slot(raw)).first,
                                 k.story.story_button(true, 0, 0, k.screens.slot(other_raw)).first};
        Group g = k.story.input_group(c.second ? buttons : Buttons{buttons[0], buttons[2]});
        c.change(k, g, buttons);
        k.publish();
        const auto read = [&] { return k.navigation().registered_button(raw); };
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.pending);
            continue;
        }
        const nav::RegisteredButton found = read();
        EXPECT_EQ(found.button, buttons[0]);
        EXPECT_EQ(found.registration, g.registrations[0]);
        EXPECT_EQ(found.group, g.group);
    }
}

TEST(InventoryNavigationView, AnIntArrayIsReadUpTo128Values) {
    struct Case {
        std::string name;
        const char* element;
        std::size_t length;
        bool read;
    };
    const std::vector<Case> cases = {
        {"empty", "Int32", 0, true}, {"128 values", "Int32", 128, true}, {"129 values", "Int32", 129, false}, {"unsigned values", "UInt32", 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationKit k;
        const std::uint64_t array = k.b.array(k.b.value_class(c.element), c.length);
        std::vector<std::int32_t> values;
        for (std::size_t i = 0; i < c.length; ++i) {
            values.push_back(static_cast<std::int32_t>(i) * 7 - 100);
            k.b.i32(k.b.element(array, i), values.back());
        }
        k.publish();
        const auto read = [&] { return k.navigation().int_array(array); };
        if (c.read) {
            EXPECT_EQ(read(), values);
        } else {
            EXPECT_THROW(read(), MemoryValueError);
        }
    }
}

TEST(InventoryNavigationView, AClosureIsReadOnlyWithExactlyItsDeclaredLayout) {
    struct Case {
        std::string name;
        std::string klass;
        std::vector<fixtures::FieldDesc> fields;
        std::string pending, refused;  // both empty: the values
    };
    const std::string closure = "<>c__DisplayClass23_0";
    const std::vector<Case> cases = {
        {"a generic instance for the generic parameter", closure,
         {{"<>4__this", fixtures::T_GENERICINST, 16}, {"buttonCallback", fixtures::T_CLASS, 24}}, "", ""},
        {"a class for the generic parameter", closure, {{"<>4__this", fixtures::T_CLASS, 16}, {"buttonCallback", fixtures::T_CLASS, 24}}, "", ""},
        {"another closure", "<>c__DisplayClass24_0", {{"<>4__this", fixtures::T_CLASS, 16}, {"buttonCallback", fixtures::T_CLASS, 24}},
         std::string(nav::MSG_CLOSED_IMPLEMENTATION), ""},
        {"a field more", closure,
         {{"<>4__this", fixtures::T_CLASS, 16}, {"buttonCallback", fixtures::T_CLASS, 24}, {"extra", fixtures::T_CLASS, 32}},
         std::string(nav::MSG_CLOSED_FIELDS), ""},
        {"a field less", closure, {{"<>4__this", fixtures::T_CLASS, 16}}, std::string(nav::MSG_CLOSED_FIELDS), ""},
        {"another element type", closure, {{"<>4__this", fixtures::T_CLASS, 16}, {"buttonCallback", fixtures::T_I4, 24}}, "",
         std::string(nav::MSG_CLOSED_LAYOUT) + "buttonCallback"},
        {"past byte 512", closure, {{"<>4__this", fixtures::T_CLASS, 520}, {"buttonCallback", fixtures::T_CLASS, 24}}, "",
         std::string(nav::MSG_CLOSED_LAYOUT) + "<>4__this"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryNavigationKit k;
        const std::uint64_t klass = k.b.klass({c.klass, "MM.Client.Presentation.UI.Inventory", k.b.object_class(), c.fields});
        const std::uint64_t object = k.b.object(klass);
        for (const fixtures::FieldDesc& f : c.fields) k.b.u64(object + static_cast<std::uint64_t>(f.offset), 0x6000 + static_cast<std::uint64_t>(f.offset));
        k.publish();
        const auto read = [&] {
            const nav::InventoryNavigationView::ClosedValues values = k.navigation().closed_values(object, closure);
            return std::make_pair(values("<>4__this"), values("buttonCallback"));
        };
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.pending);
        } else if (!c.refused.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.refused);
        } else {
            EXPECT_EQ(read(), std::make_pair(std::uint64_t{0x6010}, std::uint64_t{0x6018}));
        }
    }
}

TEST(InventoryNavigationView, TheAllCategoryIsSelectedOnlyThroughItsOwnedRadioButton) {
    struct Case {
        std::string name;
        fixtures::StoryCategoryDesc desc;
        std::function<void(InventoryCategoryKit&)> change;
        std::string pending;  // empty: the step (none when All is selected)
    };
    const auto with = [](auto edit) {
        fixtures::StoryCategoryDesc d;
        edit(d);
        return d;
    };
    const auto none = [](InventoryCategoryKit&) {};
    const std::vector<Case> cases = {
        {"another category selected", {}, none, ""},
        {"All selected", with([](auto& d) { d.main = 0; }), none, ""},
        {"All disabled", with([](auto& d) { d.all_enabled = false; }), none, std::string(nav::MSG_CATEGORY_ALL)},
        {"a key that is not its item's id", with([](auto& d) { d.key_differs = true; }), none, std::string(nav::MSG_CATEGORY_KEY)},
        {"All's index past the slots", with([](auto& d) { d.all_index = 3; }), none, std::string(nav::MSG_CATEGORY_INDEX)},
        {"an owner invoking on every selection", with([](auto& d) { d.always_invoke = true; }), none, std::string(nav::MSG_CATEGORY_INITIALIZATION)},
        {"a toggle click of its own", with([](auto& d) { d.extra_click = true; }), none, std::string(nav::MSG_CATEGORY_EXTRA_CALLBACK)},
        {"another message group", with([](auto& d) { d.other_group_id = true; }), none, std::string(nav::MSG_CATEGORY_GROUP)},
        {"a radio map to another button", with([](auto& d) { d.map_other_button = true; }), none, std::string(nav::MSG_CATEGORY_RADIO_MAP)},
        {"a group callback to another method", with([](auto& d) { d.callback_rva_shift = 32; }), none,
         std::string(inventory_entry::MSG_CALLBACK_OWNER)},
        {"All's button being pressed", {}, [](InventoryCategoryKit& k) { k.b.u8(k.cat.input.registrations[1] + 32, 1); },
         std::string(nav::MSG_BUTTON_BUSY)},
        {"All's button long-pressed", {}, [](InventoryCategoryKit& k) { k.b.u8(k.cat.input.registrations[1] + 33, 1); },
         std::string(nav::MSG_BUTTON_BUSY)},
        {"a pressed button in the input group", {}, [](InventoryCategoryKit& k) { k.b.u64(k.cat.input.group + 24, k.cat.buttons[0]); },
         std::string(nav::MSG_GROUP_PRESSED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryCategoryKit k(c.desc);
        c.change(k);
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.step(); }), c.pending);
            continue;
        }
        const json step = k.step();
        if (c.desc.main == 0) {
            EXPECT_TRUE(step.is_null());
            continue;
        }
        EXPECT_EQ(step["stage"], "inventory_category");
        EXPECT_EQ(step["missing"], json::array());
        const json& candidate = step["candidate"];
        EXPECT_EQ(candidate["index"], 1);
        EXPECT_EQ(candidate["event_kind"], "native-radio-selection");
        EXPECT_EQ(candidate["model_event_id"], k.cat.callback);
        EXPECT_EQ(candidate["button_pointer"], k.cat.buttons[1]);
        EXPECT_EQ(candidate["window_id"], k.inv.instance);
        EXPECT_TRUE(candidate.contains("rect_client"));
        const json& semantics = step["pointer_semantics"];
        EXPECT_EQ(semantics["ui_kind"], "quest_fake_item_inventory");
        EXPECT_EQ(semantics["fake_item_id"], InventoryCategoryKit::ITEM);
        EXPECT_EQ(semantics["callback_owner_pointer"], k.cat.owner);
        EXPECT_EQ(semantics["callback_method_rva"], nav::CATEGORY_CALLBACK_RVA);
        EXPECT_EQ(semantics["registration_pointer"], k.cat.input.registrations[1]);
        EXPECT_EQ(semantics["input_group_pointer"], k.cat.input.group);
        EXPECT_EQ(semantics["group_id_hex"], base::to_hex(std::string("inventory-main-1")));
        EXPECT_EQ(semantics["category_id"], 0);
        const json& navigation = step["navigation"];
        EXPECT_EQ(navigation["kind"], "category");
        EXPECT_EQ(navigation["current_fields"]["inventory_category"], 1);
        EXPECT_EQ(navigation["expected_fields"],
                  (json{{"inventory_ui_pointer", k.inv.instance}, {"inventory_category", 0}, {"inventory_selected_category", 0}}));
        EXPECT_EQ(navigation["source_refs"], json::array({std::string(nav::SOURCE_REF) + "#" + k.navigation().source_hash()}));
    }
}

TEST(InventoryNavigationView, TheDynamicStateIsTheCurrentMainCategorysOneContext) {
    struct Case {
        std::string name;
        std::optional<fixtures::StoryDynamicDesc> desc;  // none: no sub-category groups
        std::string pending;                             // empty: the state
    };
    const auto with = [](auto edit) {
        fixtures::StoryDynamicDesc d;
        d.selected = 104;
        d.fallback = 100;
        edit(d);
        return std::optional<fixtures::StoryDynamicDesc>(d);
    };
    const std::vector<Case> cases = {
        {"one context of the main category among others", with([](auto& d) { d.mains = {2, 1, 3}; }), ""},
        {"no sub-category groups", std::nullopt, ""},
        {"no context of the main category", with([](auto& d) { d.mains = {2}; }), std::string(nav::MSG_CONTEXT_NOT_UNIQUE)},
        {"two contexts of the main category", with([](auto& d) { d.mains = {1, 1}; }), std::string(nav::MSG_CONTEXT_NOT_UNIQUE)},
        {"no items", with([](auto& d) { d.items = 0; }), std::string(nav::MSG_DYNAMIC_ITEMS)},
        {"an item listed twice", with([](auto& d) { d.repeat = true; }), std::string(nav::MSG_DYNAMIC_ITEMS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryCategoryKit k(fixtures::StoryCategoryDesc{});
        fixtures::StoryBoxBuilder::Dynamic dynamic;
        if (c.desc) dynamic = k.story.dynamic(*c.desc, k.cat.component);
        k.publish();
        nav::InventoryNavigationView& v = k.navigation();
        const json state = v.state(k.inv.instance, {});
        const auto read = [&] { return v.dynamic_state(k.cat.component, state["fields"]); };
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.pending);
            continue;
        }
        const json found = read();
        if (!c.desc) {
            EXPECT_TRUE(found.is_null());
            continue;
        }
        const std::size_t owned = 1;  // the context of main category 1
        EXPECT_EQ(found["context"], dynamic.contexts[owned]);
        EXPECT_EQ(found["items"], json(dynamic.items[owned]));
        EXPECT_EQ(found["selected"], 104);
        EXPECT_EQ(found["default"], 100);
        json expected = state["fields"];
        expected["inventory_dynamic_selected"] = 104;
        expected["inventory_dynamic_default"] = 100;
        expected["inventory_dynamic_context"] = dynamic.contexts[owned];
        expected["inventory_dynamic_items"] = nav::digest(json(dynamic.items[owned]));
        EXPECT_EQ(found["fields"], expected);
    }
}

// The inventory on "All" with the sub-categories All (0, the default), 1
// and 2, the second selected, and the sub-filter group's radio items over
// them, the default's button on the kit's native screen.
struct InventoryDynamicKit : InventoryCategoryKit {
    fixtures::StoryBoxBuilder::Dynamic dyn;
    fixtures::StoryBoxBuilder::DynamicReset reset;
    std::vector<std::uint64_t> items;
    static fixtures::StoryCategoryDesc on_all() {
        fixtures::StoryCategoryDesc d;
        d.main = 0;
        return d;
    }
    explicit InventoryDynamicKit(std::int32_t selected, std::int32_t fallback) : InventoryCategoryKit(on_all()) {
        fixtures::StoryDynamicDesc d;
        d.mains = {0};
        d.selected = selected;
        d.fallback = fallback;
        dyn = story.dynamic(d, cat.component);
        items = dyn.items[0];
        reset = story.dynamic_reset(cat, items, [this](std::uint64_t raw) { return screens.slot(raw); });
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(4, 1080 * SCALE);
        std::uint64_t rect = 0;
        const std::uint64_t graphic = screens.graphic(host, {100, 400, 160, 60}, {}, &rect);
        b.u64(reset.buttons[0] + 16, screens.child_transform(rect));
        b.u64(reset.buttons[0] + 24, screens.slot(graphic));
        publish();
    }
    std::uint64_t item(std::int32_t id) {
        const std::uint64_t o = b.object(story.klass("DynamicCategoryItemData"));
        b.i32(o + 16, id);
        return o;
    }
    std::uint64_t items_of(const std::vector<std::uint64_t>& rows) { return b.list(story.klass("DynamicCategoryItemData"), rows); }
    json dynamic_step() {
        nav::InventoryNavigationView& v = navigation();
        const json state = v.state(inv.instance, {});
        const json dynamic = v.dynamic_state(cat.component, state["fields"]);
        const json base = {{"present", true}, {"stage", "open_card"}, {"candidate", nullptr}, {"missing", {"row"}}};
        return v.dynamic_category(base, inv.instance, inv.panel, dynamic, frame(), ITEM);
    }
};

TEST(InventoryNavigationView, TheDefaultSubCategoryIsRestoredOnlyThroughItsOwnedRadioItem) {
    struct Case {
        std::string name;
        std::int32_t selected = 1, fallback = 0;
        std::function<void(InventoryDynamicKit&)> change;
        std::string pending;  // empty: the step (none when the default is selected)
    };
    using K = InventoryDynamicKit;
    const auto none = [](K&) {};
    const auto object = [](K& k) { return k.b.object(k.b.object_class()); };
    const std::vector<Case> cases = {
        {"another sub-category selected", 1, 0, none, ""},
        {"a disposed dropdown", 1, 0,
         [](K& k) {
             const std::uint64_t dropdown = k.b.object(k.story.klass("DropDownContext"));
             k.b.u8(dropdown + 16, 1);
             k.b.u64(k.reset.owner + 48, dropdown);
         },
         ""},
        {"the default selected", 0, 0, none, ""},
        {"a default other than All", 1, 1, none, std::string(nav::MSG_DYNAMIC_DEFAULT)},
        {"a default row opening a submenu", 1, 0, [](K& k) { k.b.u64(k.items[0] + 24, k.items_of({k.item(7)})); }, std::string(nav::MSG_DYNAMIC_SUBMENU)},
        {"an item listed under another", 1, 0, [](K& k) { k.b.u64(k.items[1] + 24, k.items_of({k.items[2]})); }, std::string(nav::MSG_DYNAMIC_TREE)},
        {"a toggle selected already", 1, 0, [](K& k) { k.b.u8(k.reset.toggles[0] + 40, 1); }, std::string(nav::MSG_DYNAMIC_ALREADY_SELECTED)},
        {"a toggle in a radio group", 1, 0, [&](K& k) { k.b.u64(k.reset.toggles[0] + 16, object(k)); }, std::string(nav::MSG_DYNAMIC_OWNER_OR_EXTRA)},
        {"a closure with a callback of its own", 1, 0, [&](K& k) { k.b.u64(k.reset.closures[0] + 24, object(k)); },
         std::string(nav::MSG_DYNAMIC_OWNER_OR_EXTRA)},
        {"an open dropdown", 1, 0, [](K& k) { k.b.u64(k.reset.owner + 48, k.b.object(k.story.klass("DropDownContext"))); },
         std::string(nav::MSG_DYNAMIC_DROPDOWN)},
        {"all off allowed", 1, 0, [](K& k) { k.b.u8(k.reset.collection + 40, 1); }, std::string(nav::MSG_DYNAMIC_EXTRA)},
        {"a toggle click of its own", 1, 0, [&](K& k) { k.b.u64(k.reset.toggles[0] + 24, object(k)); }, std::string(nav::MSG_DYNAMIC_EXTRA)},
        {"a last selection of another row", 1, 0, [](K& k) { k.b.i32(k.reset.owner + 40, 2); }, std::string(nav::MSG_DYNAMIC_SYNCHRONIZING)},
        {"an owner over other data", 1, 0, [](K& k) { k.b.u64(k.reset.owner + 32, k.items_of({k.items[0], k.items[1]})); },
         std::string(nav::MSG_DYNAMIC_MODEL)},
        {"an owner of another collection", 1, 0, [&](K& k) { k.b.u64(k.reset.owner + 24, object(k)); }, std::string(nav::MSG_DYNAMIC_RADIO_OWNER)},
        {"a toggle callback to another method", 1, 0, [](K& k) { k.b.u64(k.reset.toggle_callbacks[0] + 16, k.b.base() + 7); },
         std::string(inventory_entry::MSG_CALLBACK_OWNER)},
        {"the default's button unregistered", 1, 0, [](K& k) { k.story.input_group({k.reset.buttons[1], k.reset.buttons[2]}); },
         std::string(nav::MSG_DYNAMIC_NOT_UNIQUE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryDynamicKit k(c.selected, c.fallback);
        c.change(k);
        k.publish();
        if (!c.pending.empty()) {
            EXPECT_EQ(error_text<MapReadPending>([&] { k.dynamic_step(); }), c.pending);
            continue;
        }
        const json step = k.dynamic_step();
        if (c.selected == c.fallback) {
            EXPECT_TRUE(step.is_null());
            continue;
        }
        EXPECT_EQ(step["stage"], "inventory_category");
        EXPECT_EQ(step["missing"], json::array());
        const json& candidate = step["candidate"];
        EXPECT_EQ(candidate["index"], 0);
        EXPECT_EQ(candidate["event_kind"], "native-dynamic-radio-selection");
        EXPECT_EQ(candidate["model_event_id"], k.reset.toggle_callbacks[0]);
        EXPECT_EQ(candidate["button_pointer"], k.reset.buttons[0]);
        EXPECT_TRUE(candidate.contains("rect_client"));
        const json& semantics = step["pointer_semantics"];
        EXPECT_EQ(semantics["default_item_pointer"], k.items[0]);
        EXPECT_EQ(semantics["callback_owner_pointer"], k.reset.owner);
        EXPECT_EQ(semantics["collection_callback_pointer"], k.reset.callback);
        EXPECT_EQ(semantics["registration_pointer"], k.reset.input.registrations[3]);
        EXPECT_EQ(semantics["selected_item_pointer"], k.items[1]);
        const json& navigation = step["navigation"];
        EXPECT_EQ(navigation["kind"], "dynamic_category");
        EXPECT_EQ(navigation["expected_fields"], (json{{"inventory_ui_pointer", k.inv.instance},
                                                        {"inventory_category", 0},
                                                        {"inventory_dynamic_selected", 0},
                                                        {"inventory_dynamic_default", 0}}));
        EXPECT_EQ(navigation["receipt_state"], (json{{"kind", "dynamic_category"},
                                                      {"from_selected", 1},
                                                      {"target_unique_id", 0},
                                                      {"context_pointer", k.dyn.contexts[0]},
                                                      {"items", k.items},
                                                      {"source_hash", k.navigation().source_hash()}}));
    }
}

TEST(InventoryNavigation, EachObservationGivesTheOneStepTowardAClickableRow) {
    struct Case {
        std::string name;
        InventoryWalkDesc desc;
        std::function<void(InventoryWalkKit&)> change;
        std::string kind;     // the navigation's kind
        std::string stage;    // the record's stage
        std::string failure;  // the navigation's failure (empty: none)
    };
    const auto with = [](auto edit) {
        InventoryWalkDesc d;
        edit(d);
        return d;
    };
    const auto none = [](InventoryWalkKit&) {};
    const std::string filter_stage = "inventory_filter";
    const std::vector<Case> cases = {
        {"a popup in its default state", with([](auto& d) { d.popups = 1; }), none, "filter_confirm", filter_stage, ""},
        {"a popup with a changed filter", with([](auto& d) { d.popups = 1; d.popup_default = false; }), none, "filter_clear", filter_stage, ""},
        {"a popup before the category", with([](auto& d) { d.popups = 1; d.main = 1; }), none, "filter_confirm", filter_stage, ""},
        {"two popups", with([](auto& d) { d.popups = 2; }), none, "observation", "open_card", std::string(nav::MSG_FILTER_AMBIGUOUS)},
        {"a popup given its result", with([](auto& d) { d.popups = 1; }), [](InventoryWalkKit& k) { k.b.u8(k.popups[0] + 24, 1); }, "observation",
         "open_card", std::string(nav::MSG_FILTER_RESULT_SET)},
        {"a popup of another context", with([](auto& d) { d.popups = 1; }),
         [](InventoryWalkKit& k) { k.b.u64(k.popups[0] + 16, k.b.object(k.story.klass("Context"))); }, "observation", "open_card",
         std::string(nav::MSG_FILTER_OTHER_CONTEXT)},
        {"the item rendered under another category", with([](auto& d) { d.main = 1; d.rows = walk_rows(1); }), none, "observation", "open_card", ""},
        {"the item listed but not rendered", with([](auto& d) { d.main = 1; d.rows = walk_rows(0); }), none, "scroll", "inventory_scroll", ""},
        {"another category, the item absent", with([](auto& d) { d.main = 1; }), none, "category", "inventory_category", ""},
        {"All with another sub-category", with([](auto& d) { d.dynamic_selected = 1; }), none, "dynamic_category", "inventory_category", ""},
        {"all reset, the item absent", with([](auto& d) { d.dynamic_selected = 0; }), none, "filter_open", filter_stage, ""},
        {"all reset, the popup just closed", with([](auto& d) { d.just_closed = true; }), none, "observation", "open_card", ""},
        {"all reset, no filter", with([](auto& d) { d.filter = false; }), none, "observation", "open_card", ""},
        {"a filter button with a click of its own", {},
         [](InventoryWalkKit& k) { k.b.u64(k.filter.selection + 40, k.b.object(k.b.object_class())); }, "observation", "open_card",
         std::string(nav::MSG_FILTER_HANDLERS)},
        {"a filter button calling another routine", {}, [](InventoryWalkKit& k) { k.b.u64(k.filter.touch + 16, k.b.base() + nav::FILTER_OPEN_RVA + 64); },
         "observation", "open_card", std::string(inventory_entry::MSG_CALLBACK_OWNER)},
        {"a filter closure of another slot", {}, [](InventoryWalkKit& k) { k.b.u64(k.filter.closure + 16, k.cat.static_slot); }, "observation",
         "open_card", std::string(nav::MSG_FILTER_SLOT)},
        {"a pressed category button", with([](auto& d) { d.main = 1; }), [](InventoryWalkKit& k) { k.b.u8(k.input.registrations[1] + 32, 1); },
         "observation", "open_card", std::string(nav::MSG_BUTTON_BUSY)},
        {"a long-pressed category button, no filter", with([](auto& d) { d.main = 1; d.filter = false; }),
         [](InventoryWalkKit& k) { k.b.u8(k.input.registrations[1] + 33, 1); }, "observation", "open_card", std::string(nav::MSG_BUTTON_BUSY)},
        {"an input group holding a pressed button", with([](auto& d) { d.main = 1; }),
         [](InventoryWalkKit& k) { k.b.u64(k.input.group + 24, k.cat.buttons[0]); }, "observation", "open_card", std::string(nav::MSG_GROUP_PRESSED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryWalkKit k(c.desc);
        c.change(k);
        k.publish();
        const json record = k.read();
        EXPECT_EQ(record["navigation"]["kind"], c.kind);
        EXPECT_EQ(record["stage"], c.stage);
        const json& current = record["navigation"]["current_fields"];
        EXPECT_EQ(current["inventory_ui_pointer"], k.inv.instance);
        if (!c.failure.empty()) {
            EXPECT_EQ(record["navigation_missing"], c.failure);
            if (c.desc.filter) {
                // Once the filter is found, the row waits for the navigation.
                EXPECT_TRUE(record["candidate"].is_null());
                EXPECT_EQ(record["missing"], json::array({std::string(nav::NAVIGATION_REQUIRED) + c.failure}));
            } else {
                EXPECT_EQ(record["missing"], json::array({std::string(inventory_entry::ROW_REQUIRED)}));
            }
            continue;
        }
        EXPECT_FALSE(record.contains("navigation_missing"));
        if (c.kind == "observation") {
            const bool rendered = !c.desc.rows.rows.empty();
            EXPECT_EQ(record["candidate"].is_null(), !rendered);
            EXPECT_EQ(record["missing"], rendered ? json::array() : json::array({std::string(nav::FILTERED_ABSENT)}));
            if (c.desc.filter) {
                EXPECT_EQ(current["inventory_filter_context"], k.filter.context);
                EXPECT_EQ(current["inventory_filter_visible"], false);
            }
            continue;
        }
        EXPECT_EQ(record["missing"], json::array());
        EXPECT_EQ(record["pointer_semantics"]["ui_kind"], "quest_fake_item_inventory");
        const json& expected = record["navigation"]["expected_fields"];
        const json& candidate = record["candidate"];
        if (c.kind == "filter_confirm" || c.kind == "filter_clear") {
            const bool confirm = c.kind == "filter_confirm";
            EXPECT_EQ(record["ui_pointer"], k.popups[0]);
            EXPECT_EQ(candidate["model_event_id"], confirm ? InventoryWalkKit::CONFIRM_EVENT : InventoryWalkKit::CLEAR_EVENT);
            EXPECT_EQ(candidate["event_kind"], "mmml-event");
            EXPECT_EQ(current["inventory_filter_visible"], true);
            EXPECT_EQ(current["inventory_filter_popup"], k.popups[0]);
            const json closed = {{"inventory_filter_context", k.filter.context}, {"inventory_filter_visible", false}};
            const json cleared = {{"inventory_filter_context", k.filter.context}, {"inventory_filter_popup", k.popups[0]}, {"inventory_filter_default", true}};
            EXPECT_EQ(expected, confirm ? closed : cleared);
        } else if (c.kind == "filter_open") {
            EXPECT_EQ(candidate["button_pointer"], k.filter.button);
            EXPECT_EQ(candidate["event_kind"], "native-inventory-filter-open");
            EXPECT_EQ(candidate["model_event_id"], k.filter.touch);
            EXPECT_EQ(expected, (json{{"inventory_filter_context", k.filter.context}, {"inventory_filter_visible", true}}));
        } else if (c.kind == "category") {
            EXPECT_EQ(candidate["button_pointer"], k.cat.buttons[1]);
            EXPECT_EQ(current["inventory_filter_visible"], false);
        } else if (c.kind == "scroll") {
            EXPECT_EQ(candidate["delta"], -nav::SCROLL_NOTCH);
            EXPECT_EQ(current["inventory_category"], 1);
        } else {
            EXPECT_EQ(candidate["button_pointer"], k.reset.buttons[0]);
            EXPECT_EQ(current["inventory_dynamic_selected"], 1);
        }
    }
}

TEST(InventoryNavigation, ANavigationSourceFailingItsChecksEndsTheRead) {
    InventoryWalkKit k(InventoryWalkDesc{});
    json source = testing::shipped_source(nav::SOURCE_REF);
    source["dependencies"] = {{"data/r7-inventory-navigation/missing.json", std::string(64, '0')}};
    const std::string bytes = source.dump();
    json story = testing::shipped_source(story_ui::SOURCE_REF);
    story["inventory_navigation_source"]["sha256"] = base::sha256_hex(bytes);
    fixtures::write_text(k.dir / std::string(nav::SOURCE_REF), bytes);
    fixtures::write_text(k.dir / std::string(story_ui::SOURCE_REF), story.dump());
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), std::string(nav::MSG_DEPENDENCY) + "data/r7-inventory-navigation/missing.json");
}

TEST(InventoryNavigation, AChangedPinnedRoutineIsTheNavigationsFailure) {
    InventoryWalkKit k(InventoryWalkDesc{});
    k.b.u8(k.b.base() + nav::FILTER_OPEN_RVA, static_cast<std::uint8_t>(k.image.read_u64(k.b.base() + nav::FILTER_OPEN_RVA) + 1));
    k.publish();
    // Checked before the filter is looked for: the record keeps what it had.
    const json record = k.read();
    EXPECT_TRUE(record["navigation_missing"].is_string());
    EXPECT_FALSE(record.contains("navigation"));
    EXPECT_EQ(record["missing"], json::array({std::string(inventory_entry::ROW_REQUIRED)}));
}

// A scroll observation: rows A and B visible at client y `a` and `b`.
json inventory_scroll_observation(double a, double b, const std::string& layout = "L1") {
    return {{"model_revision", "M1"},
            {"layout_revision", layout},
            {"target_model", 0x9000},
            {"axis", 1},
            {"visible", {{{"model_pointer", 0xa000}, {"rect_client", {100, a, 80, 80}}}, {{"model_pointer", 0xb000}, {"rect_client", {100, b, 80, 80}}}}}};
}

// An inventory of `count` items, the wanted one at `wanted`, the rows
// `rendered` ({first, last}) rendered but the wanted one when `shown` is
// false.
InventoryWalkDesc scroll_walk(int count, int wanted, std::array<int, 2> rendered, bool shown = true, float scrolled = 0) {
    InventoryWalkDesc d;
    d.list.scrolled = scrolled;
    for (int i = 0; i < count; ++i) {
        fixtures::StoryInventoryRowDesc row;
        row.id = i + 1;
        row.sheet = i == wanted ? InventoryWalkKit::ITEM : 4000 + i;
        row.proxies = i >= rendered[0] && i <= rendered[1] && (shown || i != wanted) ? 1 : 0;
        d.rows.rows.push_back(row);
    }
    return d;
}

TEST(InventoryNavigation, AListedRowIsClickedWhereVisibleElseOneNotchOnTheListsReceiverMovesIt) {
    using List = testing::InventoryListDesc;
    struct Case {
        std::string name;
        InventoryWalkDesc desc;
        std::function<void(InventoryWalkKit&, json& frame)> change;
        json clicked;         // the row's visible part (null: no row click)
        std::int64_t delta;   // the notch (0: none)
        std::string failure;  // the navigation's failure (empty: none)
    };
    const auto none = [](InventoryWalkKit&, json&) {};
    const float left = List::LEFT, top = List::TOP, width = List::WIDTH;
    const std::vector<Case> cases = {
        {"the row inside the list", scroll_walk(8, 2, {0, 7}), none, {left, top + 200, width, 100}, 0, ""},
        {"the row half above the list", scroll_walk(8, 2, {0, 7}, true, 250), none, {left, top, width, 50}, 0, ""},
        {"the row cut by the safe area's top", scroll_walk(8, 1, {0, 7}),
         [](InventoryWalkKit&, json& f) { f["current_context"]["safe_rect"] = {0, 600, 2880, 1620}; }, {left, 600, width, 50}, 0, ""},
        {"the row rendered below the list", scroll_walk(10, 7, {0, 9}), none, nullptr, -nav::SCROLL_NOTCH, ""},
        {"the row not rendered below the list", scroll_walk(10, 8, {0, 5}, false), none, nullptr, -nav::SCROLL_NOTCH, ""},
        {"the row not rendered above the list", scroll_walk(10, 0, {3, 9}, false, 300), none, nullptr, nav::SCROLL_NOTCH, ""},
        {"3 pixels of the row above the list", scroll_walk(8, 2, {0, 7}, true, 297), none, nullptr, 0, std::string(nav::MSG_SCROLL_AXIS)},
        {"the row not rendered between visible rows", scroll_walk(8, 2, {0, 5}, false), none, nullptr, 0, std::string(nav::MSG_SCROLL_AXIS)},
        {"a safe area leaving 2 pixels of the list", scroll_walk(8, 7, {0, 5}),
         [](InventoryWalkKit&, json& f) { f["current_context"]["safe_rect"] = {0, 0, 2880, 452}; }, nullptr, 0, std::string(nav::MSG_SCROLL_CLIPPED)},
        {"a list taking the wheel sideways",
         [] {
             InventoryWalkDesc d = scroll_walk(8, 7, {0, 5});
             d.list.horizontal = true;
             return d;
         }(),
         none, nullptr, 0, std::string(nav::MSG_SCROLL_HORIZONTAL)},
        {"two icons of the item in the model",
         [] {
             InventoryWalkDesc d = scroll_walk(8, 7, {0, 5});
             d.rows.rows[6].sheet = InventoryWalkKit::ITEM;
             d.rows.rows[6].proxies = 0;
             return d;
         }(),
         none, nullptr, 0, std::string(nav::MSG_SCROLL_DATA)},
        {"the item's icon on two laid-out rows", scroll_walk(8, 7, {0, 5}),
         [](InventoryWalkKit& k, json&) {
             testing::InventoryListParts& p = *k.shown;
             p.cards.ref(p.c.elements[6], 51051, "<CurrentData>k__BackingField", k.inv.rows[7].data);
         },
         nullptr, 0, std::string(nav::MSG_SCROLL_REPEATED)},
        {"a rendered icon showing another row's data", scroll_walk(8, 7, {0, 5}),
         [](InventoryWalkKit& k, json&) { k.b.u64(k.inv.rows[1].control + 16, k.inv.rows[2].data); }, nullptr, 0,
         std::string(nav::MSG_SCROLL_ICON_DIFFERS)},
        {"a second element collection listing the item", scroll_walk(8, 7, {0, 5}),
         [](InventoryWalkKit& k, json&) {
             // A second element collection on the same list and areas,
             // showing the same controls.
             testing::InventoryListParts& p = *k.shown;
             std::vector<std::uint64_t> datas;
             for (const auto& row : k.inv.rows) datas.push_back(row.data);
             const fixtures::MapCardBuilder::Collection c2 = p.cards.collection(datas);
             std::vector<std::array<float, 4>> rects;
             for (std::size_t i = 0; i < 8; ++i) rects.push_back({0, -100.0f * static_cast<float>(i), 400, 100});
             const fixtures::MapCardBuilder::Layout l2 = p.cards.layout(c2, rects, 51140, {0, 0}, p.list.content.rect, p.list.viewport.rect);
             // Over the first collection's model, so its rows are the same model elements.
             p.cards.ref(c2.collection, 51104, "<Model>k__BackingField", p.c.model);
             p.cards.ref(l2.accessor, 51109, "model", p.c.model);
             for (std::size_t i = 0; i < 8; ++i) p.cards.ref(l2.elements[i], 51106, "modelElement", p.c.elements[i]);
             p.cards.ref(l2.layout_converter, 51103, "globalArea", p.l.area);
             p.cards.ref(l2.local, 51116, "baseArea", p.l.area);
             p.cards.ref(l2.converter, 51101, "nativePositionConverter", p.l.native_converter);
             p.cards.ref(l2.entry, 51119, "modelToControlTable", k.b.image().read_u64(p.cards.member(p.l.entry, 51119, "modelToControlTable")));
             p.cards.ref(p.l.alignment, 51121, "collectionEntries", k.b.dictionary({{p.c.collection, p.l.entry}, {c2.collection, l2.entry}}, 8, 24, true));
         },
         nullptr, 0, std::string(nav::MSG_SCROLL_NOT_UNIQUE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryWalkKit k(c.desc);
        json frame = k.walk_frame();
        c.change(k, frame);
        k.publish();
        k.walk_view.reset();
        k.walk_session = k.story_session();
        k.walk_view = std::make_unique<inventory_entry::InventoryEntryView>(*k.walk_session);
        const json record = story_ui::inventory_entry_record(*k.walk_view, k.inv.instance, frame, InventoryWalkKit::ITEM);
        const json& current = record["navigation"]["current_fields"];
        if (!c.failure.empty()) {
            EXPECT_EQ(record.value("navigation_missing", json()), c.failure);
            EXPECT_TRUE(record["candidate"].is_null());
            EXPECT_EQ(record["missing"], json::array({std::string(nav::NAVIGATION_REQUIRED) + c.failure}));
            continue;
        }
        ASSERT_FALSE(record.contains("navigation_missing")) << record["navigation_missing"];
        EXPECT_TRUE(current["inventory_scroll_revision"].is_string());
        EXPECT_EQ(current["inventory_scroll_progress"], false);
        const json& candidate = record["candidate"];
        const int wanted = [&] {
            for (std::size_t i = 0; i < c.desc.rows.rows.size(); ++i) {
                if (c.desc.rows.rows[i].sheet == InventoryWalkKit::ITEM) return static_cast<int>(i);
            }
            return -1;
        }();
        if (!c.clicked.is_null()) {
            EXPECT_EQ(record["navigation"]["kind"], "observation");
            EXPECT_EQ(record["stage"], "open_card");
            EXPECT_EQ(candidate["button_pointer"], k.inv.rows[static_cast<std::size_t>(wanted)].button);
            EXPECT_EQ(candidate["rect_client"], c.clicked);
            continue;
        }
        // One notch on the list's registered receiver toward the row.
        const testing::InventoryListParts& p = *k.shown;
        EXPECT_EQ(record["stage"], "inventory_scroll");
        EXPECT_EQ(record["missing"], json::array());
        EXPECT_EQ(candidate["delta"], c.delta);
        EXPECT_EQ(candidate["index"], wanted);
        EXPECT_EQ(candidate["rect_client"], json({left, top, width, List::HEIGHT}));
        EXPECT_EQ(candidate["event_kind"], "registered-scroll-handler");
        EXPECT_EQ(candidate["window_kind"], "native-ui-root");
        EXPECT_EQ(candidate["ui_pointer"], k.inv.instance);
        EXPECT_EQ(candidate["control_pointer"], p.list.control);
        EXPECT_EQ(candidate["root_object_pointer"], p.list.root);
        EXPECT_EQ(candidate["handler_pointer"], p.list.handler);
        EXPECT_EQ(candidate["registration"], json({{"spot", p.list.spot}, {"router", p.list.spot_router}, {"dispatcher", p.list.dispatcher}}));
        EXPECT_TRUE(record.contains("pointer_state"));
        const json& semantics = record["pointer_semantics"];
        EXPECT_EQ(semantics["action_kind"], "pointer_scroll");
        EXPECT_EQ(semantics["delta"], c.delta);
        EXPECT_EQ(semantics["collection_pointer"], p.l.control);
        EXPECT_EQ(semantics["element_collection_pointer"], p.c.collection);
        EXPECT_EQ(semantics["target_data_pointer"], k.inv.rows[static_cast<std::size_t>(wanted)].data);
        EXPECT_EQ(semantics["fake_item_id"], InventoryWalkKit::ITEM);
        const json& navigation = record["navigation"];
        EXPECT_EQ(navigation["kind"], "scroll");
        EXPECT_EQ(navigation["expected_fields"], json({{"inventory_scroll_progress", true}}));
        EXPECT_EQ(navigation["receipt_state"]["kind"], "scroll");
        EXPECT_EQ(navigation["receipt_state"]["delta"], c.delta);
        EXPECT_EQ(navigation["receipt_state"]["observation"], semantics["scroll_observation"]);
        EXPECT_EQ(navigation["receipt_state"]["observation"]["target_model"], p.c.elements[static_cast<std::size_t>(wanted)]);
        EXPECT_EQ(navigation["source_refs"][1], nav::SCROLL_SOURCE_REF);
        EXPECT_EQ(nav::digest(navigation["receipt_state"]["observation"]), current["inventory_scroll_revision"]);
    }
}

TEST(InventoryNavigation, AListLaidOutAnewDuringTheScrollReadFailsTheFinalCheck) {
    InventoryWalkKit k(scroll_walk(10, 8, {0, 5}, false));
    ASSERT_EQ(k.read()["stage"], "inventory_scroll");
    // The wanted row's laid-out place moves after the read.
    testing::InventoryListParts& p = *k.shown;
    k.b.f32(p.cards.member(p.l.elements[8], 51106, "position") + 4, -50.0f);
    EXPECT_THROW(k.walk_session->assert_stable(), MapReadPending);
}

TEST(InventoryNavigation, TheNextObservationProvesTheNotchOnlyWhenTheSameLayoutMovedTowardTheRow) {
    // The notch toward a row below the list, then the list as the next
    // observation finds it (the same client built again, its rows moved).
    InventoryWalkKit before(scroll_walk(10, 8, {0, 5}, false));
    const json step = before.read();
    ASSERT_EQ(step["candidate"]["delta"], -nav::SCROLL_NOTCH);
    const json effect = {{"phase", "quest_item_ui"}, {"inventory_navigation", step["navigation"]["receipt_state"]}};
    struct Case {
        std::string name;
        float scrolled;
        bool relaid;  // a row's laid-out size changed
        bool progress;
    };
    const std::vector<Case> cases = {
        {"the rows moved up", 40, false, true},
        {"the rows moved a third of a pixel", 0.3f, false, false},
        {"the rows moved down", -40, false, false},
        {"the rows moved up under a new layout", 40, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryWalkKit k(scroll_walk(10, 8, {0, 5}, false, c.scrolled));
        testing::InventoryListParts& p = *k.shown;
        if (c.relaid) k.b.f32(p.cards.member(p.l.elements[9], 51106, "size") + 4, 120.0f);
        k.publish();
        json frame = k.walk_frame();
        frame["pending_input"] = {{"planner_receipt", {{"expected_effect", effect}}}};
        k.walk_session = k.story_session();
        k.walk_view = std::make_unique<inventory_entry::InventoryEntryView>(*k.walk_session);
        const json record = story_ui::inventory_entry_record(*k.walk_view, k.inv.instance, frame, InventoryWalkKit::ITEM);
        ASSERT_EQ(record["stage"], "inventory_scroll") << record.value("navigation_missing", json());
        EXPECT_EQ(record["navigation"]["current_fields"]["inventory_scroll_progress"], c.progress);
    }
}

TEST(InventoryNavigation, ANotchIsProgressOnlyWhenTheSameListMovedTowardTheRow) {
    struct Case {
        std::string name;
        std::int64_t delta;
        json saved, current;
        bool target_visible;
        bool progress;
        std::string phase = "quest_item_ui";
    };
    const json before = inventory_scroll_observation(300, 400);
    json other_model = inventory_scroll_observation(340, 440);
    other_model["model_revision"] = "M2";
    json one_row_left = inventory_scroll_observation(340, 440);
    one_row_left["visible"].erase(1);
    json no_common_row = inventory_scroll_observation(340, 440);
    for (json& row : no_common_row["visible"]) row["model_pointer"] = row["model_pointer"].get<std::uint64_t>() + 1;
    const std::vector<Case> cases = {
        {"rows moved down after +120", 120, before, inventory_scroll_observation(340, 440), false, true},
        {"rows moved up after -120", -120, before, inventory_scroll_observation(260, 360), false, true},
        {"rows moved against the delta", -120, before, inventory_scroll_observation(340, 440), false, false},
        {"one row moved less than half a pixel", 120, before, inventory_scroll_observation(340, 400.4), false, false},
        {"the rows did not move", 120, before, before, false, false},
        {"only the row still visible counts", 120, before, one_row_left, false, true},
        {"no row visible in both", 120, before, no_common_row, false, false},
        {"the layout was laid anew", 120, before, inventory_scroll_observation(340, 440, "L2"), false, false},
        {"the model changed", 120, before, other_model, false, false},
        {"the target is visible now", 120, before, inventory_scroll_observation(300, 400), true, true},
        {"the visible target under another layout", 120, before, inventory_scroll_observation(300, 400, "L2"), true, false},
        {"a delta that is no notch", 60, before, inventory_scroll_observation(340, 440), false, false},
        {"a pending input of another phase", 120, before, inventory_scroll_observation(340, 440), false, false, "quest_item_use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json effect = {{"phase", c.phase}, {"inventory_navigation", {{"kind", "scroll"}, {"observation", c.saved}, {"delta", c.delta}}}};
        const json frame = {{"pending_input", {{"planner_receipt", {{"expected_effect", effect}}}}}};
        EXPECT_EQ(nav::scroll_progress(frame, c.current, c.target_visible), c.progress);
    }
    // No pending notch: no progress.
    EXPECT_FALSE(nav::scroll_progress(json::object(), before, true));
}

}  // namespace
}  // namespace torvek2
