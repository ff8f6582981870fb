#pragma once
// The game's dialogue window and quest clear screen on the quest map kit's
// client, declared and shaped in the UI map: the dialogue interaction
// component with its keyword rows and keyword name map, the dialogue
// instance with its keyword UI on the map's MMML window, and the quest
// clear screen with its cleared quests and button rows. Every typed quest
// UI test that needs one of these screens starts from here.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/button_control.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/current_ui.hpp"
#include "fixtures/dialogue_window.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/quest_screens.hpp"
#include "fixtures/unity_ui.hpp"
#include "quest_ui_kit.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2::testing {

// The dialogue's keyword name map: a dense ManualMemory dictionary of row
// index to name id over CommonDictionary`2. The dialogue window's classes
// are the fixtures' dialogue window builder's, made in this client's order:
// the name map's here, the prompt's and the window's by the kits below.
struct KeywordMapKit : UiMapKit {
    fixtures::DialogueWindowBuilder dialogue{b};
    std::uint64_t common = 0, derived = 0, int32 = 0, name = 0;
    std::vector<json> shapes;

    explicit KeywordMapKit(const fixtures::MapDesc& desc = quest_map(), const fixtures::CharacterDesc& who = quest_character())
        : UiMapKit(desc, who) {
        int32 = b.value_class("Int32");
        dialogue.make_name_map_classes();
        name = dialogue.name_class;
        common = dialogue.common_dictionary_class;
        derived = dialogue.derived_dictionary_class;
        shapes = {b.declaration_row(common), b.declaration_row(derived)};
    }
    // A map of `pairs` whose arrays hold `room` entries (at least the pairs).
    std::uint64_t map(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs, std::uint64_t room = 0) {
        return dialogue.keyword_names(pairs, room);
    }
};

// The dialogue interaction component of the game's dialogue window, its
// keyword UI helper and their prompt keywords, declared and shaped in the
// UI map: the speaker -1, prompt type "AcceptQuest", three keyword rows and a
// keyword name map naming rows 0 and 2.
struct DialogueKit : KeywordMapKit {
    static constexpr std::uint64_t SLOT_RVA = 0x03300000;
    std::uint64_t npc_id = 0, prompt_type = 0, selection_type = 0, keyword_class = 0, component_class = 0, helper_class = 0;
    std::uint64_t component = 0, helper = 0, model = 0, list = 0, names = 0;
    std::vector<std::uint64_t> keywords;
    std::uint64_t next_slot = SLOT_RVA;
    std::map<std::int32_t, std::string> added_names;  // by id, the names this kit added to the pool
    json doc;

