#pragma once
// A virtual desktop showing the game on a virtual clock, with its saved UI
// settings, for the window tests.

#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/game_prefs.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/route_runtime_port.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {

// A route runtime that is prepared for one window identity until told
// otherwise, like the real one after the aspect check.
class FakeRouteRuntime final : public RouteRuntimePort {
public:
    bool require = true;
    bool ready = true;
    std::optional<PreparedWindowIdentity> prepared_for;  // absent: any window
    std::string reason{MSG_PREPARE_FIRST};
    int invalidations = 0;
    CoordinateStore store;

    bool require_prepared() const override { return require; }
    bool prepared_ready() const override { return ready; }
    void validate_prepared_window(const PreparedWindowIdentity& w) override {
        if (!ready) throw preparation_required();
        if (prepared_for && (w.hwnd != prepared_for->hwnd || w.pid != prepared_for->pid ||
                             w.width != prepared_for->width || w.height != prepared_for->height ||
                             w.ui_signature != prepared_for->ui_signature)) {
            invalidate_preparation("게임 창 크기·UI 설정 또는 클라이언트가 변경됐습니다. 화면비 확인을 다시 눌러 주세요.");
            throw preparation_required();
        }
    }
    void invalidate_preparation(std::string_view why) override {
        ready = false;
        reason = why;
        ++invalidations;
        store.invalidate();
    }
    CoordinatePreparationRequired preparation_required() const override { return CoordinatePreparationRequired(reason); }
    CoordinateStore& coordinates() override { return store; }
    nlohmann::json prepared_geometry_values() override { return {{"coordinates.fixture.band", {0, 0, 1, 0.1}}}; }
    // No field observation rows in this pool.
    nlohmann::json prepared_hud_regions() override { return nullptr; }
    nlohmann::json prepared_geometry(std::string_view) const override { return nullptr; }
    bool apply_external_rules(RuleGameWindow&, const RuleSnapshotPtr&, bool) override { return false; }
    // The published record, still current; the window is refreshed first as
    // the real runtime does.
    std::vector<NormalizedRegion> quits;
    std::shared_ptr<const CalculatedTarget> resolve_input(const CoordinateRef& reference, RouteWindow& window) override {
        window.refresh_window();
        auto target = std::dynamic_pointer_cast<const CalculatedTarget>(store.resolve(reference));
        if (target) target->validate(target->layout_signature());
        return target;
    }
    std::vector<NormalizedRegion> quit_regions() override { return quits; }
};

struct GameDesk {
    explicit GameDesk(int width = 1920, int height = 1080, int left = 0, int top = 0)
        : desktop(std::make_shared<platform::VirtualDesktop>(clock)), scope(desktop) {
        // A client larger than the default 1920 x 1080 screen sits on a
        // monitor that shows all of it, as a 4K client does; off-screen
        // parts would capture black.
        desktop->set_screen(0, 0, std::max(1920, left + width), std::max(1080, top + height));
        prefs.folder = folder.path();
        prefs.write_base(fixtures::prefs_base(1, 70));
        prefs.write_journal("");
        reader = std::make_shared<GameUiSettingsReader>(folder.path(), clock);
        frame = fixtures::FrameBuilder(width, height, {40, 90, 160}).image();
        game = fixtures::install_game(*desktop, frame, left, top);
    }

    base::MonoTime now() { return clock.monotonic_now(); }
    base::MonoTime in(double seconds) {
        return now() + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
    }
    // Another application's window over part of the desktop.
    platform::HWND cover(const platform::RECT& area, bool activate = false) {
        desktop->add_process(7000, "C:\\Windows\\notepad.exe");
        platform::WindowDesc desc;
        desc.pid = 7000;
        desc.client = area;
        desc.fill[0] = 255;
        desc.fill[1] = 255;
        desc.fill[2] = 255;
        const platform::HWND h = desktop->add_window(desc);
        if (activate) desktop->set_foreground(h);
        return h;
    }
    std::shared_ptr<FakeRouteRuntime> prepared_runtime() {
        auto runtime = std::make_shared<FakeRouteRuntime>();
        return runtime;
    }

    base::VirtualClock clock;
    std::shared_ptr<platform::VirtualDesktop> desktop;
    platform::DesktopScope scope;
    fixtures::TempDir folder;
    fixtures::GamePrefsFiles prefs;
    std::shared_ptr<GameUiSettingsReader> reader;
    cv::Mat frame;
    fixtures::InstalledGame game;
};

}  // namespace mini_torvek
