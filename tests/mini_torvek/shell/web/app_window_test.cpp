// The real torvek-app binary as the window host: its window with the engine
// child behind it, the close on a termination request, the single-window
// lock per data root, and the start-up failure box.
#include <csignal>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/map_bundle.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/web/web_host.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace mini_torvek {
namespace {
namespace fs = std::filesystem;

// The title and size of the shown top-level window that a process owns on
// this display: the first state that `settled` accepts, else the last seen.
struct ShownWindow {
    std::string title;
    unsigned width = 0, height = 0;
    bool painted = false;  // the page has drawn itself
};

// Whether the window shows a drawn page: a grid of its pixels holds several
// colours (an undrawn window shows one, the empty first document only the
// background).
bool painted(Display* display, Window window, unsigned width, unsigned height) {
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::set<unsigned long> colours;
    for (unsigned y = 0; y < height && colours.size() < 3; y += 8) {
        for (unsigned x = 0; x < width && colours.size() < 3; x += 8) {
            colours.insert(XGetPixel(image, static_cast<int>(x), static_cast<int>(y)) & 0xFFFFFFu);
        }
    }
    XDestroyImage(image);
    return colours.size() >= 3;
}

template <class Settled>
std::optional<ShownWindow> shown_window_of(std::uint32_t pid, Settled settled) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    // Other programs' windows may go between the listing and the look at
    // them; such an error only means that window is gone.
    const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
    const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", True);
    std::optional<ShownWindow> found;
    const auto end = std::chrono::steady_clock::now() + fixtures::EVENT_WAIT;
    while (!(found && settled(*found)) && pid_atom != None && std::chrono::steady_clock::now() < end) {
        found.reset();
        Window root_return, parent;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) == 0) break;
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) != Success || data == nullptr) {
                continue;
            }
            const bool ours = items == 1 && static_cast<std::uint32_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            XFree(data);
            XWindowAttributes attributes;
            if (!ours || !XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable) {
                continue;
            }
            ShownWindow w{"", static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height)};
            data = nullptr;
            if (name_atom != None &&
                XGetWindowProperty(display, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after,
                                   &data) == Success && data != nullptr) {
                w.title.assign(reinterpret_cast<char*>(data), items);
                XFree(data);
            }
            w.painted = painted(display, children[i], w.width, w.height);
            found = w;
        }
        if (children != nullptr) XFree(children);
        if (!(found && settled(*found))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    XCloseDisplay(display);
    XSetErrorHandler(previous);
    return found;
}