    explicit DialogueKit(const fixtures::MapDesc& desc = quest_map(), const fixtures::CharacterDesc& who = quest_character())
        : KeywordMapKit(desc, who) {
        using namespace fixtures;
        npc_id = b.klass({"NPCSheetId", "MM.Shared.Sheets", 0, {{"Id", T_I4, 16}}, 20, 0, 0, 0, 0, 0, true});
        dialogue.make_prompt_classes(npc_id);
        prompt_type = dialogue.prompt_type_class;
        selection_type = dialogue.selection_type_class;
        keyword_class = dialogue.keyword_class;
        component_class = dialogue.component_class;
        helper_class = dialogue.helper_class;

        model = b.object(b.object_class());
        helper = b.object(helper_class);
        b.u64(helper + 16, model);
        component = b.object(component_class);
        b.u64(component + 16, model);
        b.i32(component + 24, -1);
        b.i32(component + 28, 3);
        b.u8(component + 32, 1);
        // The prompt's rows and the name map disagree on purpose: the map
        // names the first and last rows only, and the last is disabled.
        for (const DialogueKeywordDesc& k : std::vector<DialogueKeywordDesc>{
                 {.text = "수락"}, {.text = "대화", .type = 2}, {.text = "결과 보고", .enabled = false, .disabled_reason = "조건 미충족"}}) {
            keywords.push_back(dialogue.keyword(k));
        }
        list = b.list(keyword_class, keywords);
        b.u64(component + 40, list);
        names = map({{0, name("kw_accept")}, {2, name("kw_report")}});
        b.u64(component + 48, names);

        doc = ui_map();
        for (const std::uint64_t k : {component_class, keyword_class, helper_class}) {
            json fields = json::array();
            for (const auto& f : b.desc(k).fields) fields.push_back({{"name", f.name}});
            doc["memory_declarations"]["types"].push_back({{"name", b.desc(k).name}, {"namespace", b.desc(k).namespace_}, {"fields", fields}});
        }
        for (const std::uint64_t k : {npc_id, prompt_type, selection_type, component_class, keyword_class, common, derived}) {
            doc["runtime_type_shapes"]["classes"].push_back(shape(k));
        }
        // The prompt and selection types of the dialogue the character holds.
        constants("DialoguePromptType") = {{"None", 0}, {"Talk", 1}, {"Confirm", 2}, {"AcceptQuest", 3}, {"AchieveQuestObjective", 4}};
        constants("DialoguePromptSelectionType") = {{"Keyword", 1}, {"Close", 2}};
    }
    // The runtime shape of a built class, with its field types named.
    json shape(std::uint64_t k) {
        json row = b.declaration_row(k);
        const fixtures::ClassDesc& d = b.desc(k);
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
            if (d.fields[i].type_class == 0) continue;
            const fixtures::ClassDesc& t = b.desc(d.fields[i].type_class);
            row["fields"][i]["type"].update({{"name", t.name}, {"namespace", t.namespace_}, {"definition_index", b.type_index(d.fields[i].type_class)}});
        }
        if (d.value_type) {
            row["type_definition_size_raw"] = {0, d.instance_size - 16};
            b.slot(next_slot, k);
            row["class_slot_rvas"] = {next_slot};
            next_slot += 8;
        }
        return row;
    }
    json& shape_of(const std::string& name) {
        for (json& row : doc["runtime_type_shapes"]["classes"]) {
            if (row["name"] == name) return row;
        }
        throw std::out_of_range(name);
    }
    json& constants(const std::string& name) { return shape_of(name)["enum_constants"]; }
    // The id of `text` in the client's permanent name pool, added on first use.
    std::int32_t name(const std::string& text) {
        const std::uint64_t pool = image.read_u64(b.static_data(QuestMapKit::map.classes.at("UniqueStringErinn")));
        const std::uint64_t length = image.read_u64(pool + 24);
        std::vector<std::uint64_t> strings;
        for (std::uint64_t i = 0; i < length; ++i) strings.push_back(image.read_u64(b.element(pool, i)));
        strings.push_back(b.string(text));
        b.u64(b.static_data(QuestMapKit::map.classes.at("UniqueStringErinn")), b.pointer_array(b.string_class(), strings));
        added_names[static_cast<std::int32_t>(length)] = text;
        return static_cast<std::int32_t>(length);
    }
    json read() {
        write_ui_map(doc);
        auto session = layout_session();
        const auto fields = session->declared_fields(helper, "DialogueKeywordUI");
        json context = session->dialogue_context(component, helper, fields);
        session->assert_stable();
        return context;
    }
};

// The game's dialogue window on the kit's MMML service: the dialogue
// interaction UI instance (active handle), its keyword UI with the keyword
// UI controller on the map's MMML handle (window 41, whose second element is
// laid out at [812, 640, 220, 64] UI units at scale 1.5), and the keyword
// UI's view model: a forest whose root holds one keyword button "수락".
struct DialogueScreenKit : DialogueKit {
    static constexpr const char* ACCEPT_TAG = "t-MapLocationPanelUI_ButtonCTA";
    fixtures::CurrentUiBuilder ui{b};
    std::uint64_t instance_class = 0, controller_class = 0, view_model_class = 0, xelem_class = 0;
    std::uint64_t instance = 0, controller = 0, view_model = 0, table = 0;
    std::vector<std::uint64_t> handles;
    fixtures::CurrentUiBuilder::Forest forest;
    std::string source_bytes = "<mmml><window name=\"dialogue\"/></mmml>";

