// The page controller's construction, its one entry with the payload checks
// in their order, and the status line with its ring.
#include <cmath>
#include <future>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json refused_with(std::string_view code, std::string_view message) {
    return {{"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}

WebControllerOptions web_options(const std::filesystem::path& data) {
    WebControllerOptions options;
    options.data_path = data;
    return options;
}

// A controller with a few handlers of its own, to fail the ways a real
// handler may: the rows join the controller's table as a later family would.
class ProbeController final : public WebController {
public:
    explicit ProbeController(WebControllerOptions options) : WebController(std::move(options)) {
        add_rows(action_rows(), *this,
                 ActionTableOf<ProbeController>{{"probe_echo", &ProbeController::echo},
                                                {"probe_refuse", &ProbeController::refuse},
                                                {"probe_disk", &ProbeController::disk},
                                                {"probe_nan", &ProbeController::nan},
                                                {"probe_field", &ProbeController::field}});
    }

private:
    json echo(const json& payload) { return payload; }
    json refuse(const json&) { throw MiniError("거절한 요청"); }
    json disk(const json&) { throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "쓰기 실패"); }
    json nan(const json&) { return {{"value", std::nan("")}}; }
    // Reads its members as a handler that trusts the page's form would.
    json field(const json& payload) {
        return {{"name", payload.at("name").get<std::string>()}, {"count", payload.value("count", 0)}};
    }
};

// A value `level` levels below the payload object.
json nested(int level) {
    json value = 1;
    for (int i = 1; i < level; ++i) value = json{{"a", value}};
    return json{{"a", value}};
}

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(WebControllerRequest, ChecksEveryRequestInOrderAndAnswersTheEnvelope) {
    fixtures::TempDir dir;
    ProbeController controller(web_options(dir / "data"));
    // {"s": "…"} writes 9 characters around the text.
    const std::size_t text_room = MAX_PAYLOAD_CHARACTERS - 9;
    struct Case {
        const char* name;
        std::string action;
        json payload;
        json expected;  // the error; null: answered ok with the payload echoed
    };
    const std::vector<Case> cases = {
        {"unknown action", "not_a_page_action", json::object(), refused_with("invalid_request", MSG_UNSUPPORTED_REQUEST)},
        {"internal member", "set_status", json::object(), refused_with("invalid_request", MSG_UNSUPPORTED_REQUEST)},
        {"internal name with the handler prefix", "_status", json::object(),
         refused_with("invalid_request", MSG_UNSUPPORTED_REQUEST)},
        {"array payload", "probe_echo", json::array(), refused_with("invalid_request", MSG_PAYLOAD_NOT_OBJECT)},
        {"text payload", "probe_echo", "x", refused_with("invalid_request", MSG_PAYLOAD_NOT_OBJECT)},
        {"level 14", "probe_echo", nested(14), nullptr},
        {"level 15", "probe_echo", nested(15), refused_with("invalid_request", MSG_PAYLOAD_TOO_DEEP)},
        {"key of 160", "probe_echo", {{repeat("가", 160), 1}}, nullptr},
        {"key of 161", "probe_echo", {{repeat("가", 161), 1}}, refused_with("invalid_request", MSG_PAYLOAD_KEY)},
        {"empty key", "probe_echo", {{"", 1}}, refused_with("invalid_request", MSG_PAYLOAD_KEY)},
        {"nested empty key", "probe_echo", {{"a", {{"", 1}}}}, refused_with("invalid_request", MSG_PAYLOAD_KEY)},
        {"10,000 items", "probe_echo", {{"a", json(std::vector<int>(10'000, 0))}}, nullptr},
        {"10,001 items", "probe_echo", {{"a", json(std::vector<int>(10'001, 0))}},
         refused_with("invalid_request", MSG_PAYLOAD_LIST)},
        {"1,000,000 characters", "probe_echo", {{"s", repeat("가", text_room)}}, nullptr},
        {"1,000,001 characters", "probe_echo", {{"s", repeat("a", text_room + 1)}},
         refused_with("invalid_request", MSG_PAYLOAD_TOO_LARGE)},
        {"NaN", "probe_echo", {{"x", std::nan("")}}, refused_with("invalid_request", MSG_PAYLOAD_NUMBER)},
        {"handler refusal", "probe_refuse", json::object(), refused_with("invalid_request", "거절한 요청")},
        {"operating-system failure", "probe_disk", json::object(),
         refused_with("operation_failed",
                 std::system_error(std::make_error_code(std::errc::no_space_on_device), "쓰기 실패").what())},
        {"unwritable result", "probe_nan", json::object(), refused_with("invalid_request", MSG_RESULT_NOT_JSON)},
    };
    for (const Case& c : cases) {
        const json answer = controller.request(c.action, c.payload);
        if (c.expected.is_null()) {
            EXPECT_EQ(answer, (json{{"ok", true}, {"data", c.payload}})) << c.name;
        } else {
            EXPECT_EQ(answer, c.expected) << c.name;
        }
    }
    // No payload counts as an empty object.
    EXPECT_EQ(controller.request("probe_echo", nullptr), (json{{"ok", true}, {"data", json::object()}}));

    controller.close(base::Seconds{0.0});
    EXPECT_EQ(controller.request("snapshot", json::object()), refused_with("invalid_request", MSG_CLOSING));
    // The closed check comes after the request's own checks.
    EXPECT_EQ(controller.request("nothing", json::object()), refused_with("invalid_request", MSG_UNSUPPORTED_REQUEST));
    EXPECT_EQ(controller.request("snapshot", json::array()), refused_with("invalid_request", MSG_PAYLOAD_NOT_OBJECT));
}

// A request whose members are missing or of the wrong JSON type is the
// page's fault: invalid_request, never a failed operation, for the probe and
// for the real handlers alike.
TEST(WebControllerRequest, MalformedMembersAreInvalidRequests) {
    fixtures::TempDir dir;
    ProbeController controller(web_options(dir / "data"));
    const std::string type_text = [] {
        try {
            (void)json(5).get<std::string>();
        } catch (const json::type_error& ex) {
            return std::string(ex.what());
        }
        return std::string();
    }();
    struct Case {
        const char* name;
        std::string action;
        json payload;
        std::string message;  // empty: any message
    };
    const std::vector<Case> cases = {
        {"missing member", "probe_field", json::object(), "'name'"},
        {"member of the wrong type", "probe_field", {{"name", 5}}, type_text},
        {"optional member of the wrong type", "probe_field", {{"name", "a"}, {"count", "x"}}, ""},
        {"diagnose kind not text", "diagnose", {{"kind", 5}}, std::string(MSG_DIAGNOSE_KIND)},
        {"settings not an object", "settings_save", {{"settings", json::array({1})}}, std::string(MSG_SETTINGS_NOT_OBJECT)},
        {"repeat bound not a number", "settings_save", {{"settings", {{"repeat", {{"minimum", json::object()}}}}}},
         std::string(MSG_REPEAT_NOT_NUMBER)},
        {"asset path not text", "ui_asset", {{"path", 3}}, ""},
    };
    for (const Case& c : cases) {
        const json answer = controller.request(c.action, c.payload);
        ASSERT_EQ(answer["ok"], false) << c.name << answer;
        EXPECT_EQ(answer["error"]["code"], "invalid_request") << c.name << answer;
        if (!c.message.empty()) {
            EXPECT_EQ(answer["error"]["message"], c.message) << c.name;
        }
    }
    // Well-formed, the probe answers.
    EXPECT_EQ(controller.request("probe_field", {{"name", "a"}, {"count", 2}}),
              (json{{"ok", true}, {"data", {{"name", "a"}, {"count", 2}}}}));
}

TEST(WebControllerActions, TheTableIsWhatTheControllerAnnounces) {
    const auto& names = WebController::ACTIONS();
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto* table : {&WebController::action_table(), &WebController::standalone_table()}) {
        for (const auto& [name, handler] : *table) {
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
    }
    fixtures::TempDir dir;
    const WebController controller(web_options(dir / "data"));
    EXPECT_EQ(controller.served_actions(), names);
}

// Two objects never answer one action: a second row of a name is a fault of
// the program, and the first row stays.
TEST(WebControllerActions, ANameIsRegisteredOnce) {
    ActionRows rows;
    rows.add("probe", [](const json&) { return json(1); });
    EXPECT_THROW(rows.add("probe", [](const json&) { return json(2); }), std::logic_error);
    ASSERT_NE(rows.find("probe"), nullptr);
    EXPECT_EQ((*rows.find("probe"))(json::object()), json(1));
    EXPECT_EQ(rows.find("absent"), nullptr);
    EXPECT_EQ(rows.names(), std::vector<std::string>{"probe"});
}

// A construction that cannot read or trust its files stops with the
// refusal's own message and leaves every file as it was.
TEST(WebControllerConstruction, StopsOnFilesItCannotTrustAndLeavesThemUntouched) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& root)> arrange;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"unreadable state file",
         [](const std::filesystem::path& root) { fixtures::write_text(root / "settings" / "state.json", "{\"a\": "); },
         std::string(MSG_STATE_UNREADABLE)},
        {"linked data root",
         [](const std::filesystem::path& root) {
             std::filesystem::create_directories(root.parent_path() / "real");
             std::filesystem::create_directory_symlink(root.parent_path() / "real", root);
         },
         std::string(MSG_DATA_ROOT_LINKED)},
        {"linked tracker companion",
         [](const std::filesystem::path& root) {
             fixtures::write_text(root / "elsewhere.txt", "keep");
             std::filesystem::create_directories(root / "logs");
             std::filesystem::create_symlink(root / "elsewhere.txt", root / "logs" / "acquisitions.sqlite3-wal");
         },
         std::string(MSG_DATA_FILE_LINKED)},
    };
    for (const Case& c : cases) {
        fixtures::TempDir dir;
        const std::filesystem::path root = dir / "data";
        c.arrange(root);
        std::map<std::string, std::string> before;
        if (std::filesystem::is_directory(root)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
                if (entry.is_regular_file()) before[entry.path().string()] = fixtures::read_text(entry.path());
            }
        }
        try {
            WebController controller(web_options(root));
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::exception& ex) {
            EXPECT_EQ(std::string(ex.what()).rfind(c.message_start, 0), 0u) << c.name << ": " << ex.what();
        }
        for (const auto& [path, bytes] : before) EXPECT_EQ(fixtures::read_text(path), bytes) << c.name << " " << path;
        EXPECT_FALSE(std::filesystem::exists(root / "logs" / "acquisitions.sqlite3")) << c.name;
    }
}

TEST(WebControllerConstruction, RefusesTrackingOnASuppliedConnectorWithoutACollector) {
    fixtures::TempDir dir;
    WebControllerOptions options = web_options(dir / "data");
    options.connector = std::make_shared<Connector>("tool.exe");
    try {
        WebController controller(options);
        ADD_FAILURE();
    } catch (const MiniError& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_TRACKING_NEEDS_COLLECTOR);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "refused before anything was made";
    options.start_tracking = false;
    WebController controller(options);
    EXPECT_EQ(&controller.connector(), options.connector.get());
}

TEST(WebControllerConstruction, BuildsItsSharedStateFromTheDataRoot) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "data" / "settings" / "state.json", R"({"cli_path": "D:\\Game\\tool.exe"})");
    WebController controller(web_options(dir / "data"));
    EXPECT_EQ(controller.connector().path(), std::filesystem::path("D:\\Game\\tool.exe"));
    const json& folders = controller.data_storage();
    EXPECT_EQ(folders["root"], path_text(dir / "data"));
    EXPECT_EQ(folders["runtime"], path_text(dir / "data" / "runtime"));
    EXPECT_EQ(folders["exports"], path_text(dir / "data" / "exports"));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "logs" / "acquisitions.sqlite3"));
    EXPECT_TRUE(controller.coordinate_runtime().require_prepared());
    EXPECT_FALSE(controller.coordinate_runtime().prepared_ready());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "runtime" / "prepared-coordinates"));
    EXPECT_EQ(controller.status(), STATUS_IDLE);
    const json health = controller.health();
    for (const char* light : {"connector", "npcap", "client"}) {
        EXPECT_EQ(health[light], (json{{"state", "unknown"}, {"message", HEALTH_UNCHECKED}})) << light;
    }
    EXPECT_EQ(health["aspect"], (json{{"state", "unknown"}, {"message", COORDINATE_PREPARATION_NOTE}}));

    // Without a saved path the tool is the default one.
    fixtures::TempDir other;
    WebController plain(web_options(other / "data"));
    EXPECT_EQ(plain.connector().path(), std::filesystem::path(DEFAULT_CLI));
}

