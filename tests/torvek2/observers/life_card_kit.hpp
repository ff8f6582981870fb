#pragma once
// The game's gathering detail card on the quest kit's client: the card
// instance with its six flags, the gatherable and fishery card infos with
// their sheet id wrappers at the definition indexes the shipped life
// declarations pin, a living-skill panel, and the shipped life data files
// and the client package they pin, copied into the kit's data root as
// shipped. Every life session test and the life observer bench start here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/observers/life_session.hpp"
#include "torvek2/ui/quest_screen_kit.hpp"

namespace torvek2::testing {

// The card classes as the shipped life declarations declare them (the two
// wrappers at their pinned definition indexes), a living-skill panel, and
// the shipped life data files and the client package they pin.
struct LifeCardKit : DialogueScreenKit {
    static constexpr const char* STAGE_NS = "MM.Client.Presentation.UI.Instances.StageScene";
    static constexpr const char* LIFE_NS = "MM.Client.UI.LifeSkill";
    std::uint64_t gatherable_id = 0, fishery_id = 0, gatherable_info = 0, fishery_info = 0, card_class = 0, skill_panel = 0;

    std::uint64_t wrapper(const char* name, std::uint32_t index) {
        fixtures::ClassDesc d{name, "Shared.Symbols", 0, {{"Id", fixtures::T_I4, 16}}, 20};
        d.value_type = true;
        d.type_index = index;
        return b.klass(d);
    }
    LifeCardKit() {
        using namespace fixtures;
        gatherable_id = wrapper("GatherableSheetId", 9130);
        fishery_id = wrapper("FisherySheetId", 9131);
        gatherable_info = b.klass({"GatherableSheetIdCardUIInfo", LIFE_NS, b.object_class(), {{"GatherableSheetId", T_VALUETYPE, 16, gatherable_id}}});
        fishery_info = b.klass({"FisheryCardUIInfo", LIFE_NS, b.object_class(), {{"SheetId", T_VALUETYPE, 16, fishery_id}}});
        card_class = b.klass({"DetailCardUIInstance", STAGE_NS, b.object_class(),
                              {{"isActivated", T_BOOLEAN, 16}, {"isClosing", T_BOOLEAN, 17}, {"isPanelOpened", T_BOOLEAN, 18},
                               {"isResultWaiting", T_BOOLEAN, 19}, {"isMotioning", T_BOOLEAN, 20}, {"isInitialized", T_BOOLEAN, 21},
                               {"cardInfo", T_CLASS, 24}, {"ui", T_CLASS, 32}}});
        skill_panel = b.klass({"LivingSkillUIInstance", STAGE_NS, b.object_class(), {}});
        for (const std::string_view file : {LIFE_DECLARATIONS_FILE, ROUTE_BINDINGS_FILE}) {
            const std::filesystem::path to = dir / std::string(file);
            std::filesystem::create_directories(to.parent_path());
            std::filesystem::copy_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(file), to, std::filesystem::copy_options::overwrite_existing);
        }
        fixtures::write_client_package(client.root);
        publish();
    }
    // A card of `info_class` showing `sheet`, with the six flags
    // (isActivated, isClosing, isPanelOpened, isResultWaiting, isMotioning,
    // isInitialized), registered with `status`.
    std::uint64_t card(std::int32_t sheet, std::uint64_t info_class = 0, std::array<bool, 6> flags = {true, false, true, false, false, true},
                       std::int32_t status = 2) {
        const std::uint64_t info = b.object(info_class == 0 ? gatherable_info : info_class);
        b.i32(info + 16, sheet);
        const std::uint64_t object = b.object(card_class);
        for (std::size_t i = 0; i < flags.size(); ++i) b.u8(object + 16 + i, flags[i] ? 1 : 0);
        b.u64(object + 24, info);
        return add_handle(object, status);
    }
    std::unique_ptr<CurrentLifeSession> open() {
        return std::make_unique<CurrentLifeSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

}  // namespace torvek2::testing