    explicit DialogueScreenKit(const fixtures::MapDesc& desc = quest_map(), const fixtures::CharacterDesc& who = quest_character())
        : DialogueKit(desc, who) {
        using namespace fixtures;
        // One name pool for the map's names, the keyword names and the forest's.
        const std::uint64_t names_class = QuestMapKit::map.classes.at("UniqueStringErinn");
        std::map<std::int32_t, std::string> by_id = added_names;
        for (const auto& [text, id] : QuestMapKit::map.name_ids) {
            if (id > 0) by_id[id] = text;
        }
        for (const auto& [id, text] : by_id) EXPECT_EQ(ui.name(text), id);
        b.u64(b.static_data(names_class), image.read_u64(b.static_data(image.read_u64(b.base() + ui_slots::NAMES))));

        xelem_class = ui.add("XElem", "MM.MMML", {{"Forest", T_CLASS, 16}, {"Id", T_I4, 24}}, 0, 16);
        // The view model holds its root XElem inline (forest and element id).
        view_model_class =
            b.klass({"MMMLUIViewModel`2", "MM.MMML", b.object_class(), {{"<ViewModelRoot>k__BackingField", T_VALUETYPE, 16, xelem_class}}, 32});
        dialogue.make_window_classes(view_model_class, QuestMapKit::map.classes.at("MMMLUIControllerBase"));
        controller_class = dialogue.controller_class;
        instance_class = dialogue.instance_class;

        forest = ui.forest({{1, {}, {2}},
                            {2,
                             {{"keywordId", XKind::Name, ui.name("kw_accept")},
                              {"displayName", XKind::String, 0, "수락"},
                              {"isEnable", XKind::Boolean, 1},
                              {"onClickEvent", XKind::Event, 7}},
                             {}}});
        view_model = b.object(view_model_class);
        b.u64(view_model + 16, forest.pointer);
        b.i32(view_model + 24, 1);
        b.u64(component + 16, view_model);
        b.u64(helper + 16, view_model);
        controller = b.object(controller_class);
        b.u64(controller + 16, QuestMapKit::map.handle);
        b.u64(helper + 24, controller);
        instance = add_instance(2);
        add_instance(1);  // a closed dialogue of an earlier talk

        for (const std::uint64_t k : {instance_class, controller_class, view_model_class}) declare(k);
        for (json row : ui.source["shapes"]) doc["runtime_type_shapes"]["classes"].push_back(row);
        doc["runtime_type_shapes"]["classes"].push_back(shape(xelem_class));
        doc["targets"] = {{"dialogue.accept",
                           {{"runtime_layout_tags", {ACCEPT_TAG}},
                            {"evidence", {{{"payload_sha256", std::string(64, 'e')}}}},
                            {"screen", "dialogue"}}},
                          {"dialogue.report", {{"runtime_layout_tags", json::array()}, {"screen", "dialogue"}}}};
        write_text(client.exe().parent_path() / "mmml/ui.mmml", "header:" + source_bytes);
        doc["current_mmml_source_range"] = {{"relative_path", "mmml/ui.mmml"},
                                            {"offset", 7},
                                            {"length", source_bytes.size()},
                                            {"raw_sha256", base::sha256_hex(source_bytes)}};
    }
    // A dialogue instance handle of that status in the instance table.
    std::uint64_t add_instance(std::int32_t status) {
        const std::uint64_t object = instance == 0 ? b.object(instance_class) : instance;
        if (instance == 0) {
            b.u64(object + 16, component);
            b.u64(object + 24, helper);
        }
        return add_handle(object, status);
    }
    // A handle of that status holding `object`, appended to the instance table.
    std::uint64_t add_handle(std::uint64_t object, std::int32_t status) {
        const std::uint64_t handle = b.object(QuestMapKit::map.classes.at("UIInstanceHandle"));
        b.i32(handle + 16, status);
        b.u64(handle + 24, object);
        handles.push_back(handle);
        std::vector<fixtures::Il2cppBuilder::DictionaryEntry> entries;
        for (std::size_t i = 0; i < handles.size(); ++i) entries.push_back({100 + i, handles[i]});
        const std::uint64_t presentation = image.read_u64(b.static_data(QuestMapKit::map.classes.at("PresentationSingleton")));
        b.u64(image.read_u64(image.read_u64(presentation + 16) + 16) + 16, b.dictionary(entries, 4, 24));
        return object;
    }
    // The UI map's runtime shapes with `row` in place of any of its name.
    void keep_shape(const json& row) {
        json& classes = doc["runtime_type_shapes"]["classes"];
        json kept = json::array();
        for (const json& r : classes) {
            if (r["name"] != row["name"]) kept.push_back(r);
        }
        kept.push_back(row);
        classes = kept;
    }
    void declare(std::uint64_t k) {
        json fields = json::array();
        for (const auto& f : b.desc(k).fields) fields.push_back({{"name", f.name}});
        doc["memory_declarations"]["types"].push_back({{"name", b.desc(k).name}, {"namespace", b.desc(k).namespace_}, {"fields", fields}});
    }
    // The accept button's eight layout floats, and the window.
    std::uint64_t button() const { return QuestMapKit::map.button_values; }
    std::uint64_t window() const { return QuestMapKit::map.window; }
    // The UI map and the shipped quest UI source pins, for a typed quest UI session.
    void publish() { write_sources_doc(doc); }
    // An MMML handle on the map's window whose view model is `model` (the
    // first element the root).
    std::uint64_t model_handle(const std::vector<fixtures::XElementDesc>& model) {
        const fixtures::CurrentUiBuilder::Forest f = ui.forest(model);
        const std::uint64_t handle = b.object(class_of(QuestMapKit::map.handle));
        for (std::uint64_t at = 16; at < 40; at += 8) b.u64(handle + at, image.read_u64(QuestMapKit::map.handle + at));
        // The map's name pool is the forest's, new attribute names included.
        b.u64(b.static_data(QuestMapKit::map.classes.at("UniqueStringErinn")),
              image.read_u64(b.static_data(image.read_u64(b.base() + fixtures::ui_slots::NAMES))));
        b.u64(handle + 40, f.pointer);
        b.i32(handle + 48, model.empty() ? 0 : model.front().id);
        return handle;
    }
    // A new array of the class of `existing`, `length` elements long.
    std::uint64_t array_like(std::uint64_t existing, std::uint64_t length) {
        const std::uint64_t k = image.read_u64(existing);
        const std::uint64_t at = b.alloc(32 + std::uint64_t{image.read_u32(k + 256)} * length, 16);
        b.u64(at, k);
        b.u64(at + 24, length);
        return at;
    }
    // One keyword of a dialogue: its prompt row (selection type, text) and
    // model row (keyword id, caption, onClickEvent).
    using KeywordButton = fixtures::DialogueKeywordDesc;
    // The dialogue offering `count` keywords "키워드 <i + 1>", keyword id
    // "kw_<i>", onClickEvent 100 + i.
    static std::vector<KeywordButton> numbered_keywords(int count) {
        std::vector<KeywordButton> rows;
        for (int i = 0; i < count; ++i) {
            rows.push_back({.text = "키워드 " + std::to_string(i + 1), .keyword_id = "kw_" + std::to_string(i), .event = 100 + i});
        }
        return rows;
    }
    void keyword_buttons(int count) { keyword_buttons(numbered_keywords(count)); }
    // The dialogue offering these keywords: as many keyword rows (all
    // enabled, each named in the keyword map), model rows (element 2 + i)
    // and laid-out elements with the accept tag after the window's title
    // element, button i at button_rect(i).
    void keyword_buttons(const std::vector<KeywordButton>& buttons) {
        using namespace fixtures;
        const int count = static_cast<int>(buttons.size());
        keywords.clear();
        std::vector<std::pair<std::int32_t, std::int32_t>> pairs;
        std::vector<XElementDesc> rows = {{1, {}, {}}};
        for (int i = 0; i < count; ++i) {
            KeywordButton button = buttons[static_cast<std::size_t>(i)];
            button.enabled = true;
            keywords.push_back(dialogue.keyword_row(static_cast<std::size_t>(i), button, ui, rows, pairs));
        }
        // The map's name pool is the forest's.
        b.u64(b.static_data(QuestMapKit::map.classes.at("UniqueStringErinn")),
              image.read_u64(b.static_data(image.read_u64(b.base() + ui_slots::NAMES))));
        list = b.list(keyword_class, keywords);
        b.u64(component + 40, list);
        names = map(pairs);
        b.u64(component + 48, names);
        forest = ui.forest(rows);
        b.u64(view_model + 16, forest.pointer);

        const std::uint64_t vm = QuestMapKit::map.vm;
        const std::uint64_t program = image.read_u64(vm + 16);
        const std::uint64_t old_infos = image.read_u64(program + 16);
        const std::uint64_t infos = array_like(old_infos, static_cast<std::uint64_t>(count) + 1);
        const std::uint64_t values = array_like(image.read_u64(vm + 24), (static_cast<std::uint64_t>(count) + 1) * 8);
        b.i32(b.element(infos, 0), static_cast<std::int32_t>(image.read_u32(b.element(old_infos, 0))));
        const std::int32_t tag = ui.name(ACCEPT_TAG);
        for (int i = 0; i < count; ++i) {
            const std::uint64_t info = b.element(infos, static_cast<std::uint64_t>(i) + 1);
            b.i32(info, tag);
            // Positions left 4, top 5, width 2, height 3 of each element's eight floats.
            const std::uint64_t at = b.element(values, 8 * (static_cast<std::uint64_t>(i) + 1));
            const auto r = button_rect(i);
            b.f32(at + 16, r[0]);
            b.f32(at + 20, r[1]);
            b.f32(at + 8, r[2]);
            b.f32(at + 12, r[3]);
        }
        b.u64(program + 16, infos);
        b.u64(vm + 24, values);
    }
    static std::array<float, 4> button_rect(int i) {
        return {100.0f + 230.0f * static_cast<float>(i % 6), 200.0f + 80.0f * static_cast<float>(i / 6), 220.0f, 64.0f};
    }
    json layout(const std::string& target = "dialogue.accept") {
        write_ui_map(doc);
        return layout_session()->current_layout(target);
    }
};

