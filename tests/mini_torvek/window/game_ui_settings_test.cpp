#include "mini_torvek/window/game_ui_settings.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "fixtures/game_prefs.hpp"
#include "fixtures/temp_dir.hpp"

namespace mini_torvek {
namespace {

using fixtures::GamePrefsFiles;
using fixtures::journal_record;
using fixtures::prefs_base;
using fixtures::prefs_lines;
using fixtures::PREFS_SCALE_KEY;
using fixtures::PREFS_STYLE_KEY;
using fixtures::TextEncoding;

struct Folder {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    GamePrefsFiles files{dir.path()};
    GameUiSettingsReader reader(GameUiSettingsReader::ReadHook hook = {}) {
        return GameUiSettingsReader(dir.path(), clock, std::move(hook));
    }
};

std::string int_section(const std::vector<std::string>& lines) { return prefs_base({{"INT", lines}}); }
std::string style_line(const std::string& v) { return PREFS_STYLE_KEY + ":" + v; }
std::string scale_line(const std::string& v) { return PREFS_SCALE_KEY + ":" + v; }

TEST(GameUiSettings, ReadsTheSettingWithTheJournalReplayedOverTheBase) {
    struct Case {
        const char* what;
        std::string base;
        std::string journal;
        std::string style;
        int percent;
    };
    const std::vector<Case> cases = {
        {"base only", prefs_base(1, 70), "", "pc", 70},
        {"journal changes the scale", prefs_base(1, 80), prefs_lines({journal_record(PREFS_SCALE_KEY, "90")}), "pc", 90},
        {"mobile is always 100", prefs_base(2, 70), "", "mobile", 100},
        {"auto keeps its scale", prefs_base(0, 80), "", "auto", 80},
        {"signs, zeros and spaces", int_section({style_line(" +01 "), scale_line("00090")}), "", "pc", 90},
        {"spaced journal record", prefs_base(1, 70), prefs_lines({"+2 : " + PREFS_SCALE_KEY + " : 100"}), "pc", 100},
        {"a longer journal key is another key", prefs_base(1, 70),
         prefs_lines({"+2:" + PREFS_SCALE_KEY + "Old:80"}), "pc", 70},
        {"a longer key is not the key", int_section({style_line("1"), scale_line("70"), PREFS_SCALE_KEY + "X:5"}), "",
         "pc", 70},
        {"later base line wins", int_section({style_line("1"), scale_line("70"), scale_line("100")}), "", "pc", 100},
        {"other line breaks", prefs_base({{"INT", {}}}) + style_line("1") + "\u2028" + scale_line("80") + "\x0b", "", "pc", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        f.files.write_base(c.base);
        f.files.write_journal(c.journal);
        const auto s = f.reader().read();
        EXPECT_EQ(s->reason, "");
        EXPECT_TRUE(s->available());
        EXPECT_EQ(s->style, c.style);
        EXPECT_EQ(s->percent, c.percent);
        EXPECT_EQ(s->signature, base::sha256_hex("game-ui-settings-v1:" + c.style + ":" + std::to_string(c.percent)));
        EXPECT_EQ(s->source_paths, (std::vector<std::string>{f.files.base().string(), f.files.journal().string()}));
    }
}

TEST(GameUiSettings, EveryReasonCode) {
    const std::string big_value(13, '0');
    struct Case {
        std::string base;
        std::string journal;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {int_section({scale_line("70")}), "", "style_missing"},
        {int_section({style_line("1")}), "", "scale_missing"},
        {int_section({PREFS_STYLE_KEY + "=1", scale_line("70")}), "", "style_malformed"},
        {int_section({style_line("1"), scale_line("000000000070")}), "", ""},
        {int_section({style_line("1"), scale_line(std::string(12, '0') + "1")}), "", "scale_malformed"},
        {int_section({style_line("1"), scale_line("7 0")}), "", "scale_malformed"},
        {int_section({style_line("1"), PREFS_SCALE_KEY}), "", "scale_malformed"},
        {int_section({style_line("3"), scale_line("70")}), "", "style_unsupported"},
        {prefs_base(2, 75), "", "scale_unsupported"},
        {prefs_base({{"STRING", {style_line("1")}}, {"INT", {scale_line("70")}}}), "", "style_type_unsupported"},
        {prefs_lines({style_line("1"), "INT", scale_line("70")}), "", "style_type_unsupported"},
        {prefs_base(1, 70), prefs_lines({journal_record(PREFS_SCALE_KEY, "80", 1)}), "scale_type_unsupported"},
        {prefs_base(1, 80), prefs_lines({journal_record(PREFS_SCALE_KEY, "90"), "-2:" + PREFS_SCALE_KEY}), "scale_deleted"},
        {prefs_base(1, 80), prefs_lines({"-2:" + PREFS_STYLE_KEY, journal_record(PREFS_SCALE_KEY, "x")}), "style_deleted"},
        {prefs_base(1, 80), prefs_lines({"+2:" + PREFS_SCALE_KEY}), "scale_malformed"},
        {prefs_base(1, 80), prefs_lines({"2 " + PREFS_SCALE_KEY}), "scale_malformed"},
        {prefs_base(1, 80), prefs_lines({PREFS_SCALE_KEY + ":90"}), "scale_malformed"},
        {prefs_base(1, 80), prefs_lines({"7:" + PREFS_STYLE_KEY + ":1"}), "style_malformed"},
        {prefs_base(1, 80), prefs_lines({"+x:" + PREFS_STYLE_KEY + ":1"}), "style_malformed"},
        {prefs_base(1, 80), prefs_lines({journal_record(PREFS_STYLE_KEY, "5")}), "style_unsupported"},
        {"\xFF\x00\xC3 broken", "", "source_encoding_unsupported"},
        {prefs_base(1, 70), "\xC3\x28", "source_encoding_unsupported"},
        {std::string("\xFF\xFE", 2) + "a", "", "source_encoding_unsupported"},
        {std::string("\xFF\xFE\x00\xD8\x41\x00", 6), "", "source_encoding_unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base.substr(0, 60) + " | " + c.journal);
        Folder f;
        fixtures::write_text(f.files.base(), c.base);
        fixtures::write_text(f.files.journal(), c.journal);
        const auto s = f.reader().read();
        EXPECT_EQ(s->reason, c.reason);
        EXPECT_EQ(s->available(), std::string(c.reason).empty());
        if (!s->available()) {
            EXPECT_EQ(s->style, "");
            EXPECT_EQ(s->percent, 0);
        }
    }
}

TEST(GameUiSettings, FolderAndFileFailures) {
    {
        Folder f;
        f.files.write_base(prefs_base(1, 70));
        EXPECT_EQ(f.reader().read()->reason, "source_missing");
        std::filesystem::remove(f.files.base());
        std::filesystem::create_symlink(f.dir / "elsewhere", f.files.base());
        f.files.write_journal("");
        fixtures::write_text(f.dir / "elsewhere", prefs_base(1, 70));
        EXPECT_EQ(f.reader().read()->reason, "source_unreadable");
    }
    {
        base::VirtualClock clock;
        GameUiSettingsReader reader(std::nullopt, clock);
        const auto s = reader.read();
        EXPECT_EQ(s->reason, "profile_location_unavailable");
        EXPECT_TRUE(s->source_paths.empty());
    }
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/AppData/Local"}) {
        fixtures::ScopedEnv env("LOCALAPPDATA", value);
        EXPECT_FALSE(default_game_prefs_folder().has_value());
        EXPECT_EQ(GameUiSettingsReader().read()->reason, "profile_location_unavailable");
    }
    fixtures::ScopedEnv env("LOCALAPPDATA", "/users/me/AppData/Local");
    EXPECT_EQ(default_game_prefs_folder(), std::filesystem::path("/users/me/AppData/LocalLow/devCAT/마비노기 모바일"));
}

TEST(GameUiSettings, Utf16InEitherOrderReadsLikeUtf8) {
    for (const TextEncoding e : {TextEncoding::utf8_bom, TextEncoding::utf16_le, TextEncoding::utf16_be}) {
        Folder f;
        f.files.write_base(prefs_base({{"STRING", {"Name:마비노기 \U0001F600"}}, {"INT", {style_line("1"), scale_line("80")}}}), e);
        f.files.write_journal(prefs_lines({journal_record(PREFS_SCALE_KEY, "90")}), e);
        const auto s = f.reader().read();
        EXPECT_EQ(s->reason, "") << static_cast<int>(e);
        EXPECT_EQ(s->percent, 90);
    }
}

TEST(GameUiSettings, TheSizeLimitIsExact) {
    Folder f;
    const std::string head = int_section({style_line("1"), scale_line("70")});
    std::string padded = head + std::string(GAME_PREFS_MAX_BYTES - head.size() - 2, 'x') + "\r\n";
    ASSERT_EQ(padded.size(), GAME_PREFS_MAX_BYTES);
    fixtures::write_text(f.files.base(), padded);
    f.files.write_journal("");
    auto reader = f.reader();
    EXPECT_EQ(reader.read()->reason, "");
    fixtures::write_text(f.files.base(), padded + "x");
    EXPECT_EQ(reader.read()->reason, "source_too_large");
}

TEST(GameUiSettings, GrowthDuringEveryAttemptThenASettledRead) {
    Folder f;
    f.files.write_base(prefs_base(1, 70));
    f.files.write_journal("");
    auto reader = f.reader(fixtures::growing_hook(f.files.base(), 0, GAME_PREFS_ATTEMPTS));
    EXPECT_EQ(reader.read()->reason, "source_changed_during_read");
    // The game stopped writing: the next read succeeds.
    EXPECT_EQ(reader.read()->reason, "");

    Folder g;
    g.files.write_base(prefs_base(1, 70));
    g.files.write_journal("");
    // Growth in two attempts only: the third is stable.
    EXPECT_EQ(g.reader(fixtures::growing_hook(g.files.journal(), 1, 2)).read()->reason, "");
}

TEST(GameUiSettings, CachesOnlyGoodObservationsOfUnchangedFiles) {
    Folder f;
    f.files.write_base(prefs_base(1, 70));
    f.files.write_journal("");
    auto reader = f.reader();
    const auto first = reader.read();
    f.clock.advance(std::chrono::seconds(5));
    const auto again = reader.read();
    EXPECT_EQ(again.get(), first.get());
    EXPECT_EQ(again->observed_at, first->observed_at);
    const auto forced = reader.read(true);
    EXPECT_NE(forced.get(), first.get());
    EXPECT_NEAR(forced->observed_at, first->observed_at + 5, 1e-6);
    // A change of either file makes a fresh observation.
    f.files.write_journal(prefs_lines({journal_record(PREFS_SCALE_KEY, "80")}));
    EXPECT_EQ(reader.read()->percent, 80);

    // Failures are never cached: each read tries both files again.
    f.files.write_journal(prefs_lines({"-2:" + PREFS_SCALE_KEY}));
    const auto failed = reader.read();
    EXPECT_EQ(failed->reason, "scale_deleted");
    EXPECT_NE(reader.read().get(), failed.get());
    f.files.write_journal("");
    EXPECT_EQ(reader.read()->percent, 70);
}

}  // namespace
}  // namespace mini_torvek
