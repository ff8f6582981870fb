// Runtime preflight, the single-window lock, browser profiles and the
// other-instance check.
#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
namespace fs = std::filesystem;

class PreflightTest : public ::testing::Test {
protected:
    PreflightTest() {
        system_.layout.runtime_folder = dir_ / "webview2";
        system_.layout.runtime_files = {"msedgewebview2.exe", "msedge.dll"};
        system_.layout.toolkit_files = {"runtimes/win-x64/native/WebView2Loader.dll"};
        system_.layout.dotnet_required = true;
        system_.program_folder = dir_.path();
        system_.windows = true;
        system_.zone_identifier = [this](const fs::path& p) -> std::optional<std::string> {
            auto it = zones_.find(p.filename().string());
            if (it == zones_.end()) return std::nullopt;
            return it->second;
        };
        system_.dotnet_release = [this] { return release_; };
        for (const auto& f : system_.layout.runtime_files) fixtures::write_text(dir_ / "webview2" / f, "x");
        fixtures::write_text(dir_ / "runtimes/win-x64/native/WebView2Loader.dll", "x");
    }
    fixtures::TempDir dir_;
    PreflightSystem system_;
    std::map<std::string, std::string> zones_;
    std::optional<platform::DotnetRelease> release_ = platform::DotnetRelease{394802};
};

TEST_F(PreflightTest, PassesACompleteRuntimeAndAnswersItsFolder) {
    EXPECT_EQ(runtime_preflight(system_), fs::canonical(dir_ / "webview2"));
}

TEST_F(PreflightTest, RefusesMissingFilesWithTheirMessages) {
    fs::remove(dir_ / "webview2" / "msedge.dll");
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }),
              "동봉 화면 엔진 파일이 없습니다: msedge.dll · 시스템 브라우저로 대체하지 않습니다.");
    fixtures::write_text(dir_ / "webview2" / "msedge.dll", "");  // empty counts as missing
    EXPECT_NE(fixtures::error_text([&] { runtime_preflight(system_); }), fixtures::NOTHING_THROWN);
    fixtures::write_text(dir_ / "webview2" / "msedge.dll", "x");
    fs::remove(dir_ / "runtimes/win-x64/native/WebView2Loader.dll");
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }),
              "내장 화면 DLL 누락: runtimes/win-x64/native/WebView2Loader.dll");
}

TEST_F(PreflightTest, DownloadMarksOfZoneThreeOrFourStopTheStart) {
    const std::pair<std::string, bool> cases[] = {
        {"[ZoneTransfer]\r\nZoneId=3\r\n", true}, {"\xEF\xBB\xBF[ZoneTransfer]\nZoneId = 4\n", true},
        {"[ZoneTransfer]\nZoneId=2\n", false},    {"ZoneId=33\n", false},
    };
    for (const auto& [mark, blocks] : cases) {
        zones_["msedge.dll"] = mark;
        const std::string message = fixtures::error_text([&] { runtime_preflight(system_); });
        if (blocks) {
            EXPECT_EQ(message, std::string(MSG_ZONE_MARKED) + "msedge.dll\n" + std::string(MSG_ZONE_MARKED_TAIL));
        } else {
            EXPECT_EQ(message, fixtures::NOTHING_THROWN) << mark;
        }
    }
}

TEST_F(PreflightTest, DotNetReleaseBelowTheMinimumIsRefused) {
    release_ = platform::DotnetRelease{394801};
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }), MSG_DOTNET_OLD);
    release_ = platform::DotnetRelease{};  // there, but not a number
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }), MSG_DOTNET_OLD);
    release_ = std::nullopt;
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }), MSG_DOTNET_UNREADABLE);
    system_.windows = false;
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }), MSG_WINDOWS_ONLY);
}

TEST_F(PreflightTest, LinkedRuntimeFolderIsRefused) {
    fs::rename(dir_ / "webview2", dir_ / "real");
    fs::create_directory_symlink(dir_ / "real", dir_ / "webview2");
    EXPECT_EQ(fixtures::error_text([&] { runtime_preflight(system_); }), MSG_RUNTIME_LINKED);
}