// The dialogue screen on a client with the game's UI system and pointer
// processor: one pointer cache over a game object at pixel (5, 5), that
// object the one final pointer target, and the processor's shapes in the UI
// map, so the typed session's occlusion and pointer reads run. The window
// also carries its runtime side: element 1000 + i for laid-out element i, a
// button element with a native ButtonControl (root object, raycast graphic
// on a screen-space overlay canvas, renderer) for every button, and a
// runtime forest whose onclick events are the model's, so the callback
// binding and the control geometry read of every button succeed.
struct DialoguePointerKit : DialogueScreenKit {
    static constexpr float SCALE = 1.5f;  // the map service's UI scale
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    fixtures::CraftScreenBuilder screens{ui, scene};
    std::uint64_t native_target = 0;
    std::uint64_t target = pointer.game_object(&native_target);
    struct Button {
        std::int32_t element_id = 0;
        std::uint64_t element = 0, control = 0, graphic = 0;
    };
    std::vector<Button> buttons;  // the laid-out buttons, in element order

    static fixtures::MapDesc runtime_map() { return quest_runtime_map(); }

    explicit DialoguePointerKit(const fixtures::CharacterDesc& who = quest_character()) : DialogueScreenKit(runtime_map(), who) {
        pointer.build({{1, {5, 5}, 10.0f, {target}}}, {target});
        for (const json& shape : pointer.shapes()) keep_shape(shape);
        for (const json& row : ui.source["shapes"]) {
            const std::string name = row["name"];
            if (name == "ElementId" || name == "MMMLElementBase" || name == "MMMLButtonElement" || name == "ButtonControl" ||
                name == "UISlot`1" || name == "UIChildTransform" || name == "Graphic") {
                keep_shape(row);
            }
        }
        keep_shape(shape(QuestMapKit::map.classes.at("MMSolidList`1")));
        keep_shape(shape(QuestMapKit::map.classes.at("UnityMMMLWindow")));
        // The map window's three elements: the title, the accept button (model event 7) and the close button.
        wire(3, {{1, 7, {812, 640, 220, 64}}});
    }
    using Wiring = fixtures::CraftScreenBuilder::Wiring;
    static std::int32_t element_id(std::uint64_t index) { return fixtures::CraftScreenBuilder::wired_element_id(index); }
    // The dialogue offering `count` keyword buttons (or these), each wired
    // to its model row's event and laid out natively at its rectangle.
    void keyword_buttons(int count) { keyword_buttons(numbered_keywords(count)); }
    void keyword_buttons(const std::vector<KeywordButton>& rows) {
        DialogueScreenKit::keyword_buttons(rows);
        std::vector<Wiring> wiring;
        for (std::size_t i = 0; i < rows.size(); ++i) wiring.push_back({i + 1, rows[i].event, button_rect(static_cast<int>(i))});
        wire(rows.size() + 1, wiring);
    }
    // The window's element index list over `count` laid-out elements, and a
    // button element per wiring with its native control.
    void wire(std::uint64_t count, const std::vector<Wiring>& wiring) {
        const fixtures::ScreenDesc desc;
        buttons.clear();
        for (const auto& made : screens.wire_window(QuestMapKit::map.window, QuestMapKit::map.vm, count, wiring, SCALE, desc.screen_ui[1] * SCALE)) {
            buttons.push_back({made.element_id, made.element, made.control, made.graphic});
        }
    }
    // A read frame over the client (the map service's screen at its scale).
    json frame(const std::string& id = "f-4") const {
        return {{"frame_id", id},
                {"window_signature", "window-1"},
                {"captured_at", "2026-12-16T09:00:00+00:00"},
                {"pid", image.pid},
                {"viewport", {2880, 1620}}};
    }
};

