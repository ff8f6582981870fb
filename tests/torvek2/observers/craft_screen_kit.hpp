#pragma once
// The game's crafting screens on the processing kit's client, of the shared
// craft panels builder's classes: the crafting facility and recipe detail
// popups beside the hub (each over its own view model on the map's window),
// and the craft result screen registered as an active UI instance. The shipped crafting data files are copied into the
// kit's data root as shipped, so every read here checks them against this
// client. Every crafting session test and the craft observer's memory path
// start from here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/button_control.hpp"
#include "fixtures/craft_panels.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/unity_ui.hpp"
#include "processing_screen_kit.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_session.hpp"

namespace torvek2::testing {

using fixtures::CraftRewardDesc;
using ResultDesc = fixtures::CraftResultDesc;

struct CraftScreenKit : ProcessingScreenKit {
    static constexpr const char* COMPONENTS_NS = fixtures::CraftPanelsBuilder::COMPONENTS_NAMESPACE;
    static constexpr std::uint32_t RECIPE_ID_DEFINITION = fixtures::CraftPanelsBuilder::RECIPE_ID_DEFINITION;
    // The MMML compatibility contract the client check reads ships under resources/.
    fixtures::ShippedResourceScope shipped_resources;
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    fixtures::CraftScreenBuilder screens{ui, scene};
    std::uint64_t native_target = 0;
    std::uint64_t target = pointer.game_object(&native_target);
    std::unique_ptr<fixtures::CraftPanelsBuilder> panels;
    std::uint64_t recipe_id_class = 0, craft_facility_class = 0, craft_detail_class = 0;
    std::uint64_t result_class = 0, component_class = 0, titled_class = 0, parts_class = 0, common_class = 0, reward_class = 0;
    std::uint64_t button_class = 0;

    CraftScreenKit() {
        using namespace fixtures;
        pointer.build({{1, {5, 5}, 10.0f, {target}}}, {target});
        for (const json& shape : pointer.shapes()) keep_shape(shape);
        for (const json& row : ui.source["shapes"]) {
            const std::string name = row["name"];
            if (name == "UISlot`1" || name == "UIChildTransform" || name == "Graphic") keep_shape(row);
        }
        // The client's ButtonControl with its state and callback, as the UI map shapes it.
        button_class = b.klass(fixtures::button_control_desc(b));
        keep_shape(shape(button_class));
        panels = std::make_unique<CraftPanelsBuilder>(screens, class_of(QuestMapKit::map.handle), button_class);
        recipe_id_class = panels->recipe_id_class;
        craft_facility_class = panels->facility_class;
        craft_detail_class = panels->detail_class;
        result_class = panels->result_class;
        component_class = panels->component_class;
        titled_class = panels->titled_class;
        parts_class = panels->parts_class;
        common_class = panels->common_class;
        reward_class = panels->reward_class;

        for (const auto file : {craft::DECLARATIONS_FILE, craft::RECIPES_FILE, craft::UI_SOURCE_FILE, craft::RESULT_SHAPES_FILE}) {
            const fs::path to = dir / std::string(file);
            fs::create_directories(to.parent_path());
            fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), to, fs::copy_options::overwrite_existing);
        }
        publish();
    }

    // An open crafting detail panel of recipe `recipe` over `model`.
    std::uint64_t craft_detail(std::uint32_t recipe, const std::vector<fixtures::XElementDesc>& model,
                               std::array<std::int32_t, 3> counts = {1, 99, 1}) {
        const std::uint64_t object = panel(craft_detail_class, model);
        panels->fill_detail(object, recipe, counts);
        return object;
    }

    std::uint64_t reward(const CraftRewardDesc& r) { return panels->reward(r); }
    // A ButtonControl whose root object and raycast target lie at a client rectangle.
    std::uint64_t button(const std::array<float, 4>& client, bool enabled = true) { return panels->button(client, enabled); }

    using Result = fixtures::CraftPanelsBuilder::Result;
    // The result screen, registered as an active UI instance.
    Result result(const ResultDesc& d = {}) {
        Result out = panels->result(d);
        add_handle(out.instance, 2);
        return out;
    }

    std::unique_ptr<craft::CurrentCraftSession> open_craft() {
        publish();
        return std::make_unique<craft::CurrentCraftSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
    // A read frame over the 1920 x 1080 client.
    json frame(const std::string& id = "f-7") const {
        return {{"frame_id", id},
                {"window_signature", "window-1"},
                {"captured_at", "2026-12-16T09:00:00+00:00"},
                {"pid", image.pid},
                {"viewport", {1920, 1080}},
                {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};
    }
};

}  // namespace torvek2::testing