// Runs from a private copy of the install folder so that a default data root
// never lands beside the shared build.
class AppWindowTest : public ::testing::Test {
protected:
    AppWindowTest() {
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / "torvek-app", install_ / "torvek-app");
        fs::copy(fs::path(TORVEK_BIN_DIR) / "mini_torvek", install_ / "mini_torvek", fs::copy_options::recursive);
        fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install_ / "resources", fs::copy_options::recursive);
        fixtures::write_text(data_ / "settings" / "state.json", "{}");
    }

    // With `display` false the process sees no display, so a start-up
    // failure is written to its standard error instead of a message box.
    // With `own_group` the program leads a process group of its own, as
    // when a terminal starts it.
    std::unique_ptr<platform::ChildProcess> start(const std::vector<std::string>& args, const std::string& log,
                                                  bool display = true, bool own_group = false) {
        platform::SpawnOptions o;
        o.own_process_group = own_group;
        o.arguments = {(install_ / "torvek-app").string()};
        o.arguments.insert(o.arguments.end(), args.begin(), args.end());
        for (auto& e : platform::current_environment()) {
            if (e.rfind("TORVEK_", 0) == 0) continue;
            if (!display && (e.rfind("DISPLAY=", 0) == 0 || e.rfind("WAYLAND_DISPLAY=", 0) == 0)) continue;
            o.environment.push_back(e);
        }
        o.error_file = dir_ / log;
        return platform::ChildProcess::spawn(o);
    }

    // The engine child of a host, once it runs.
    std::uint32_t wait_for_engine(std::uint32_t host) {
        std::uint32_t engine = 0;
        fixtures::eventually([&] {
            for (const auto& entry : platform::process_snapshot()) {
                // The engine leads a process group of its own; the program's
                // interrupt watcher and a toolkit helper not yet started
                // (both also show the program's image) stay in the host's.
                if (entry.parent == host && platform::entry_exe_name(entry).find("torvek-app") != std::string::npos &&
                    ::getpgid(static_cast<pid_t>(entry.pid)) == static_cast<pid_t>(entry.pid)) {
                    engine = entry.pid;
                }
            }
            return engine != 0;
        });
        EXPECT_NE(engine, 0u) << "the window host never started its engine child";
        return engine;
    }

    // Waits for the process to end; answers its exit code, or -1 (with a
    // failure that shows the process's standard error) when it never ends.
    int exit_code_of(platform::ChildProcess& process, const std::string& log) {
        if (!process.wait_for(fixtures::EVENT_WAIT)) {
            ADD_FAILURE() << "the program did not end; its standard error:\n" << fixtures::read_text(dir_ / log);
            return -1;
        }
        return process.exit_code().value_or(-1);
    }

    static void expect_lock_and_profile_released(const fs::path& data) {
        EXPECT_NO_THROW(InstanceLock(data / "runtime" / "html-ui.lock"));
        std::size_t profiles = 0;
        for (auto& e : fs::directory_iterator(data / "runtime" / "browser-scratch")) {
            profiles += fs::exists(e.path() / "owner.txt") &&
                        fixtures::read_text(e.path() / "owner.txt") == PROFILE_MARKER;
        }
        EXPECT_EQ(profiles, 0u) << "the launch's profile is removed";
    }

    void close_and_expect_clean_exit(platform::ChildProcess& host, std::uint32_t engine, const fs::path& data,
                                     const std::string& log = "host.txt") {
        ::kill(static_cast<pid_t>(host.pid()), SIGTERM);  // as the window's close button
        EXPECT_EQ(exit_code_of(host, log), 0) << "standard error:\n" << fixtures::read_text(dir_ / log);
        EXPECT_FALSE(platform::process_exists(engine)) << "the engine child ended with its host";
        expect_lock_and_profile_released(data);
    }

    // Waits until the process shows the start-up failure box, then asks it to
    // end as a session logout would; the box closes as its button does.
    void end_while_the_failure_box_shows(platform::ChildProcess& host, const std::string& log) {
        const std::string caption = std::string(product_row(PRODUCT_ID).name) + std::string(STARTUP_FAILURE_CAPTION_TAIL);
        const auto box = shown_window_of(host.pid(), [&](const ShownWindow& w) { return w.title == caption; });
        ASSERT_TRUE(box && box->title == caption) << "no failure box; standard error:\n" << fixtures::read_text(dir_ / log);
        ASSERT_TRUE(host.running()) << "the box waits until it is closed";
        ::kill(static_cast<pid_t>(host.pid()), SIGTERM);
        EXPECT_EQ(exit_code_of(host, log), 1);
    }

    fixtures::TempDir dir_;
    fs::path install_ = dir_.path();
    fs::path data_ = dir_ / "data";
};

TEST_F(AppWindowTest, WindowRunsWithItsEngineAndTheCloseEndsBoth) {
    auto host = start({"--data-dir", data_.string()}, "host.txt");
    const auto engine = wait_for_engine(host->pid());
    ASSERT_NE(engine, 0u);
    const std::string title = window_title(install_ / "resources");
    const auto window = shown_window_of(host->pid(), [&](const ShownWindow& w) {
        return w.title == title && w.width == 1400 && w.height == 940;
    });
    ASSERT_TRUE(window.has_value()) << "the program never showed its window";
    EXPECT_EQ(window->title, title);
    EXPECT_EQ(window->width, 1400u);
    EXPECT_EQ(window->height, 940u);
    close_and_expect_clean_exit(*host, engine, data_);
}

