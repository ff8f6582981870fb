// The game I/O readers on the data that ships with the program: the chat
// identity echo rules, the dungeon packet source and the acquisition
// character region read as shipped, on server messages, a client folder and
// game frames built from those same files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/temp_dir.hpp"
#include "base/clock.hpp"
#include "desktop_game.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_identity.hpp"
#include "mini_torvek/gameio/dungeon_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;

TEST(ShippedGameSources, EveryShippedEchoRuleConfirmsItsCommand) {
    const EchoRules rules = load_echo_rules(fixtures::shipped_resources() / ECHO_RULES_FILE);
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules.count(std::string(PROBE_MESSAGE)), 1u);
    for (const auto& [command, wire] : rules) {
        sm::ChatEcho echo;
        echo.sender = 0x1122334455667788ull;
        echo.name = "모험가";
        echo.message = wire;
        const auto event = decode_identity_event(sm::IDENTITY_CHAT, sm::chat_body(echo), command, std::nullopt, rules);
        ASSERT_TRUE(event) << command;
        EXPECT_EQ((*event)["kind"], "identity_echo") << command;
    }
}

// Every Abyss and Vanguard destination the shipped catalog offers finds its
// expected run in the shipped packet source, and entering the expected
// region starts it.
TEST(ShippedGameSources, EveryCatalogDestinationHasItsPacketExpectation) {
    const Catalog catalog(fixtures::shipped_resources());
    const auto& options = catalog.dungeon_options();
    std::size_t destinations = 0;
    for (const char* module : {"abyss", "vanguard"}) {
        for (const auto& row : options.at(module)) {
            for (const auto& difficulty : row.at("difficulties")) {
                for (const auto& party : row.at("party")) {
                    const json destination = {{"name", row.at("name").get<std::string>()},
                                              {"difficulty", difficulty.get<std::string>()},
                                              {"party", party.get<std::string>()}};
                    const std::string where = std::string(module) + " " + destination.dump();
                    DungeonEvidence e = destination_evidence(module, destination, 0.0, fixtures::shipped_resources());
                    ASSERT_TRUE(e.expected_channel) << where;
                    ServerEvent region;
                    ASSERT_TRUE(dungeon_packets::decode(20334, sm::region_body(*e.expected_channel, 77, 3), region));
                    region["at"] = 1.0;
                    region["flow"] = "1:1";
                    e.accept(region);
                    EXPECT_EQ(e.phase, "InProgress") << where;
                    ++destinations;
                }
            }
        }
    }
    EXPECT_GT(destinations, 0u);
}

// The packet source's client pins are the synthetic client's: a running
// client of the files the shipped data describes passes the profile check,
// another revision of them does not.
TEST(ShippedGameSources, TheClientPinsAreTheSyntheticClients) {
    for (const int revision : {1, 2}) {
        fixtures::TempDir dir;
        const auto client = fixtures::write_client_folder(dir / "client", revision);
        fixtures::FixtureGame game(fixtures::MemoryImage{}, client.root);
        auto desktop = std::make_shared<platform::VirtualDesktop>();
        desktop->add_process(game.pid(), client.exe().string());
        const platform::DesktopScope scope(desktop);
        EXPECT_EQ(dungeon_packets::client_profile(game.pid()), revision == 1) << revision;
    }
}

// The character name under its title, drawn in the shipped region of each
// fixed profile, is read as the name.
TEST(ShippedGameSources, TheCharacterRegionOfEachProfileShowsTheName) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    for (const auto& [width, height, entry] : {std::tuple{1920, 1080, "wide"}, std::tuple{1916, 2041, "half"}}) {
        SCOPED_TRACE(entry);
        const json region = execution_rules::geometry("acquisition.character")->at(entry);
        const cv::Point corner(static_cast<int>(region[0].get<double>() * width) + 12,
                               static_cast<int>(region[1].get<double>() * height) + 4);
        const int line = static_cast<int>((region[3].get<double>() - region[1].get<double>()) * height / 2);
        base::VirtualClock clock;
        auto desktop = std::make_shared<platform::VirtualDesktop>(clock);
        const platform::DesktopScope scope(desktop);
        fixtures::FrameBuilder frame(width, height);
        frame.text("모험가", corner, line / 2, {230, 230, 230});
        frame.text("마루", corner + cv::Point(0, line), line / 2, {255, 255, 255});
        fixtures::install_game(*desktop, frame.image());
        auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
        engine->show(frame);
        CharacterReader reader(desktop_game_access(), engine);
        EXPECT_EQ(reader.hud_name("모험가"), "마루");
    }
}

}  // namespace
}  // namespace mini_torvek
