#pragma once
// The game's three processing popups on the quest kit's client (classes of
// the shared craft panels builder): the altering facility popup, the
// altering panel popup with one recipe's detail and the crafting hub popup,
// each a UI instance in the instance table with its own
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
#include "fixtures/craft_panels.hpp"
#include "fixtures/current_ui.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"

namespace torvek2::testing {

struct ProcessingScreenKit : fixtures::quest_ui::DialogueScreenKit {
    static constexpr const char* PANEL_NS = fixtures::STAGE_PANEL_NAMESPACE;
    static constexpr std::uint32_t SHEET_ID_DEFINITION = fixtures::ProcessingPanelClasses::SHEET_ID_DEFINITION;
    fixtures::ProcessingPanelClasses processing_panels{b, class_of(QuestMapKit::map.handle)};
    std::uint64_t sheet_class = processing_panels.sheet_class, facility_class = processing_panels.facility_class,
                  detail_class = processing_panels.detail_class, hub_class = processing_panels.hub_class;

    ProcessingScreenKit() : DialogueScreenKit(quest_runtime_map()) {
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
        processing_panels.fill_detail(b, object, sheet, amount);
        return object;
    }
    std::unique_ptr<processing::CurrentProcessingSession> open() {
        return std::make_unique<processing::CurrentProcessingSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

}  // namespace torvek2::testing