// Ctrl+C in the terminal that started the program reaches its whole
// process group, the page's own process too: the window still closes, its
// engine child (in a group of its own, so the interrupt never reaches it)
// is closed in order, and the program ends with 0.
TEST_F(AppWindowTest, AnInterruptOfTheWholeProcessGroupClosesTheWindowAndItsEngine) {
    auto host = start({"--data-dir", data_.string()}, "host.txt", true, true);
    const auto engine = wait_for_engine(host->pid());
    ASSERT_NE(engine, 0u);
    EXPECT_NE(::getpgid(static_cast<pid_t>(engine)), ::getpgid(static_cast<pid_t>(host->pid())));
    // Once the page has drawn itself its own process runs in the group.
    const auto window = shown_window_of(host->pid(), [](const ShownWindow& w) { return w.painted; });
    ASSERT_TRUE(window && window->painted) << "the page never showed";
    ::kill(-static_cast<pid_t>(host->pid()), SIGINT);
    ::kill(-static_cast<pid_t>(host->pid()), SIGINT);
    EXPECT_EQ(exit_code_of(*host, "host.txt"), 0) << "standard error:\n" << fixtures::read_text(dir_ / "host.txt");
    EXPECT_FALSE(platform::process_exists(engine)) << "the engine child ended with its host";
    expect_lock_and_profile_released(data_);
}

TEST_F(AppWindowTest, SecondWindowOnTheSameDataRootIsRefused) {
    // A stale profile of an earlier launch, and one that is not ours.
    const fs::path scratch = data_ / "runtime" / "browser-scratch";
    const fs::path stale = scratch / ("profile-" + std::string(32, 'b'));
    fixtures::write_text(stale / "owner.txt", std::string(PROFILE_MARKER));
    fixtures::write_text(stale / "lease.lock", "1");
    const fs::path foreign = scratch / ("profile-" + std::string(32, 'c'));
    fixtures::write_text(foreign / "owner.txt", "other");
    fixtures::write_text(foreign / "lease.lock", "1");

    auto first = start({"--data-dir", data_.string()}, "first.txt");
    const auto engine = wait_for_engine(first->pid());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(foreign));

    auto second = start({"--data-dir", data_.string()}, "second.txt", false);
    EXPECT_EQ(exit_code_of(*second, "second.txt"), 1);
    const std::string text = fixtures::read_text(dir_ / "second.txt");
    EXPECT_NE(text.find("torvek-app 시작 확인"), std::string::npos) << text;
    EXPECT_NE(text.find("내장 화면을 시작하지 못했습니다.\n이 미니 데이터 폴더를 사용하는 창이 이미 열려 있습니다."),
              std::string::npos)
        << text;
    EXPECT_TRUE(first->running()) << "the refused second start leaves the first window alone";
    close_and_expect_clean_exit(*first, engine, data_, "first.txt");
    EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(AppWindowTest, StartWithoutADisplayFailsWithTheBoxTextAndReleasesLockAndProfile) {
    // The lock and the profile are taken before the toolkit is found missing.
    auto host = start({"--data-dir", data_.string()}, "host.txt", false);
    EXPECT_EQ(exit_code_of(*host, "host.txt"), 1);
    EXPECT_EQ(fixtures::read_text(dir_ / "host.txt"),
              "torvek-app 시작 확인\n내장 화면을 시작하지 못했습니다.\n내장 UI의 .NET Framework 엔진을 확인하지 못했습니다.\n\n"
              "ZIP 전체를 쓰기 가능한 로컬 폴더에 풀어 주세요. 시스템 브라우저로 대체하지 않습니다.\n");
    EXPECT_NO_THROW(InstanceLock(data_ / "runtime" / "html-ui.lock"));
    ASSERT_TRUE(fs::exists(data_ / "runtime" / "browser-scratch"));
    EXPECT_TRUE(fs::is_empty(data_ / "runtime" / "browser-scratch")) << "the launch's profile is removed";
}