TEST(WebControllerStatus, TheRingStartsFromTheNewestLogRowsAndKeeps250) {
    fixtures::TempDir dir;
    base::VirtualClock clock(base::WallTime{std::chrono::seconds{1'800'000'000}});
    {
        Store store(dir / "data", clock);
        for (int i = 0; i < 260; ++i) store.log("row " + std::to_string(i));
    }
    WebControllerOptions options = web_options(dir / "data");
    options.clock = &clock;
    // The collector's thread would move the virtual clock on its own.
    options.start_tracking = false;
    WebController controller(options);
    json ring = controller.status_ring();
    ASSERT_EQ(ring.size(), STATUS_RING_SIZE);
    EXPECT_EQ(ring.front()["message"], "row 10");
    EXPECT_EQ(ring.back()["message"], "row 259");
    EXPECT_TRUE(ring.back().contains("job_label")) << "seeded entries keep the display-log row form";

    controller.set_status("새 상태");
    ring = controller.status_ring();
    ASSERT_EQ(ring.size(), STATUS_RING_SIZE);
    EXPECT_EQ(ring.front()["message"], "row 11");
    const std::string at = base::iso_local_seconds(clock.utc_now(), base::local_utc_offset(clock.utc_now()));
    EXPECT_EQ(ring.back(), (json{{"at", at}, {"message", "새 상태"}}));
    EXPECT_EQ(controller.status(), "새 상태");
}

TEST(WebControllerStatus, RecordNeverRaisesAndReportsAFailedWrite) {
    fixtures::TempDir dir;
    WebController controller(web_options(dir / "data"));
    controller.record("작업 시작", "job_start");
    EXPECT_NE(fixtures::read_text(dir / "data" / "logs" / "execution-log.jsonl").find("작업 시작"), std::string::npos);

    // The display log cannot be appended to once a folder stands in its place.
    std::filesystem::remove(dir / "data" / "logs" / "execution-log.jsonl");
    std::filesystem::create_directory(dir / "data" / "logs" / "execution-log.jsonl");
    EXPECT_NO_THROW(controller.record("작업 처리 종료", "job_returned"));
    EXPECT_EQ(controller.status().rfind(std::string(MSG_RECORD_FAILED), 0), 0u) << controller.status();
}

// A controller whose lock a test holds as a long handler would.
class HeldController final : public WebController {
public:
    using WebController::WebController;
    std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock(lock_); }
};

// The status line keeps a lock of its own: a job's line and the page's read
// of it go on while a handler holds the controller.
TEST(WebControllerStatus, TheLineIsSetAndReadWhileAHandlerHoldsTheController) {
    fixtures::TempDir dir;
    HeldController controller(web_options(dir / "data"));
    auto held = controller.hold();
    auto line = std::async(std::launch::async, [&controller] {
        controller.set_status("작업 진행");
        return json{{"status", controller.status()}, {"last", controller.status_ring().back()["message"]}};
    });
    const bool answered = line.wait_for(fixtures::EVENT_WAIT) == std::future_status::ready;
    held.unlock();
    EXPECT_TRUE(answered);
    EXPECT_EQ(line.get(), (json{{"status", "작업 진행"}, {"last", "작업 진행"}}));
}

}  // namespace
}  // namespace mini_torvek
