#pragma once
// The game's gathering detail card on the quest kit's client, laid out by
// the one detail card builder: the card instance with its six flags, the
// gatherable and fishery card infos with their sheet id wrappers, a
// living-skill panel, and the shipped life data files and the client
// package they pin. Every life session test and the life observer bench
// start here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/detail_card.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/observers/life_session.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"

namespace torvek2::testing {

// The card of the kit's one detail card builder, registered in the quest
// kit's own instance table so the quest engine's sessions see it, beside a
// living-skill panel; the shipped life data files and the client package
// they pin are copied into the kit's data root as shipped.
struct LifeCardKit : fixtures::quest_ui::DialoguePointerKit {
    static constexpr const char* STAGE_NS = "MM.Client.Presentation.UI.Instances.StageScene";
    static constexpr const char* LIFE_NS = "MM.Client.UI.LifeSkill";
    fixtures::DetailCardBuilder cards{screens};
    std::uint64_t skill_panel = 0;

    LifeCardKit() {
        cards.activate = [this](std::uint64_t instance, std::int32_t status) { add_handle(instance, status); };
        skill_panel = b.klass({"LivingSkillUIInstance", STAGE_NS, b.object_class(), {}});
        for (const std::string_view file : {LIFE_DECLARATIONS_FILE, ROUTE_BINDINGS_FILE}) {
            const std::filesystem::path to = dir / std::string(file);
            std::filesystem::create_directories(to.parent_path());
            std::filesystem::copy_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(file), to,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        fixtures::write_client_package(client.root);
        publish();
    }
    // The builder's declarations of the card classes, as the life
    // declarations file declares them.
    nlohmann::json declarations() const { return ui.source.at("life_declarations"); }
    // A card showing `sheet` (a fishery's with `fishery`), with the six flags
    // (isActivated, isClosing, isPanelOpened, isResultWaiting, isMotioning,
    // isInitialized), registered with `status`.
    std::uint64_t card(std::int32_t sheet, bool fishery = false, std::array<bool, 6> flags = {true, false, true, false, false, true},
                       std::int32_t status = 2) {
        fixtures::DetailCardDesc d;
        d.sheet_id = sheet;
        d.fishery = fishery;
        d.flags = flags;
        d.status = status;
        return cards.add(d);
    }
    std::unique_ptr<CurrentLifeSession> open() {
        return std::make_unique<CurrentLifeSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

}  // namespace torvek2::testing
