// Whether the game's saved key bindings are the defaults: only a blank last
// `CustomKeys` value says so; any doubt says they may be remapped.
#include <gtest/gtest.h>

#include "fixtures/game_prefs.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_bindings.hpp"

namespace mini_torvek {
namespace {

TEST(QuestBindings, OnlyABlankLastCustomKeysValueMeansDefaults) {
    struct Case {
        const char* name;
        std::string base;
        std::string journal;
        bool defaults;
        fixtures::TextEncoding encoding = fixtures::TextEncoding::utf8;
    };
    const std::string keys = "CustomKeys:{\"Dialogue\":\"F\"}";
    const std::vector<Case> cases = {
        {"blank in the base file", "[STRING]\r\nCustomKeys: \r\nOther:1\r\n", "", true},
        {"blank with a byte-order mark", "CustomKeys:\r\n", "", true, fixtures::TextEncoding::utf8_bom},
        {"no record at all", "Other:1\r\n", "", false},
        {"custom keys saved", keys + "\r\n", "", false},
        {"the journal clears them", keys + "\r\n", "+1:CustomKeys:\r\n", true},
        {"the journal sets them", "CustomKeys:\r\n", "+1:CustomKeys:{\"Reward\":\"R\"}\r\n", false},
        {"the journal's last record counts", "CustomKeys:\r\n", "+1:CustomKeys:x\r\n+1 : CustomKeys :  \r\n", true},
        {"a deletion", "CustomKeys:\r\n", "-1:CustomKeys\r\n", false},
        {"another record type", "CustomKeys:\r\n", "+2:CustomKeys:0\r\n", false},
        {"a longer key is another key", "CustomKeys:\r\nCustomKeysBackup:x\r\n", "+1:CustomKeysBackup:x\r\n", true},
        {"UTF-16 text", "CustomKeys:\r\n", "", false, fixtures::TextEncoding::utf16_le},
    };
    for (const Case& c : cases) {
        const fixtures::TempDir dir;
        const fixtures::GamePrefsFiles files{dir.path()};
        files.write_base(c.base, c.encoding);
        files.write_journal(c.journal);
        EXPECT_EQ(default_bindings_available(dir.path()), c.defaults) << c.name;
    }
}

TEST(QuestBindings, UnreadableFilesMeanTheBindingsMayBeRemapped) {
    EXPECT_FALSE(default_bindings_available(std::nullopt));
    const fixtures::TempDir dir;
    const fixtures::GamePrefsFiles files{dir.path()};
    files.write_base("CustomKeys:\r\n");
    EXPECT_FALSE(default_bindings_available(dir.path())) << "no change journal";
    files.write_journal("");
    EXPECT_TRUE(default_bindings_available(dir.path()));
    files.write_journal(std::string("CustomKeys:\r\n\xff\xfe\r\n"));
    EXPECT_FALSE(default_bindings_available(dir.path())) << "not UTF-8";
    files.write_journal(std::string(MAX_PLAYER_PREFS_BYTES, ' '));
    EXPECT_TRUE(default_bindings_available(dir.path())) << "at the limit";
    files.write_journal(std::string(MAX_PLAYER_PREFS_BYTES + 1, ' '));
    EXPECT_FALSE(default_bindings_available(dir.path())) << "above the limit";
}

}  // namespace
}  // namespace mini_torvek
