// A run's result footer on the shipped 1080p pool: the press goes to the
// prepared target of the party-info variant whose centres lie nearest the
// observed footer (a tie: presence unknown), only while the frame the footer
// was read from is still current, and result actions the kind does not
// offer are refused before any input.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

struct ResultDesk {
    BasicPopupDesk<DungeonAutomation> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    DungeonAutomation& s = d.service;

    ResultDesk() {
        s.dungeon().module = "dungeon";
        d.show_field();
        // The user's last input lies long past the resume delay.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
    }
    static json state(std::optional<bool> party) {
        return {{"ordered_roles", {"exit", "retry"}},
                {"party_info_present", party ? json(*party) : json()},
                {"auto_equip", false},
                {"auto_retry_toggle", false},
                {"show_buttons", true}};
    }
    Rect prepared(std::optional<bool> party, const std::string& role) {
        for (const auto& [key, record] : d.runtime->prepared_bundle("dungeon.result", state(party))) {
            if (key == "dungeon.result." + role) return record.rect();
        }
        ADD_FAILURE() << "no prepared " << role;
        return Rect(0, 0, 1, 1);
    }
    std::optional<Rect> click_rect(std::optional<bool> party, const std::string& role) {
        for (const auto& [key, record] : d.runtime->prepared_bundle("dungeon.result", state(party))) {
            if (key == "dungeon.result." + role) return record.click_rect();
        }
        return std::nullopt;
    }
    // A footer observed with each box centred at `centre(role)`.
    template <typename Centre>
    adaptive_ui::ResultButtons footer(Centre centre) {
        adaptive_ui::ResultButtons out;
        for (const std::string role : {"exit", "retry"}) {
            const Point c = centre(role);
            const NormalizedRegion box{c.x / 1920 - 0.03, c.y / 1080 - 0.02, c.x / 1920 + 0.03, c.y / 1080 + 0.02};
            out.emplace(role, adaptive_ui::ObservedTarget(box, {1920, 1080}, role, std::nullopt, std::nullopt, 2));
        }
        return out;
    }
    std::vector<Point> clicks() {
        std::vector<Point> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
                out.push_back({static_cast<double>(in.pointer.x), static_cast<double>(in.pointer.y)});
            }
        }
        return out;
    }
};

bool inside(const Point& p, const Rect& r) { return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom(); }

TEST(DungeonResultTarget, ThePressGoesToTheNearestPreparedVariantAndATieChoosesPresenceUnknown) {
    ResultDesk probe;
    const Point unknown = probe.prepared(std::nullopt, "retry").center();
    const Point present = probe.prepared(true, "retry").center();
    ASSERT_FALSE(unknown.x == present.x && unknown.y == present.y) << "the two variants place Retry alike";
    const struct {
        const char* name;
        std::optional<bool> observed_as;  // absent: halfway between the variants
        std::optional<bool> pressed;
    } cases[] = {
        {"observed where presence unknown puts it", std::nullopt, std::nullopt},
        {"observed where party info puts it", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultDesk t;
        const auto footer = t.footer([&](const std::string& role) { return t.prepared(c.observed_as, role).center(); });
        t.s.remember_result_buttons(footer, t.s.dungeon_observation_context());
        EXPECT_EQ(t.s.send_owned_result_action("retry"), std::optional<bool>(true));
        const auto clicks = t.clicks();
        ASSERT_EQ(clicks.size(), 1u);
        const auto rect = t.click_rect(c.pressed, "retry");
        ASSERT_TRUE(rect);
        EXPECT_TRUE(inside(clicks[0], *rect));
        EXPECT_FALSE(inside(clicks[0], *t.click_rect(c.pressed ? std::nullopt : std::optional<bool>(true), "retry")));
        // The observation is used once.
        EXPECT_EQ(t.s.send_owned_result_action("retry"), std::nullopt);
    }
    // Halfway between: both errors are equal.
    ResultDesk t;
    const auto footer = t.footer([&](const std::string& role) {
        const Point a = t.prepared(std::nullopt, role).center(), b = t.prepared(true, role).center();
        return Point{(a.x + b.x) / 2, (a.y + b.y) / 2};
    });
    t.s.remember_result_buttons(footer, t.s.dungeon_observation_context());
    EXPECT_EQ(t.s.send_owned_result_action("retry"), std::optional<bool>(true));
    ASSERT_EQ(t.clicks().size(), 1u);
    EXPECT_TRUE(inside(t.clicks()[0], *t.click_rect(std::nullopt, "retry")));
    EXPECT_FALSE(inside(t.clicks()[0], *t.click_rect(true, "retry")));
}

TEST(DungeonResultTarget, AFooterReadBeforeTheUserMovedIsNotUsed) {
    const struct {
        const char* name;
        std::function<void(ResultDesk&)> change;
    } cases[] = {
        {"the user's mouse", [](ResultDesk& t) { t.d.g.desktop->user_move(t.d.g.now(), 9, 9); }},
        {"a newer footer read", [](ResultDesk& t) {
             t.s.remember_result_buttons(*t.s.result_buttons(), std::nullopt);
         }},
        {"another role", [](ResultDesk&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResultDesk t;
        const auto footer = t.footer([&](const std::string& role) { return t.prepared(std::nullopt, role).center(); });
        t.s.remember_result_buttons(footer, t.s.dungeon_observation_context());
        c.change(t);
        const std::string role = std::string(c.name) == "another role" ? "other" : "exit";
        EXPECT_EQ(t.s.send_owned_result_action(role), std::nullopt);
        EXPECT_TRUE(t.clicks().empty());
    }
}

TEST(DungeonResultTarget, ActionsTheKindDoesNotOfferAreRefusedBeforeAnyInput) {
    const struct {
        const char* module;
        const char* reentry;
        bool retry;  // send_result_retry, else adaptive_result_action("other")
        std::string_view message;
    } cases[] = {
        {"dungeon", "other_dungeon", false, MSG_RESULT_ACTION},
        {"abyss", "other_dungeon", false, MSG_RESULT_ACTION},
        {"abyss", "other_dungeon", true, MSG_ABYSS_RETRY_ONLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.module) + (c.retry ? " retry" : " other"));
        ResultDesk t;
        t.s.dungeon().module = c.module;
        EXPECT_EQ(fixtures::error_text<MiniError>([&] {
                      if (c.retry) {
                          t.s.send_result_retry();
                      } else {
                          t.s.adaptive_result_action("other");
                      }
                  }),
                  c.message);
        EXPECT_TRUE(t.clicks().empty());
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