TEST_F(AppWindowTest, DefaultDataRootIsBesideTheProgram) {
    auto host = start({"--unknown-switch"}, "host.txt");
    const auto engine = wait_for_engine(host->pid());
    EXPECT_TRUE(fs::exists(install_ / "user-data" / "runtime" / "html-ui.lock"));
    close_and_expect_clean_exit(*host, engine, install_ / "user-data");
}

TEST_F(AppWindowTest, TerminationWhileTheFailureBoxShowsEndsTheStartAsTheBoxWould) {
    // A second window on a data root that a first one holds: refused at the lock.
    auto first = start({"--data-dir", data_.string()}, "first.txt");
    const auto engine = wait_for_engine(first->pid());
    auto second = start({"--data-dir", data_.string()}, "second.txt");
    end_while_the_failure_box_shows(*second, "second.txt");
    EXPECT_THROW(InstanceLock(data_ / "runtime" / "html-ui.lock"), std::runtime_error) << "the first still holds it";
    close_and_expect_clean_exit(*first, engine, data_, "first.txt");

    // A page whose product file does not read: refused after the lock and the
    // profile were taken, and both are given back, with no child left behind.
    fixtures::write_text(install_ / "resources" / "product-info.json", "{\"product\": \"main\", \"product\": \"main\"}");
    auto broken = start({"--data-dir", data_.string()}, "broken.txt");
    end_while_the_failure_box_shows(*broken, "broken.txt");
    expect_lock_and_profile_released(data_);
    for (const auto& entry : platform::process_snapshot()) {
        EXPECT_NE(entry.parent, broken->pid()) << "a child outlived the refused start: " << platform::entry_exe_name(entry);
    }
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

// The UI check from an installed copy: the page checked in a hidden window
// with the program's own engine loaded into the window process.
TEST_F(AppWindowTest, UiCheckChecksThePageWithoutTheGame) {
    auto check = start({"--ui-check"}, "ui-check.txt");
    // The controller runs in the window process: no child of the check is
    // ever an engine child (the browser's helpers are) while it runs.
    bool engine_child_seen = false;
    while (!check->wait_for(std::chrono::milliseconds(20))) {
        for (const auto& entry : platform::process_snapshot()) {
            if (entry.parent != check->pid()) continue;
            // A child that ends between the snapshot and the read makes the
            // read fail (the stream throws); it has nothing left to show.
            std::string command;
            try {
                std::ifstream in("/proc/" + std::to_string(entry.pid) + "/cmdline", std::ios::binary);
                command.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            } catch (const std::ios_base::failure&) {
                continue;
            }
            if (command.find("--engine-worker") != std::string::npos) engine_child_seen = true;
        }
    }
    EXPECT_FALSE(engine_child_seen);
    EXPECT_EQ(check->exit_code(), 0) << fixtures::read_text(dir_ / "ui-check.txt");
    const fs::path folder = install_ / "user-data" / "ui-check";
    auto result = nlohmann::json::parse(fixtures::read_text(folder / "result.json"));
    // The page's own record of the movement view and the marker picked on it.
    const nlohmann::json rendered = result["rendered"];
    EXPECT_EQ(rendered["main"], "movement") << result;
    EXPECT_EQ(rendered["quest_identity"], false);
    EXPECT_EQ(rendered["canvas"], true);
    EXPECT_EQ(rendered["regions"], nlohmann::json({"TirChonaill", "Dunbarton", "DugaldAisle", "Gairech",
                                                   "EmainMacha", "WorldMap"}));
    EXPECT_EQ(rendered["region_names"].size(), 6u);
    EXPECT_EQ(result["maps"], nlohmann::json::parse(R"([
        {"resource": "TirChonaill", "options": 3}, {"resource": "Dunbarton", "options": 1},
        {"resource": "DugaldAisle", "options": 0}, {"resource": "Gairech", "options": 1},
        {"resource": "EmainMacha", "options": 0}, {"resource": "WorldMap", "options": 0}])"));
    EXPECT_EQ(result["selection"]["marker_key"], "npc-deian");
    EXPECT_EQ(result["selection"]["resource"], "TirChonaill");
    EXPECT_EQ(result["selection"]["method"], "spot");
    for (const char* key : {"rendered", "selection"}) result.erase(key);
    result.erase("maps");
    EXPECT_EQ(result, nlohmann::json({{"mode", "r4-map-ui-check"},
                                      {"success", true},
                                      {"closed", true},
                                      {"game_inputs", 0},
                                      {"game_reads", 0},
                                      {"fixture", true},
                                      {"map_screenshot", "map-npc-selection.png"},
                                      {"error_visible", true},
                                      {"move_action_denied", true},
                                      {"independent_of_quest", true},
                                      {"collector_started", false}}));
    const std::string png = fixtures::read_text(folder / "map-npc-selection.png");
    EXPECT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n"));
    EXPECT_TRUE(fs::is_directory(folder / "isolated-data"));
}

// A bundle the check must not accept: the failing condition is named and the
// page's state is kept beside it.
TEST_F(AppWindowTest, UiCheckFailsOnABundleWithoutItsRegionsOrItsMarker) {
    const fs::path bundle = install_ / "resources" / "map-module" / "bundles" / "synthetic-erinn";
    const fs::path shipped = dir_ / "shipped-bundle";
    fs::copy(bundle, shipped, fs::copy_options::recursive);
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        const char* error;
    } cases[] = {
        {"five regions",
         [](nlohmann::json& m) {
             auto& maps = m["maps"];
             for (auto it = maps.begin(); it != maps.end(); ++it) {
                 if ((*it)["resource"] == "EmainMacha") {
                     maps.erase(it);
                     break;
                 }
             }
         },
         "the region selector offers 5 regions, not 6"},
        {"no marker named 데이안",
         [](nlohmann::json& m) {
             for (auto& marker : m["markers"]) {
                 if (marker["name"] == "데이안") marker["name"] = "데이비드";
             }
         },
         "the bundle has no marker named 데이안"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bundle);
        fs::copy(shipped, bundle, fs::copy_options::recursive);
        fixtures::edit_map_manifest(bundle, c.edit);
        auto check = start({"--ui-check"}, "ui-check.txt");
        ASSERT_TRUE(check->wait_for(std::chrono::seconds(120)));
        EXPECT_EQ(check->exit_code(), 1);
        const auto result =
            nlohmann::json::parse(fixtures::read_text(install_ / "user-data" / "ui-check" / "result.json"));
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["closed"], true);
        EXPECT_NE(result.value("error", std::string()).find(c.error), std::string::npos) << result;
        EXPECT_EQ(result["dom"]["main"], "movement") << result;
        EXPECT_FALSE(result.contains("rendered"));
    }
}

TEST_F(AppWindowTest, UiCheckWithoutADisplayEndsWithOneAndTheError) {
    auto check = start({"--ui-check"}, "ui-check.txt", false);
    ASSERT_TRUE(check->wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(check->exit_code(), 1);
    const auto result =
        nlohmann::json::parse(fixtures::read_text(install_ / "user-data" / "ui-check" / "result.json"));
    EXPECT_EQ(result["success"], false);
    EXPECT_TRUE(result["error"].is_string() && !result["error"].get<std::string>().empty()) << result;
    EXPECT_FALSE(result.contains("closed"));
}

}  // namespace
}  // namespace mini_torvek