// The game's quest clear screen beside the dialogue (the fixtures' quest
// clear screen), declared and shaped in the UI map. The screen is built but
// opened (its handle added) by the test.
using fixtures::ClearedQuestDesc;
using fixtures::PartsControlDesc;
using fixtures::PartsKind;
using fixtures::RewardDesc;

struct RewardScreenKit : DialogueScreenKit {
    static constexpr const char* CLEAR_NS = fixtures::QUEST_CLEAR_NS;
    fixtures::QuestClearScreenBuilder clear{b};
    std::uint64_t screen_class = clear.screen_class, clear_component_class = clear.clear_component_class, titled_class = clear.titled_class,
                  state_class = clear.state_class, entry_class = clear.entry_class, info_class = clear.info_class;
    std::uint64_t parts_class = clear.parts_class, common_class = clear.common_class, list_control_class = clear.list_control_class,
                  button_class = clear.button_class;
    std::uint64_t quest_instance_class = clear.quest_instance_class;
    fixtures::QuestClearScreenBuilder::Screen objects = clear.screen();
    std::uint64_t screen = objects.screen, clear_component = objects.clear_component, titled = objects.titled, state = objects.state;
    std::vector<std::uint64_t> entries, controls, buttons;  // buttons: confirm, other, toggle of each common control in turn
    RewardDesc reward_desc;