// Only the runtime folder itself must not be a link; a linked folder above it
// (a program folder reached through a link) is fine.
TEST_F(PreflightTest, ALinkAboveTheRuntimeFolderIsAccepted) {
    fs::create_directories(dir_ / "real");
    fs::rename(dir_ / "webview2", dir_ / "real" / "webview2");
    fs::create_directory_symlink(dir_ / "real", dir_ / "linked");
    system_.layout.runtime_folder = dir_ / "linked" / "webview2";
    EXPECT_EQ(runtime_preflight(system_), fs::canonical(dir_ / "real" / "webview2"));
}

TEST(PreflightOnThisSystem, PassesWithoutWindowsOnlyChecks) {
    EXPECT_NO_THROW(runtime_preflight(preflight_system(TORVEK_BIN_DIR)));
}

TEST(InstanceLockTest, SecondOwnerEvenInTheSameProcessIsRefused) {
    fixtures::TempDir dir;
    const fs::path lock = dir / "runtime" / "html-ui.lock";
    {
        InstanceLock first(lock);
        EXPECT_EQ(fixtures::error_text([&] { InstanceLock second(lock); }), MSG_WINDOW_ALREADY_OPEN);
        InstanceLock other_root(dir / "elsewhere" / "html-ui.lock");
    }
    EXPECT_EQ(fixtures::read_text(lock), "1");
    InstanceLock again(lock);  // released on leaving; the file stays
    fs::create_symlink(dir / "target", dir / "linked.lock");
    EXPECT_EQ(fixtures::error_text([&] { InstanceLock linked(dir / "linked.lock"); }), MSG_LOCK_LINKED);
}

class ProfileTest : public ::testing::Test {
protected:
    fs::path make_profile(const std::string& marker = std::string(PROFILE_MARKER)) {
        const fs::path p = root_ / ("profile-" + std::string(31, 'a') + std::to_string(count_++));
        fixtures::write_text(p / "owner.txt", marker);
        fixtures::write_text(p / "lease.lock", "1");
        fixtures::write_text(p / "temp" / "cache.bin", "data");
        return p;
    }
    fixtures::TempDir dir_;
    fs::path root_ = dir_ / "browser-scratch";
    int count_ = 0;
};

TEST_F(ProfileTest, RemovesOnlyAMarkedInactiveLinkFreeProfile) {
    const fs::path stale = make_profile();
    EXPECT_TRUE(remove_profile(stale, root_));
    EXPECT_FALSE(fs::exists(stale));

    const fs::path foreign = make_profile("someone-else");
    EXPECT_FALSE(remove_profile(foreign, root_));

    const fs::path outside = dir_ / "precious";
    fixtures::write_text(outside / "keep.txt", "keep");
    const fs::path linked = make_profile();
    fs::create_directory_symlink(outside, linked / "temp" / "escape");
    EXPECT_FALSE(remove_profile(linked, root_));
    EXPECT_TRUE(fs::exists(linked / "owner.txt"));

    const fs::path live = make_profile();
    {
        InstanceLock lease(live / "lease.lock");
        EXPECT_FALSE(remove_profile(live, root_));
    }
    EXPECT_TRUE(remove_profile(live, root_));

    const fs::path misnamed = root_ / "profile-XYZ";
    fixtures::write_text(misnamed / "owner.txt", std::string(PROFILE_MARKER));
    fixtures::write_text(misnamed / "lease.lock", "1");
    EXPECT_FALSE(remove_profile(misnamed, root_));
    EXPECT_FALSE(remove_profile(make_profile(), dir_.path()));  // not directly in the root
    EXPECT_EQ(fixtures::read_text(outside / "keep.txt"), "keep");
}

