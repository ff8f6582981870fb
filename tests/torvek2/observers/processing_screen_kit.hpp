#pragma once
// The game's three processing popups on the quest kit's client: the altering
// facility popup, the altering panel popup with one recipe's detail and the
// crafting hub popup, each a UI instance in the instance table with its own
// MMML handle on the map's window (so all three share its layout) and its
// own view model forest; the shipped processing data files and the client's
// package they pin. Every processing session test starts from here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/current_ui.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "torvek2/ui/quest_screen_kit.hpp"

namespace torvek2::testing {

struct ProcessingScreenKit : DialogueScreenKit {
    static constexpr const char* PANEL_NS = "MM.Client.Presentation.UI.Instances.StageScene";
    // The sheet id wrapper's definition index in the shipped declarations.
    static constexpr std::uint32_t SHEET_ID_DEFINITION = 9120;
    std::uint64_t sheet_class = 0, facility_class = 0, detail_class = 0, hub_class = 0;

    ProcessingScreenKit() : DialogueScreenKit(quest_runtime_map()) {
        using namespace fixtures;
        fixtures::ClassDesc sheet{"AlteringSheetId", "Shared.Symbols", 0, {{"Id", T_I4, 16}}, 20};
        sheet.value_type = true;
        sheet.type_index = SHEET_ID_DEFINITION;
        sheet_class = b.klass(sheet);
        const std::uint64_t handle_class = class_of(QuestMapKit::map.handle);
        facility_class = b.klass({"AlteringFacilityPopupUIInstance", PANEL_NS, b.object_class(), {{"handle", T_CLASS, 16, handle_class}}});
        detail_class = b.klass({"AlteringPanelPopupUIInstance", PANEL_NS, b.object_class(),
                                {{"handle", T_CLASS, 16, handle_class},
                                 {"alteringSheetId", T_VALUETYPE, 24, sheet_class},
                                 {"productionAmount", T_I4, 28}}});
        hub_class = b.klass({"CraftingHubPopupUIInstance", PANEL_NS, b.object_class(), {{"handle", T_CLASS, 16, handle_class}}});
        for (const auto file : {processing::DECLARATIONS_FILE, processing::RECIPE_BINDINGS_FILE, processing::SOURCE_MAP_FILE}) {
            const fs::path to = dir / std::string(file);
            fs::create_directories(to.parent_path());
            fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), to, fs::copy_options::overwrite_existing);
        }
        fixtures::write_client_package(client.root);
        publish();
    }

    // An open panel of `klass` over a handle of `model`, registered with status 2.
    std::uint64_t panel(std::uint64_t klass, const std::vector<fixtures::XElementDesc>& model, std::int32_t status = 2) {
        const std::uint64_t object = b.object(klass);
        b.u64(object + 16, model_handle(model));
        add_handle(object, status);
        return object;
    }
    // The detail panel of sheet id `sheet` producing `amount`.
    std::uint64_t detail(std::int32_t sheet, std::int32_t amount, const std::vector<fixtures::XElementDesc>& model) {
        const std::uint64_t object = panel(detail_class, model);
        b.i32(object + 24, sheet);
        b.i32(object + 28, amount);
        return object;
    }
    std::unique_ptr<processing::CurrentProcessingSession> open() {
        return std::make_unique<processing::CurrentProcessingSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

}  // namespace torvek2::testing