    explicit RewardScreenKit(RewardDesc d = {}, const fixtures::MapDesc& map_desc = quest_map())
        : DialogueScreenKit(map_desc), reward_desc(std::move(d)) {
        build_reward();
        for (const std::uint64_t k : {screen_class, clear_component_class, titled_class, state_class, entry_class, info_class, common_class}) {
            declare(k);
        }
        for (const std::uint64_t k : {quest_instance_class, clear.static_id_class, entry_class, button_class}) {
            doc["runtime_type_shapes"]["classes"].push_back(shape(k));
        }
        doc["targets"]["reward.confirm"] = {{"runtime_layout_tags", json::array()},
                                            {"evidence", {{{"payload_sha256", std::string(64, 'd')}}}},
                                            {"screen", "reward"}};
    }
    // (Re)writes the screen's flags, cleared quests and parts controls from
    // the description; every row and control is a new object.
    void build_reward() {
        clear.build(objects, reward_desc);
        entries = objects.entries;
        controls = objects.controls;
        buttons = objects.buttons;
    }
    // A quest cleared meanwhile: one more row at the end of the list.
    void clear_quest(const ClearedQuestDesc& quest) {
        reward_desc.cleared.push_back(quest);
        build_reward();
    }
    // Parts control `i` shown or hidden, in place.
    void show_part(std::size_t i, bool shown) {
        reward_desc.parts.at(i).shown = shown;
        b.u8(controls.at(i) + 16, shown ? 1 : 0);
    }
    // Opens the screen: its handle, active, in the instance table.
    void open_reward() { add_handle(screen, 2); }
    json reward() {
        publish();
        return quest_session()->current_reward();
    }
};

// The game's delivery window on the dialogue pointer kit's client (the
// fixtures' delivery window, laid out from its description), its controller
// on the map's MMML window (window 41); an item slot per offered stack and
// the submit button laid out and wired to their model callbacks, each with
// its native button control; all declared and shaped in the UI map.
using fixtures::DELIVERY_POLICY_BYTES;
using fixtures::DELIVERY_POLICY_CODE;
using fixtures::DELIVERY_POLICY_INDEX;
using fixtures::DELIVERY_POLICY_SLOT;
using fixtures::DELIVERY_REQUEST_BYTES;
using fixtures::DELIVERY_REQUEST_CODE;
using fixtures::DELIVERY_REQUEST_PATCH_SLOTS;
using fixtures::DELIVERY_UI_SLOTS;
using fixtures::DELIVERY_UNIQUE_STRING_INDEX;
using fixtures::DeliveryContextDesc;
using fixtures::DeliveryDesc;
using fixtures::DeliveryItemClasses;
using fixtures::DeliveryItemDesc;
using fixtures::DeliveryPick;

template <class Base>
struct DeliveryScreenOn : Base {
    // Laid out and wired only on a client with native controls and the
    // pointer processor; elsewhere the window has its objects and model only.
    static constexpr bool NATIVE = std::is_base_of_v<DialoguePointerKit, Base>;
    using Base::b;
    using Base::image;
    using Base::doc;
    using Base::ui;
    using Base::int32;
    using Base::npc_id;
    using Base::view_model_class;
    static constexpr const char* DELIVER_NS = fixtures::DELIVER_NS;
    static constexpr const char* ITEM_TAG = "DeliverItemSlot";
    static constexpr const char* SUBMIT_TAG = "DeliverButton";
    static constexpr std::int32_t SUBMIT_EVENT = fixtures::DELIVERY_SUBMIT_EVENT;
    static constexpr std::int32_t ITEM_EVENT = fixtures::DELIVERY_ITEM_EVENT;  // item i's onclick: ITEM_EVENT + i
    static std::uint64_t client_quest_instance(Base& base) {
        if constexpr (std::is_base_of_v<RewardScreenKit, Base>) {
            return base.quest_instance_class;
        } else {
            return 0;
        }
    }
    fixtures::DeliverScreenBuilder screen_builder{b, npc_id, int32, view_model_class, map().classes.at("MMMLUIControllerBase"),
                                                  client_quest_instance(*this)};
    DeliveryItemClasses& item_types = screen_builder.item_types;
    std::uint64_t type_enum = item_types.type_enum, item_class = item_types.item_class, metadata_class = item_types.metadata_class,
                  entry_class = item_types.entry_class, dictionary_class = item_types.dictionary_class,
                  set_base_class = screen_builder.set_base_class, set_class = screen_builder.set_class,
                  context_class = screen_builder.context_class, component_class = screen_builder.component_class,
                  controller_class_d = screen_builder.controller_class, instance_class_d = screen_builder.instance_class,
                  quest_instance_id = screen_builder.quest_instance_id;
    std::uint64_t unique_string_class = screen_builder.unique_string_class, policy_class = screen_builder.policy_class,
                  other_policy_class = screen_builder.other_policy_class, supplier_class = screen_builder.supplier_class, supplier = 0;
    std::uint64_t delivery = 0, delivery_controller = 0, component = 0, delivery_model = 0, policy = 0, equipped_list = 0;
    std::vector<std::uint64_t> item_ids, contexts;
    fixtures::DeliverScreenBuilder::Window window;
    DeliveryDesc desc;