TEST_F(ProfileTest, BrowserEnvironmentCreatesLeasesAndRemovesItsProfile) {
    const fs::path stale = make_profile();
    fixtures::ScopedEnv tmp("TMPDIR", "/tmp");
    fixtures::ScopedEnv temp("TEMP", nullptr);
    fs::path profile;
    {
        BrowserEnvironment env(dir_.path(), "/opt/runtime");
        profile = env.profile();
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_TRUE(profile_folder_name(profile.filename().string()));
        EXPECT_EQ(fixtures::read_text(profile / "owner.txt"), PROFILE_MARKER);
        EXPECT_FALSE(fs::exists(profile / "write-probe.tmp"));
        EXPECT_EQ(platform::get_env("TMPDIR"), (profile / "temp").string());
        EXPECT_EQ(platform::get_env("WEBVIEW2_USER_DATA_FOLDER"), profile.string());
        EXPECT_EQ(platform::get_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"), "");
        EXPECT_FALSE(remove_profile(profile, root_));  // its own lease is live
    }
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(platform::get_env("TMPDIR"), "/tmp");
    EXPECT_FALSE(platform::get_env("TEMP").has_value());
}

TEST(ProductFamilyIdentity, NamesAndWindows) {
    const std::pair<const char*, bool> names[] = {
        {"Torvek 미니 26호.exe", true}, {"torvek-app.exe", true},   {"C:\\x\\TORVEK_APP.EXE", true},
        {"torvek-app", true},           {"Torvek.exe", true},       {"torvek mini v2.1.27r3.exe", true},
        {"torvek2.0dev.1.exe", true},   {"torvek-mcp.exe", false},  {"notepad.exe", false},
        {"torvek-quest", false},        {"mytorvek.exe", false},
        // Unicode white space and case folding (the Kelvin sign folds to k).
        {"Torvek\u3000미니\u00a026호.exe", true}, {"TORVE\u212A\u2003APP.EXE", true},
    };
    for (const auto& [name, expected] : names) EXPECT_EQ(identified_by_name(name), expected) << name;

    EXPECT_TRUE(identified_by_window("pythonw.exe", "  Torvek 미니 26호 v1.1.26 ", "TkTopLevel"));
    EXPECT_TRUE(identified_by_window("python.exe", "torvek-app 2.1.27-rc.1", "WindowsForms10.Window.8.app.0"));
    EXPECT_FALSE(identified_by_window("python.exe", "Torvek notes.txt", "TkTopLevel"));
    EXPECT_FALSE(identified_by_window("winword.exe", "Torvek", "OpusApp"));  // a document titled with the name
    EXPECT_FALSE(identified_by_window("python.exe", "Torvek", "Chrome_WidgetWin_1"));
}

platform::ProcessEntry32W entry(std::uint32_t pid, const std::u16string& exe) {
    platform::ProcessEntry32W e;
    e.pid = pid;
    std::copy(exe.begin(), exe.end(), e.exe);
    return e;
}

TEST(OtherInstances, FindsOthersButNotItselfOrItsManagedEngines) {
    InstanceSources sources;
    sources.own_pid = 10;
    sources.processes = [] {
        return std::vector<platform::ProcessEntry32W>{entry(10, u"torvek-app.exe"), entry(11, u"torvek-app.exe"),
                                                      entry(12, u"Torvek 미니 26호.exe"), entry(13, u"pythonw.exe"),
                                                      entry(14, u"pythonw.exe"), entry(15, u"bash")};
    };
    sources.windows = [] {
        return std::vector<platform::TopLevelWindow>{{1, 13, "Torvek 미니", "TkTopLevel"},
                                                     {2, 14, "editor", "TkTopLevel"}};
    };
    managed_engine_pid(11, true);
    EXPECT_EQ(other_mini_processes(sources), (std::vector<std::uint32_t>{12, 13}));
    managed_engine_pid(11, false);
    EXPECT_EQ(other_mini_processes(sources), (std::vector<std::uint32_t>{11, 12, 13}));

    sources.processes = [] { return std::vector<platform::ProcessEntry32W>{}; };
    try {
        other_mini_processes(sources);
        FAIL();
    } catch (const ObservationUnavailable& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_SNAPSHOT_EMPTY);
    }
    sources.processes = []() -> std::vector<platform::ProcessEntry32W> { throw std::runtime_error("no /proc"); };
    EXPECT_THROW(other_mini_processes(sources), ObservationUnavailable);
}

TEST(OtherInstances, TheRealProcessListDoesNotCountThisProcess) {
    const auto others = other_mini_processes();
    EXPECT_EQ(std::count(others.begin(), others.end(), platform::current_process_id()), 0);
}

}  // namespace
}  // namespace mini_torvek
