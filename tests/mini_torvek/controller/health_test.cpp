// The four health lights on a scripted desktop: the client check in each
// state of the game's processes and window, the aspect check that prepares
// the pool, and the process list's failures.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/game_prefs.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// Client sources that always verify, so the check prepares on the shipped data.
class VerifiedSources final : public ClientSourceReader {
public:
    json read(RouteWindow&) override { return {{"available", true}, {"signature", std::string(64, 'a')}}; }
    std::unique_ptr<RouteWindow> open_window() override { return nullptr; }
};

class HealthTest : public ::testing::Test {
protected:
    HealthTest() {
        prefs_.folder = prefs_dir_.path();
        prefs_.write_base(fixtures::prefs_base(1, 70));
        prefs_.write_journal("");
        WebControllerOptions o;
        o.start_tracking = false;
        o.data_path = dir_ / "data";
        o.ui_settings_reader = std::make_shared<GameUiSettingsReader>(prefs_dir_.path());
        o.client_source_reader = std::make_shared<VerifiedSources>();
        controller_ = std::make_unique<WebController>(o);
    }
    platform::HWND add_game(std::uint32_t pid, int width = 1280, int height = 720, bool iconic = false) {
        desktop_->add_process(pid, "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe");
        platform::WindowDesc window;
        window.pid = pid;
        window.client = platform::RECT{0, 0, width, height};
        window.iconic = iconic;
        window.title = "Mabinogi Mobile";
        window.class_name = "UnityWndClass";
        const platform::HWND h = desktop_->add_window(window);
        desktop_->activate(h);
        return h;
    }
    json diagnose(const char* kind) {
        const json answer = controller_->request("diagnose", {{"kind", kind}});
        return answer["ok"] == true ? answer["data"] : answer["error"];
    }
    json light(const char* kind) { return controller_->health()[kind]; }

    fixtures::TempDir dir_;
    fixtures::TempDir prefs_dir_;
    fixtures::GamePrefsFiles prefs_;
    std::shared_ptr<platform::VirtualDesktop> desktop_ = std::make_shared<platform::VirtualDesktop>();
    platform::DesktopScope scope_{desktop_};
    std::unique_ptr<WebController> controller_;
};

TEST_F(HealthTest, TheClientLightFollowsTheProcessesAndTheWindow) {
    EXPECT_EQ(diagnose("client")["message"], MSG_CLIENT_ABSENT);
    EXPECT_EQ(light("client")["state"], "error");
    EXPECT_EQ(light("client")["present"], false);

    desktop_->add_process(501, "C:\\Other\\notepad.exe");
    add_game(777);
    const json one = diagnose("client");
    EXPECT_EQ(one["message"], MSG_CLIENT_FOUND);
    EXPECT_EQ(one["pid"], 777);
    EXPECT_EQ(one["width"], 1280);
    EXPECT_EQ(one["coordinate_calculation"]["available"], true);
    EXPECT_EQ(light("client")["state"], "ok");

    desktop_->add_process(778, "D:\\Second\\mabinogimobile.EXE");
    const json two = diagnose("client");
    EXPECT_EQ(two["message"], MSG_CLIENT_SEVERAL);
    EXPECT_EQ(two["process_count"], 2);
    EXPECT_EQ(two["pid"], nullptr);
    EXPECT_EQ(light("client")["state"], "warning");
    // The aspect check with two clients leaves the pool dropped.
    diagnose("aspect");
    EXPECT_FALSE(controller_->coordinate_runtime().prepared_ready());
    EXPECT_EQ(light("aspect")["state"], "warning");
    EXPECT_EQ(desktop_->open_process_snapshots(), 0) << "every snapshot released";
}

TEST_F(HealthTest, AMinimisedOrSmallClientHoldsTheCalculation) {
    const platform::HWND h = add_game(900, 1280, 720, true);
    const json minimized = diagnose("aspect");
    EXPECT_EQ(minimized["minimized"], true);
    EXPECT_NE(minimized["message"].get<std::string>().find(ASPECT_RESTORE_WINDOW), std::string::npos) << minimized;
    EXPECT_EQ(minimized["applicable"], false);
    EXPECT_FALSE(controller_->coordinate_runtime().prepared_ready());

    desktop_->set_iconic(h, false);
    desktop_->resize_window(h, 640, 480);
    const json small = diagnose("aspect");
    EXPECT_EQ(small["coordinate_calculation"]["reason"], REASON_CLIENT_TOO_SMALL);
    EXPECT_EQ(small["applicable"], false);
    EXPECT_EQ(light("aspect")["state"], "warning");
}

TEST_F(HealthTest, AGoodAspectCheckPreparesThePoolAndIsShownAsAWarning) {
    add_game(777, 1920, 1080);
    const json first = diagnose("aspect");
    ASSERT_EQ(first["applicable"], true) << first.dump();
    EXPECT_EQ(first["trial"], true);
    EXPECT_EQ(first["profile"], ASPECT_PROFILE);
    EXPECT_EQ(light("aspect")["state"], "warning");
    EXPECT_TRUE(controller_->coordinate_runtime().prepared_ready());
    const std::string message = first["message"];
    EXPECT_EQ(message.rfind("1920×1080 · pc 70% · landscape · " + std::string(ASPECT_CALCULATION_READY), 0), 0u)
        << message;
    EXPECT_NE(message.find(" · 전체 경로 좌표 "), std::string::npos) << message;

    const json second = diagnose("aspect");
    const std::string again = second["message"];
    EXPECT_TRUE(again.ends_with(" · 저장 좌표 불러옴")) << again;
    EXPECT_TRUE(controller_->coordinate_runtime().prepared_ready());
}

TEST_F(HealthTest, ProcessListFailuresAreStoredAsErrors) {
    add_game(777);
    desktop_->fail("CreateToolhelp32Snapshot", 5, 1);
    EXPECT_EQ(diagnose("client")["message"], MSG_PROCESS_LIST_DENIED);
    EXPECT_EQ(light("client"), (json{{"state", "error"}, {"message", MSG_PROCESS_LIST_DENIED}}));
    desktop_->fail("Process32FirstW", 31, 1);
    EXPECT_EQ(diagnose("client")["message"], MSG_PROCESS_LIST_UNREADABLE);
    EXPECT_EQ(desktop_->open_process_snapshots(), 0);
    EXPECT_EQ(diagnose("client")["message"], MSG_CLIENT_FOUND);
}

TEST_F(HealthTest, DiagnoseIsABlockingReadAndKnowsItsKinds) {
    EXPECT_EQ(diagnose("battery"), (json{{"code", "invalid_request"}, {"message", MSG_DIAGNOSE_KIND}}));
    json answer;
    controller_->read([&] {
        answer = diagnose("client");
        return json();
    });
    EXPECT_EQ(answer, (json{{"code", "invalid_request"}, {"message", MSG_BUSY}}));
}

}  // namespace
}  // namespace mini_torvek