    explicit DeliveryScreenOn(DeliveryDesc d = {}) : desc(std::move(d)) { open(); }
    // The base kit made of `base`.
    template <class... BaseArgs>
    explicit DeliveryScreenOn(DeliveryDesc d, BaseArgs&&... base) : Base(std::forward<BaseArgs>(base)...), desc(std::move(d)) {
        open();
    }

    // Declares and shapes the window's classes and opens the window.
    void open() {
        using namespace fixtures;
        if (screen_builder.made_quest_instance_id) this->keep_shape(this->shape(quest_instance_id));
        for (const std::uint64_t k : {instance_class_d, controller_class_d, component_class, context_class}) this->declare(k);
        for (const json& row : {item_types.enum_row, item_types.item_row, item_types.metadata_row, b.declaration_row(set_base_class)}) {
            this->keep_shape(row);
        }
        this->keep_shape(this->shape(component_class));
        const json item_target = {{"runtime_layout_tags", {ITEM_TAG, SUBMIT_TAG}},
                                  {"evidence", {{{"payload_sha256", std::string(64, 'c')}}}},
                                  {"screen", "delivery"}};
        doc["targets"]["delivery.item"] = item_target;
        doc["targets"]["delivery.submit"] = {{"runtime_layout_tags", {SUBMIT_TAG}},
                                             {"evidence", {{{"payload_sha256", std::string(64, 'b')}}}},
                                             {"screen", "delivery"}};

        // The window: its instance, controller on the map's MMML handle and view model component.
        window = screen_builder.window(map().handle);
        delivery = window.delivery;
        delivery_controller = window.controller;
        component = window.component;
        supplier = window.supplier;
        delivery_model = window.model;
        this->add_handle(delivery, 2);
        build();
    }

    // (Re)writes the whole window from `desc`: items, requirements, the
    // component's fields, the model forest and the laid-out controls.
    void build() {
        using namespace fixtures;
        screen_builder.build(window, desc, ui);
        item_ids = window.item_ids;
        contexts = window.contexts;
        policy = window.policy;
        equipped_list = window.equipped_list;

        // The laid-out controls after the window's title: a slot per stack, then the submit button.
        std::vector<std::pair<std::string, std::array<float, 4>>> laid;
        std::vector<DialoguePointerKit::Wiring> wiring;
        for (std::size_t i = 0; i < desc.items.size(); ++i) {
            const std::array<float, 4> rect{200.0f + 120.0f * static_cast<float>(i), 300.0f, 100.0f, 100.0f};
            laid.emplace_back(ITEM_TAG, rect);
            wiring.push_back({i + 1, ITEM_EVENT + static_cast<std::int32_t>(i), rect});
        }
        const std::array<float, 4> submit{800.0f, 800.0f, 240.0f, 72.0f};
        laid.emplace_back(SUBMIT_TAG, submit);
        wiring.push_back({desc.items.size() + 1, SUBMIT_EVENT, submit});
        if constexpr (NATIVE) {
            lay_out(laid);
            this->wire(laid.size() + 1, wiring);
        }
        // The map's name pool is the forests' and the layout's.
        b.u64(b.static_data(map().classes.at("UniqueStringErinn")),
              image.read_u64(b.static_data(image.read_u64(b.base() + fixtures::ui_slots::NAMES))));
    }
    fixtures::MapScene& map() { return static_cast<QuestMapKit&>(*this).map; }
    // The group request pins of this client: the window's classes at their
    // class slots (without their build-order type indexes), the request
    // code and the hot-patch slots of the request methods.
    json group_request_pins() const {
        json pins = json::object();
        const json build = fixtures::Il2cppBuilder::pins();
        pins["source_version"] = {{"game_assembly_sha256", build["game_assembly_sha256"]}, {"metadata_sha256", build["metadata_sha256"]}};
        const std::uint64_t classes[4] = {instance_class_d, controller_class_d, component_class, supplier_class};
        pins["classes"] = json::array();
        for (int i = 0; i < 4; ++i) {
            json row = b.declaration_row(classes[i], {}, {DELIVERY_UI_SLOTS[i]});
            row.erase("type_index");
            pins["classes"].push_back(row);
        }
        json wrapper = b.declaration_row(QuestMapKit::character.wrapper_class, {}, {fixtures::slots::WRAPPER});
        wrapper.erase("type_index");
        pins["classes"].push_back(wrapper);
        const char* owners[2][2] = {{"DeliverLogicSupplier", "GetDeliverItems"}, {"DeliverUIController", "RequestDeliver"}};
        pins["methods"] = json::array();
        for (int i = 0; i < 2; ++i) {
            const std::string code = DELIVERY_REQUEST_BYTES[i];
            pins["methods"].push_back({{"owner", owners[i][0]},
                                       {"name", owners[i][1]},
                                       {"rva", DELIVERY_REQUEST_CODE[i]},
                                       {"raw_hex", base::to_hex(code)},
                                       {"sha256", base::sha256_hex(code)}});
        }
        pins["patch_guard"] = {{"wrapper_slot_rva", fixtures::slots::WRAPPER},
                               {"patch_slots", {DELIVERY_REQUEST_PATCH_SLOTS[0], DELIVERY_REQUEST_PATCH_SLOTS[1]}}};
        return pins;
    }
    // The delivery policy pins of this client: its build digests, the
    // DefaultDeliverPolicy declaration at its class slot and the policy code.
    json policy_pins() const {
        const std::string code = DELIVERY_POLICY_BYTES;
        json pins = json::object();
        const json build = fixtures::Il2cppBuilder::pins();
        pins["source_version"] = {{"game_assembly_sha256", build["game_assembly_sha256"]}, {"metadata_sha256", build["metadata_sha256"]}};
        pins["classes"] = {b.declaration_row(policy_class, {}, {DELIVERY_POLICY_SLOT})};
        pins["methods"] = {{{"name", "DefaultDeliverPolicy.CanSelect"},
                            {"rva", DELIVERY_POLICY_CODE},
                            {"raw_hex", base::to_hex(code)},
                            {"sha256", base::sha256_hex(code)}}};
        return pins;
    }
    // A selection dictionary of these picks (in storage order).
    std::uint64_t selection(const std::vector<DeliveryPick>& picks) { return screen_builder.selection(window, desc, picks); }
    // The player put `count` more of stack `item` into requirement `context`.
    void select(std::size_t context, std::size_t item, std::int32_t count) {
        desc.contexts.at(context).picks.push_back({item, count});
        b.u64(contexts.at(context) + 40, selection(desc.contexts[context].picks));
    }
    // The window's laid-out elements after its title element: `tag` at `rect` (UI units) each.
    void lay_out(const std::vector<std::pair<std::string, std::array<float, 4>>>& elements) {
        std::vector<std::pair<std::int32_t, std::array<float, 4>>> named;
        for (const auto& [tag, rect] : elements) named.emplace_back(ui.name(tag), rect);
        fixtures::lay_out_mmml_window(b, map().vm, named);
    }
    // The managed GameObject of laid-out button `i`'s graphic.
    std::uint64_t button_object(std::size_t i) {
        const std::uint64_t graphic_component = image.read_u64(this->buttons.at(i).graphic + 16);
        return this->scene.managed("GameObject", image.read_u64(graphic_component + 48));
    }
    // The guard's view of a typed session.
    struct Scene final : quest_ui_actions::PointerSceneSession {
        std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;
        std::uint32_t pid = 0;
        std::string started;
        explicit Scene(std::unique_ptr<quest_ui_actions::QuestUIActionSession> s)
            : session(std::move(s)), pid(session->reader().pid()), started(session->reader().started_at_text()) {}
        std::uint32_t process_id() const override { return pid; }
        std::string process_started_at() const override { return started; }
        json current_layout(const std::string& target) override { return session->current_layout(target); }
        json attach_current_geometry(json snapshot, const json& frame) override {
            return session->attach_current_geometry(std::move(snapshot), frame);
        }
        void assert_stable() override { session->assert_stable(); }
    };
    // A typed session over the in-memory client on `clock`, with these delivery readers.
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> delivery_session(base::Clock* clock = nullptr,
                                                                             quest_ui_actions::DeliveryReaders readers = {}) {
        mini_torvek::ReadSources s = this->sources();
        s.clock = clock;
        auto session = std::make_unique<quest_ui_actions::QuestUIActionSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, s);
        session->use_delivery_readers(std::move(readers));
        return session;
    }
};

using DeliveryScreenKit = DeliveryScreenOn<DialoguePointerKit>;

}  // namespace torvek2::testing
