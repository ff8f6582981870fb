#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/source_growth_guide.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek {
namespace {

using namespace execution_rules;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

json doc(const std::string& revision, json values = json::object()) {
    return {{"schema", 1}, {"revision", revision}, {"values", std::move(values)}};
}

std::string error_of(const std::string& text) {
    return fixtures::error_text<ExecutionRuleError>([&] { decode(text); }, "accepted");
}

std::string error_of(const json& document) { return error_of(document.dump()); }

json nested(int depth) {
    json v = 1;
    for (int i = 0; i < depth; ++i) v = json::array({v});
    return v;
}

json many_members(int count) {
    json o = json::object();
    for (int i = 0; i < count; ++i) o["k" + std::to_string(i)] = i;
    return o;
}

// ---- documents ----

TEST(ExecutionRuleDocuments, EveryLimitIsRefusedWithItsMessage) {
    const std::string hangul_8192 = [] {
        std::string s;
        for (int i = 0; i < 8192; ++i) s += "가";
        return s;
    }();
    const json base = doc("r1");
    const auto with = [&](const char* member, json value) {
        json d = base;
        d[member] = std::move(value);
        return d;
    };
    const auto with_value = [&](const char* key, json value) {
        json d = base;
        d["values"][key] = std::move(value);
        return d;
    };
    const json box = json::array({0.1, 0.1, 0.5, 0.5});
    struct Case {
        const char* name;
        json document;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nesting at depth 20 passes", with_value("a", nested(18)), "accepted"},
        {"nesting at depth 21", with_value("a", nested(19)), "규칙 중첩이 너무 깊습니다."},
        {"magnitude 1e12 passes", with_value("a", 1'000'000'000'000LL), "accepted"},
        {"magnitude above 1e12", with_value("a", 1'000'000'000'001LL), "규칙 숫자가 유효하지 않습니다."},
        {"negative float magnitude", with_value("a", -1.5e12), "규칙 숫자가 유효하지 않습니다."},
        {"8192 characters pass", with_value("a", hangul_8192), "accepted"},
        {"8193 characters", with_value("a", hangul_8192 + "a"), "규칙 문자열이 너무 깁니다."},
        {"8193 items", with_value("a", json(std::vector<int>(8193, 0))), "규칙 목록이 너무 큽니다."},
        {"key of 161 characters", with_value(std::string(161, 'k').c_str(), 1), "규칙 키가 유효하지 않습니다."},
        {"nested empty key", with_value("a", json{{"", 1}}), "규칙 키가 유효하지 않습니다."},
        {"8192 members pass", with_value("a", many_members(8192)), "accepted"},
        {"8193 members", with_value("a", many_members(8193)), "규칙 키가 유효하지 않습니다."},
        {"not an object", json::array({1}), "알 수 없는 실행 규칙 항목입니다."},
        {"unknown member", with("extra", 1), "알 수 없는 실행 규칙 항목입니다."},
        {"schema true", with("schema", true), "실행 규칙 schema/revision이 필요합니다."},
        {"schema 1.0", with("schema", 1.0), "실행 규칙 schema/revision이 필요합니다."},
        {"schema 2", with("schema", 2), "실행 규칙 schema/revision이 필요합니다."},
        {"blank revision", with("revision", " \t"), "실행 규칙 schema/revision이 필요합니다."},
        {"ideographic-space revision", with("revision", "\u3000"), "실행 규칙 schema/revision이 필요합니다."},
        {"no-break-space revision", with("revision", "\u00a0 "), "실행 규칙 schema/revision이 필요합니다."},
        {"numeric revision", with("revision", 3), "실행 규칙 schema/revision이 필요합니다."},
        {"values as list", with("values", json::array()), "values는 키별 객체여야 합니다."},
        {"key with a blank", with_value("a b", 1), "values 규칙 키 형식이 잘못됐습니다."},
        {"routes key syntax", with("routes", json{{"a/b", json::array()}}), "routes 규칙 키 형식이 잘못됐습니다."},
        {"coordinates as object", with("coordinates", json::object()), "coordinates는 목록이어야 합니다."},
        {"fixed_targets as text", with("fixed_targets", "x"), "fixed_targets는 목록이어야 합니다."},
        {"route of 256 passes", with("routes", json{{"r", json(std::vector<int>(256, 0))}}), "accepted"},
        {"route of 257", with("routes", json{{"r", json(std::vector<int>(257, 0))}}),
         "경로는 최대256개 JSON 단계만 허용합니다."},
        {"route not a list", with("routes", json{{"r", 1}}), "경로는 최대256개 JSON 단계만 허용합니다."},
        {"idle zero", with_value("focus.idle_seconds", 0), "전경 복귀 대기는 양수여야 합니다: focus.idle_seconds"},
        {"retry boolean", with_value("focus.retry_seconds", true),
         "전경 복귀 대기는 양수여야 합니다: focus.retry_seconds"},
        {"overrides not a list", with_value("ocr.region_overrides", json::object()),
         "ocr.region_overrides는 영역 목록이어야 합니다."},
        {"override member", with_value("ocr.region_overrides", json::array({{{"from", box}, {"to", box}, {"id", 1}}})),
         "판독 영역 교정 항목을 확인해 주세요."},
        {"override reversed box",
         with_value("ocr.region_overrides", json::array({{{"from", box}, {"to", {0.5, 0.1, 0.1, 0.5}}}})),
         "판독 영역은 정규화된 x1/y1/x2/y2이어야 합니다."},
        {"override missing to", with_value("ocr.region_overrides", json::array({{{"from", box}}})),
         "판독 영역은 정규화된 x1/y1/x2/y2이어야 합니다."},
        {"override zero size",
         with_value("ocr.region_overrides", json::array({{{"from", box}, {"to", box}, {"size", {0, 1080}}}})),
         "판독 영역의 화면 크기가 올바르지 않습니다."},
        {"patch not an object", with("coordinates", json::array({1})), "좌표 교정 항목을 확인해 주세요."},
        {"patch unknown member", with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"x", 1}}})),
         "좌표 교정 항목을 확인해 주세요."},
        {"patch empty role", with("coordinates", json::array({{{"scene", "s"}, {"role", ""}}})),
         "좌표 교정에는 scene/role이 필요합니다."},
        {"patch when list", with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"when", json::array()}}})),
         "좌표 조건은 객체여야 합니다."},
        {"patch rect of three", with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"rect", {1, 2, 3}}}})),
         "rect는 x/y/width/height 수식4개여야 합니다."},
        {"patch ocr_rect boolean",
         with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"ocr_rect", {1, 2, 3, true}}}})),
         "ocr_rect는 x/y/width/height 수식4개여야 합니다."},
        {"patch size_ui text", with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"size_ui", {1, "2"}}}})),
         "size_ui는 UI단위 숫자2개여야 합니다."},
        {"patch visible text", with("coordinates", json::array({{{"scene", "s"}, {"role", "r"}, {"visible", "yes"}}})),
         "visible는 참/거짓이어야 합니다."},
        {"patch with expressions passes",
         with("coordinates", json::array({{{"scene", "s.*"}, {"role", "r"}, {"rect", {"Original.x", 2, 3, 4}}}})),
         "accepted"},
        {"fixed without to", with("fixed_targets", json::array({{{"from", {0.1, 0.2}}}})),
         "고정 좌표 교정 항목을 확인해 주세요."},
        {"fixed outside", with("fixed_targets", json::array({{{"from", {1.5, 0.2}}, {"to", {0.1, 0.2}}}})),
         "고정 좌표는 정규화된 점/영역이어야 합니다."},
        {"fixed three numbers", with("fixed_targets", json::array({{{"from", {0.1, 0.2, 0.3}}, {"to", {0.1, 0.2, 0.3}}}})),
         "고정 좌표는 정규화된 점/영역이어야 합니다."},
        {"fixed point to box", with("fixed_targets", json::array({{{"from", {0.1, 0.2}}, {"to", box}}})),
         "고정 좌표 교정의 차원이 다릅니다."},
        {"fixed fractional size",
         with("fixed_targets", json::array({{{"from", {0.1, 0.2}}, {"to", {0.2, 0.2}}, {"size", {1.5, 2}}}})),
         "고정 좌표의 화면 크기가 올바르지 않습니다."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.document), c.message) << c.name;
}

// The text itself, as a user file holds it: numbers no 64-bit integer holds
// meet the number rule, and of two faults the first written is reported.
TEST(ExecutionRuleDocuments, TextFaultsFollowTheNumberRuleAndTheWrittenOrder) {
    const std::string long_text = "\"" + std::string(8193, 'x') + "\"";
    const auto document = [](const std::string& values) {
        return R"({"schema":1,"revision":"r","values":{)" + values + "}}";
    };
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {document(R"("a":123456789012345678901234567890)"), "규칙 숫자가 유효하지 않습니다."},
        {document(R"("a":-123456789012345678901234567890)"), "규칙 숫자가 유효하지 않습니다."},
        {document(R"("z":)" + long_text + R"(,"a":2000000000000)"), "규칙 문자열이 너무 깁니다."},
        {document(R"("a":2000000000000,"z":)" + long_text), "규칙 숫자가 유효하지 않습니다."},
        {R"({"values":{"z":[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]},"schema":1,"revision":"r","fixed_targets":[)" +
             long_text + "]}",
         "규칙 중첩이 너무 깊습니다."},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 80);
}

TEST(ExecutionRuleDocuments, UnreadableTextIsRefusedWithItsCause) {
    struct Case {
        std::string text;
        std::string message;
        std::string cause;
    };
    const std::string json_message = "실행 규칙 JSON을 읽지 못했습니다.";
    const std::vector<Case> cases = {
        {"", "규칙 파일 크기를 확인해 주세요.", ""},
        {std::string(MAX_RULE_DOCUMENT_BYTES + 1, ' '), "규칙 파일 크기를 확인해 주세요.", ""},
        {R"({"schema":1,"revision":"r","values":{"a":1,"a":2}})", json_message, "중복 규칙 키: a"},
        {R"({"schema":1,"revision":"r","values":{"a":NaN}})", json_message, "비유한 숫자"},
        {R"({"schema":1,"revision":"r","values":{"a":-Infinity}})", json_message, "비유한 숫자"},
        {R"({"schema":1,"revision":"r","values":{"a":1e999}})", json_message, "비유한 숫자"},
        {"{\"schema\":1,", json_message, ""},
    };
    for (const Case& c : cases) {
        try {
            decode(c.text);
            ADD_FAILURE() << "accepted: " << c.text.substr(0, 60);
        } catch (const ExecutionRuleError& e) {
            EXPECT_EQ(e.what(), c.message) << c.text.substr(0, 60);
            if (!c.cause.empty()) {
                EXPECT_EQ(e.cause(), c.cause) << c.text;
            }
        }
    }
    // A byte-order mark is accepted.
    EXPECT_EQ(decode("\xEF\xBB\xBF{\"schema\":1,\"revision\":\"r\"}")["revision"], "r");
}

TEST(ExecutionRuleDocuments, LayersKeepKindsAndReplaceWholeValues) {
    const RuleSnapshotPtr base = snapshot_from(json{
        {"schema", 1},
        {"revision", "shipped"},
        {"values", {{"n", 1}, {"b", true}, {"list", {1, 2}}, {"text", "t"}, {"obj", {{"x", 1}, {"y", 2}}}, {"nil", nullptr}}},
        {"routes", {{"r1", {1}}, {"r2", {2}}}},
        {"coordinates", {{{"scene", "s"}, {"role", "r"}}}},
        {"fixed_targets", {{{"from", {0.1, 0.1}}, {"to", {0.2, 0.2}}}}},
    });
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"n", 2.5, true},          {"n", "2", false},       {"n", true, false},     {"b", false, true},
        {"b", 0, false},           {"list", json::array(), true}, {"list", json::object(), false},
        {"text", "u", true},       {"text", 1, false},      {"obj", 5, true},       {"nil", "any", true},
        {"new.key", "text", true},
    };
    for (const Case& c : cases) {
        try {
            snapshot_from(doc("user", {{c.key, c.value}}), base);
            EXPECT_TRUE(c.accepted) << c.key << " " << c.value;
        } catch (const ExecutionRuleError& e) {
            EXPECT_FALSE(c.accepted) << c.key << " " << c.value;
            EXPECT_EQ(e.what(), "규칙 자료형 불일치: " + std::string(c.key));
        }
    }
    json user = doc("user", {{"obj", {{"x", 9}}}});
    user["routes"] = {{"r2", {3, 4}}};
    const RuleSnapshotPtr merged = snapshot_from(user, base);
    EXPECT_EQ(merged->revision(), "user");
    EXPECT_EQ(merged->values()["obj"], (json{{"x", 9}}));  // whole value, nothing merged inside
    EXPECT_EQ(merged->values()["n"], 1);
    EXPECT_EQ(merged->routes()["r1"], json::array({1}));
    EXPECT_EQ(merged->routes()["r2"], json::array({3, 4}));
    // Patches and remaps are the incoming document's alone.
    EXPECT_TRUE(merged->coordinates().empty());
    EXPECT_TRUE(merged->fixed_targets().empty());
    EXPECT_EQ(merged->digest().size(), 64u);
    EXPECT_EQ(snapshot_from(user, base)->digest(), merged->digest());
    EXPECT_NE(snapshot_from(doc("user", {{"n", 1.5}}), base)->digest(), merged->digest());
}

TEST(ExecutionRuleDocuments, OldIdleDefaultNeverBecomesActive) {
    for (const auto& [given, expected] : std::vector<std::pair<double, double>>{{1.25, 5.0}, {1.24, 1.24}, {1.3, 1.3}}) {
        const RuleSnapshotPtr s = snapshot_from(doc("r", {{"focus.idle_seconds", given}}));
        EXPECT_EQ(s->values()["focus.idle_seconds"].get<double>(), expected) << given;
    }
}

// ---- manager ----

class ExecutionRulesTest : public ::testing::Test {
protected:
    fs::path shipped(const std::string& name) const { return dir.path() / "res" / "ui-rules" / name; }
    fs::path user_file() const { return dir.path() / "data" / "settings" / "ui-rules" / "execution.json"; }
    void write(const fs::path& path, const json& document) { fixtures::write_text(path, document.dump()); }
    void write_user(const json& document) { write(user_file(), document); }

    std::shared_ptr<ExecutionRules> make(bool supports_coordinates = true) {
        return std::make_shared<ExecutionRules>(user_file(), shipped("execution-default.json"), supports_coordinates,
                                                clock);
    }

    void SetUp() override {
        write(shipped("fixed-geometry.json"),
              doc("fixed-1", {{"coordinates.neutral.ui", {{"right", 40}, {"width", 20}, {"height", 20}}},
                              {"shared", 1},
                              {"pointer.dungeon.delay", 0.5}}));
        write(shipped("hunt-geometry.json"), doc("hunt-1", {{"coordinates.hunt.entry", {{"line_height", 30}}}, {"shared", 2}}));
        json defaults = doc("default-1", {{"dungeon.result.retry_seconds", 2.0},
                                          {"focus.idle_seconds", 5.0},
                                          {"labels", {"a", "b"}}});
        defaults["coordinates"] = json::array({{{"scene", "main_menu"}, {"role", "menu.open"}, {"visible", true}}});
        defaults["routes"] = {{"processing.visit.fixed", {{{"key", "esc"}}}}};
        write(shipped("execution-default.json"), defaults);
    }

    fixtures::TempDir dir;
    base::VirtualClock clock;
};

TEST_F(ExecutionRulesTest, ShippedLayersMergeInTheirOrder) {
    auto rules = make();
    const RuleSnapshotPtr active = rules->active();
    EXPECT_EQ(active->revision(), "default-1");  // the last shipped document present
    EXPECT_EQ(active->values()["shared"], 2);    // hunt comes after fixed
    EXPECT_EQ(active->values()["pointer.dungeon.delay"], 0.5);
    EXPECT_EQ(active->coordinates().size(), 1u);
    std::vector<std::string> names;
    for (const fs::path& p : rules->geometry_paths()) {
        EXPECT_EQ(p.parent_path(), shipped("").parent_path());
        names.push_back(p.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"fixed-geometry.json", "processing-geometry.json", "snack-geometry.json",
                                               "observation-geometry.json", "hud-geometry.json", "stage-geometry.json",
                                               "growth-guide-geometry.json", "hunt-geometry.json"}));

    // A shipped layer that changes a kind makes the manager unusable.
    write(shipped("stage-geometry.json"), doc("stage-1", {{"shared", "two"}}));
    try {
        make();
        ADD_FAILURE() << "a shipped kind mismatch was accepted";
    } catch (const ExecutionRuleError& e) {
        EXPECT_EQ(std::string(e.what()), "규칙 자료형 불일치: shared");
    }
}

TEST_F(ExecutionRulesTest, UserFileIsStagedThenAdoptedAndCoordinatesAreNotInherited) {
    auto rules = make();
    write_user(doc("user-1", {{"dungeon.result.retry_seconds", 3}}));
    const ReloadResult staged = rules->refresh(false, false);
    EXPECT_TRUE(staged.pending);
    EXPECT_FALSE(staged.changed);
    EXPECT_EQ(staged.revision, "default-1");
    EXPECT_EQ(rules->active()->revision(), "default-1");

    clock.advance(600ms);
    const ReloadResult adopted = rules->refresh();
    EXPECT_TRUE(adopted.changed);
    EXPECT_TRUE(adopted.geometry_changed);  // the default document's patches are gone
    EXPECT_EQ(adopted.revision, "user-1");
    EXPECT_EQ(rules->active()->values()["dungeon.result.retry_seconds"], 3);
    EXPECT_TRUE(rules->active()->coordinates().empty());

    // Deleting the user file stages the shipped base again.
    fs::remove(user_file());
    clock.advance(600ms);
    EXPECT_EQ(rules->refresh().revision, "default-1");
    EXPECT_EQ(rules->active()->coordinates().size(), 1u);
}

TEST_F(ExecutionRulesTest, PollsAtMostEveryHalfSecondUnlessForced) {
    auto rules = make();
    rules->refresh();
    write_user(doc("user-1"));
    clock.advance(499ms);
    EXPECT_EQ(rules->refresh().revision, "default-1");
    clock.advance(1ms);
    EXPECT_EQ(rules->refresh().revision, "user-1");

    write_user(doc("user-2"));
    EXPECT_EQ(rules->refresh().revision, "user-1");
    EXPECT_EQ(rules->refresh(true).revision, "user-2");
}

TEST_F(ExecutionRulesTest, InvalidUserFileKeepsTheActiveRulesUntilMended) {
    auto rules = make();
    write_user(doc("good"));
    rules->refresh();
    ASSERT_EQ(rules->active()->revision(), "good");

    fixtures::write_text(user_file(), R"({"schema":1,"revision":"bad","values":{"x":1,"x":2}})");
    clock.advance(1s);
    const ReloadResult refused = rules->refresh();
    EXPECT_FALSE(refused.changed);
    EXPECT_EQ(refused.revision, "good");
    EXPECT_EQ(refused.error, "실행 규칙 갱신 실패 · 기존 규칙 유지: 실행 규칙 JSON을 읽지 못했습니다.");
    EXPECT_EQ(rules->active()->revision(), "good");
    // The refused state stands on later polls of the same file.
    clock.advance(1s);
    EXPECT_EQ(rules->refresh().error, refused.error);

    // The last good file put back clears the error without a new snapshot.
    write_user(doc("good"));
    clock.advance(1s);
    const ReloadResult mended = rules->refresh();
    EXPECT_TRUE(mended.error.empty());
    EXPECT_FALSE(mended.pending);
    EXPECT_EQ(rules->active()->revision(), "good");
}

TEST_F(ExecutionRulesTest, UserFileRefusalsNameTheirReason) {
    struct Case {
        std::string content;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"", "실행 규칙 파일 크기가 올바르지 않습니다."},
        {doc("u", {{"dungeon.result.retry_seconds", "slow"}}).dump(), "규칙 자료형 불일치: dungeon.result.retry_seconds"},
        {doc("u", {{"dungeon.result.retry_seconds", false}}).dump(), "규칙 자료형 불일치: dungeon.result.retry_seconds"},
    };
    for (const Case& c : cases) {
        auto rules = make();
        fixtures::write_text(user_file(), c.content);
        const ReloadResult r = rules->refresh(true);
        EXPECT_EQ(r.error, "실행 규칙 갱신 실패 · 기존 규칙 유지: " + c.reason);
        EXPECT_EQ(r.revision, "default-1");
    }
    // A folder in the user file's place is a file error, not a silent base.
    fs::remove(user_file());
    fs::create_directories(user_file());
    auto rules = make();
    EXPECT_NE(rules->refresh(true).error.find("사용자 데이터 파일 자리에 폴더가 있습니다"), std::string::npos);
}

// Nothing but an explicit configure makes a manager the accessors' source:
// unconfigured, every reader sees the built-in rules and no file is read;
// configured, the user's document; released, the built-in rules again.
TEST_F(ExecutionRulesTest, AccessorsSeeTheUsersRulesOnlyOnceConfigured) {
    install_manager(nullptr);
    const auto unconfigured = [](const char* when) {
        EXPECT_EQ(snapshot()->revision(), "builtin") << when;
        EXPECT_EQ(number("custom.delay", 1.0), 1.0) << when;
        const std::shared_ptr<ExecutionRules> fallback = manager();
        EXPECT_EQ(fallback->active()->revision(), "builtin") << when;
        EXPECT_TRUE(fallback->path().empty()) << when;
        EXPECT_TRUE(fallback->geometry_paths().empty()) << when;
        EXPECT_EQ(fallback->refresh(true).revision, "builtin") << when;
        EXPECT_EQ(fixtures::error_text<std::logic_error>([&] { fallback->install(doc("u")); }, "installed"),
                  "execution rules: no rules file is configured to install into")
            << when;
    };
    unconfigured("before configure");

    write_user(doc("user-7", {{"custom.delay", 7}}));
    const std::shared_ptr<ExecutionRules> configured = configure(user_file(), shipped("execution-default.json"));
    EXPECT_EQ(manager(), configured);
    EXPECT_EQ(snapshot()->revision(), "default-1");  // the shipped layers, the user's document staged
    EXPECT_EQ(refresh().revision, "user-7");
    EXPECT_EQ(snapshot()->revision(), "user-7");
    EXPECT_EQ(number("custom.delay", 1.0), 7.0);
    EXPECT_EQ(number("pointer.dungeon.delay"), 0.5);
    EXPECT_EQ(configure(user_file()), configured);  // the same file keeps its manager

    install_manager(nullptr);
    unconfigured("after release");
}

TEST_F(ExecutionRulesTest, StringUnderANewKeyIsAcceptedButNotANumber) {
    auto rules = make();
    write_user(doc("u", {{"custom.delay", "slow"}}));
    rules->refresh();
    install_manager(rules);
    try {
        number("custom.delay");
        ADD_FAILURE();
    } catch (const ExecutionRuleError& e) {
        EXPECT_EQ(std::string(e.what()), "숫자 실행 규칙이 필요합니다: custom.delay");
    }
    install_manager(nullptr);
}

TEST_F(ExecutionRulesTest, IdenticalRewriteStagesNothing) {
    auto rules = make();
    write_user(doc("u", {{"shared", 5}}));
    rules->refresh();
    write_user(doc("u", {{"shared", 5}}));
    clock.advance(1s);
    const ReloadResult r = rules->refresh(false, false);
    EXPECT_FALSE(r.pending);
    EXPECT_EQ(rules->pending(), nullptr);
}

TEST_F(ExecutionRulesTest, HoldDefersAdoptionToTheFirstRefreshAfterIt) {
    auto rules = make();
    write_user(doc("user-1"));
    {
        auto outer = rules->hold();
        EXPECT_EQ(outer.snapshot()->revision(), "default-1");
        {
            auto inner = rules->hold();
            const ReloadResult r = rules->refresh(true);
            EXPECT_TRUE(r.pending);
            EXPECT_FALSE(r.changed);
        }
        EXPECT_FALSE(rules->refresh().changed);  // the outer hold still counts
        EXPECT_EQ(rules->active()->revision(), "default-1");
    }
    EXPECT_TRUE(rules->refresh().changed);
    EXPECT_EQ(rules->active()->revision(), "user-1");
}

TEST_F(ExecutionRulesTest, ChangesMoveExactlyWhenARefreshAnswersDifferently) {
    auto rules = make();
    rules->refresh();
    std::uint64_t seen = rules->changes();
    // Each step: what it does, then whether the refresh's answer moved.
    const auto moved = [&] {
        const std::uint64_t now = rules->changes();
        return std::exchange(seen, now) != now;
    };
    clock.advance(1s);
    rules->refresh();
    EXPECT_FALSE(moved()) << "a poll that finds the same files";
    {
        auto held = rules->hold();
        write_user(doc("user-1"));
        rules->refresh(true);
        EXPECT_TRUE(moved()) << "staged while held";
        clock.advance(1s);
        rules->refresh();
        EXPECT_FALSE(moved()) << "the same staged file polled again while held";
    }
    rules->refresh();
    EXPECT_TRUE(moved()) << "adopted after the hold";
    EXPECT_EQ(rules->active()->revision(), "user-1");
    fixtures::write_text(user_file(), R"({"schema":1,"revision":"bad","values":{"x":1,"x":2}})");
    clock.advance(1s);
    rules->refresh();
    EXPECT_TRUE(moved()) << "a refused file's error";
    clock.advance(1s);
    rules->refresh();
    EXPECT_FALSE(moved()) << "the same refusal standing";
    write_user(doc("user-1"));
    clock.advance(1s);
    rules->refresh();
    EXPECT_TRUE(moved()) << "the error cleared";
}

TEST_F(ExecutionRulesTest, CoordinatePatchesAreRefusedWhereUnsupported) {
    const std::string refused =
        "실행 규칙 갱신 실패 · 기존 규칙 유지: 22 고정 좌표판은 coordinates 대신 fixed_targets를 사용해 주세요.";
    EXPECT_EQ(make(false)->refresh().error, refused);  // the shipped default holds patches
    json defaults = doc("default-2");
    write(shipped("execution-default.json"), defaults);
    auto rules = make(false);
    json user = doc("u");
    user["coordinates"] = json::array({{{"scene", "s"}, {"role", "r"}}});
    write_user(user);
    EXPECT_EQ(rules->refresh().error, refused);
    EXPECT_EQ(rules->active()->revision(), "default-2");
}

TEST_F(ExecutionRulesTest, InstallWritesAValidDocumentAndStagesIt) {
    auto rules = make();
    json bad = doc("u", {{"shared", "x"}});
    EXPECT_THROW(rules->install(bad), ExecutionRuleError);
    EXPECT_FALSE(fs::exists(user_file()));

    const ReloadResult r = rules->install(doc("installed", {{"label", "한글"}}));
    EXPECT_TRUE(r.pending);
    EXPECT_EQ(r.revision, "default-1");
    EXPECT_NE(fixtures::read_text(user_file()).find("한글"), std::string::npos);  // non-ASCII kept
    EXPECT_FALSE(fs::exists(user_file().string() + ".pending"));
    EXPECT_EQ(rules->refresh().revision, "installed");
}

// ---- job boundaries ----

struct FakeRuntime : RuleCoordinateRuntime {
    json prepared_geometry(std::string_view name) const override {
        if (name == "neutral.ui") return json{{"prepared", true}};
        throw CoordinatePreparationRequired("준비된 관측/입력 영역이 없습니다: " + std::string(name));
    }
    bool apply_external_rules(RuleGameWindow&, const RuleSnapshotPtr& candidate, bool force) override {
        seen.push_back(candidate->revision());
        forced = force;
        if (on_apply) on_apply();
        if (!refusal.empty()) throw CoordinatePreparationRequired(refusal);
        return changes;
    }
    bool at_rest(RuleGameWindow&, const RuleSnapshot&) const override { return rest; }
    std::vector<std::string> seen;
    bool forced = false;
    bool changes = false;
    bool rest = false;  // says nothing is due
    std::string refusal;
    std::function<void()> on_apply;
};

struct FakeWindow : RuleGameWindow {
    RuleCoordinateRuntime* coordinate_runtime() override { return runtime; }
    RuleCoordinateRuntime* runtime = nullptr;
};

struct FakeService : RuleService {
    RuleGameWindow* window() override { return game_window; }
    RuleCoordinateRuntime* attached_runtime() override { return attached; }
    void status(const std::string& text) override { lines.push_back(text); }
    RuleGameWindow* game_window = nullptr;
    RuleCoordinateRuntime* attached = nullptr;
    std::vector<std::string> lines;
};

class ServiceBoundaryTest : public ExecutionRulesTest {
protected:
    void SetUp() override {
        ExecutionRulesTest::SetUp();
        rules = make();
        install_manager(rules);
        window.runtime = &runtime;
        service.game_window = &window;
    }
    void TearDown() override { install_manager(nullptr); }

    std::shared_ptr<ExecutionRules> rules;
    FakeRuntime runtime;
    FakeWindow window;
    FakeService service;
};

TEST_F(ServiceBoundaryTest, NothingIsAdoptedInsideAnInputOrATape) {
    write_user(doc("user-1"));
    stable_input([&] {
        const ReloadResult inside = service_boundary(service, true);
        EXPECT_TRUE(inside.pending);
        EXPECT_FALSE(inside.changed);
        return 0;
    });
    {
        auto tape = rules->hold();  // one coordinated tape
        clock.advance(1s);
        EXPECT_FALSE(service_boundary(service).changed);
        stable_input([&] { return service_boundary(service).changed; });
        EXPECT_EQ(rules->active()->revision(), "default-1");
    }
    EXPECT_EQ(runtime.seen, std::vector<std::string>{});
    const ReloadResult at_boundary = service_boundary(service);
    EXPECT_TRUE(at_boundary.changed);
    EXPECT_EQ(at_boundary.revision, "user-1");
    EXPECT_EQ(runtime.seen, std::vector<std::string>{"user-1"});
    EXPECT_EQ(service.lines, std::vector<std::string>{"외부 실행 규칙 적용 · user-1"});
    EXPECT_EQ(number("dungeon.result.retry_seconds"), 2.0);
    EXPECT_EQ(snapshot()->revision(), "user-1");
}

TEST_F(ServiceBoundaryTest, RefusedPreparationKeepsTheRulesAndIsShownOnce) {
    write_user(doc("user-1"));
    runtime.refusal = "좌표 준비가 완료되지 않았습니다: 화면";
    const ReloadResult refused = service_boundary(service);
    EXPECT_FALSE(refused.changed);
    EXPECT_EQ(refused.error, "실행 규칙 적용 실패 · 기존 규칙 유지: 좌표 준비가 완료되지 않았습니다: 화면");
    EXPECT_EQ(rules->active()->revision(), "default-1");
    EXPECT_EQ(rules->pending(), nullptr);

    // The same files are not tried again; the geometry rebuild of the active
    // rules reports its own refusal instead.
    clock.advance(1s);
    const ReloadResult again = service_boundary(service);
    EXPECT_EQ(again.error, "좌표 규칙 적용 실패 · 기존 규칙 유지: 좌표 준비가 완료되지 않았습니다: 화면");
    EXPECT_EQ(runtime.seen, (std::vector<std::string>{"user-1", "default-1"}));
    clock.advance(1s);
    service_boundary(service);
    EXPECT_EQ(service.lines.size(), 2u);  // each distinct notice once

    // A geometry-only change of the active rules is reported as such.
    runtime.refusal.clear();
    runtime.changes = true;
    const ReloadResult rebuilt = service_boundary(service, true);
    EXPECT_TRUE(rebuilt.changed);
    EXPECT_TRUE(rebuilt.geometry_changed);
    EXPECT_TRUE(runtime.forced);
    EXPECT_EQ(rebuilt.revision, "default-1");
}

TEST_F(ServiceBoundaryTest, NestedBoundaryOnlyAnswersTheRevisionAndRuntimeFallsBackToTheAttachedOne) {
    window.runtime = nullptr;
    service.attached = &runtime;
    write_user(doc("user-1"));
    ReloadResult nested;
    runtime.on_apply = [&] { nested = service_boundary(service); };
    EXPECT_TRUE(service_boundary(service).changed);
    EXPECT_EQ(nested.revision, "default-1");
    EXPECT_FALSE(nested.changed);
    EXPECT_FALSE(service.rule_boundary.inside);

    // Without a window the candidate is adopted with no geometry to rebuild.
    service.game_window = nullptr;
    write_user(doc("user-2"));
    clock.advance(1s);
    EXPECT_TRUE(service_boundary(service).changed);
    EXPECT_EQ(runtime.seen, std::vector<std::string>{"user-1"});
}

// A job checks its boundary many times a second; after a clean answer each
// of these must still show at the very next boundary, whichever way the
// boundary reaches it.
TEST_F(ServiceBoundaryTest, WhatMovesAfterACleanBoundaryIsSeenAtTheNextOne) {
    struct Row {
        const char* name;
        bool target;  // a window with a geometry runtime
        bool hold;    // a hold open around both boundaries
        std::function<void(ExecutionRules&)> act;
        bool changed;
        bool pending;
        std::string error;
        std::string revision;  // the lean answer names only an adopted one
        std::size_t prepared;  // runtime applications at the second boundary
        bool rest;             // the runtime says nothing is due at the first boundary
        std::function<void(FakeRuntime&)> poll;  // what the runtime finds after it
    };
    const auto stays = [](FakeRuntime&) {};
    const std::string refused_prefix = "실행 규칙 갱신 실패 · 기존 규칙 유지: ";
    const auto broken = [this](ExecutionRules&) {
        fixtures::write_text(user_file(), R"({"schema":1,"revision":"bad","values":{"x":1,"x":2}})");
    };
    const std::vector<Row> rows = {
        {"nothing", false, false, [](ExecutionRules&) {}, false, false, "", "", 0, false, stays},
        {"a document written, seen once the poll is due", false, false,
         [this](ExecutionRules&) {
             write_user(doc("user-1"));
             clock.advance(1s);
         },
         true, false, "", "user-1", 0, false, stays},
        {"a document written before the poll is due waits for it", false, false,
         [this](ExecutionRules&) { write_user(doc("user-1")); }, false, false, "", "", 0, false, stays},
        {"staged by another caller", false, false,
         [this](ExecutionRules& r) {
             write_user(doc("user-1"));
             r.refresh(true, false);
         },
         true, false, "", "user-1", 0, false, stays},
        {"refused on another caller's refresh", false, false,
         [&](ExecutionRules& r) {
             broken(r);
             r.refresh(true, false);
         },
         false, false, "error", "", 0, false, stays},
        {"refused once the poll is due", false, false,
         [&](ExecutionRules& r) {
             broken(r);
             clock.advance(1s);
         },
         false, false, "error", "", 0, false, stays},
        {"staged while held, with a geometry target", true, true,
         [this](ExecutionRules& r) {
             write_user(doc("user-1"));
             r.refresh(true, false);
         },
         false, true, "", "", 0, false, stays},
        {"a geometry target outside any hold is prepared every time", true, false, [](ExecutionRules&) {}, false,
         false, "", "", 1, false, stays},
        {"a runtime at rest is left alone", true, false, [](ExecutionRules&) {}, false, false, "", "", 0, true, stays},
        {"a pack change on a runtime at rest is prepared at the next check once its poll is due", true, false,
         [](ExecutionRules&) {}, true, false, "", "default-1", 1, true,
         [](FakeRuntime& r) {
             r.rest = false;
             r.changes = true;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(user_file());
        clock.advance(1s);
        const auto fresh = make();
        FakeRuntime prepared;
        prepared.rest = row.rest;
        FakeWindow target;
        target.runtime = &prepared;
        FakeService job;
        if (row.target) job.game_window = &target;
        std::optional<ExecutionRules::Hold> hold;
        if (row.hold) hold.emplace(fresh->hold());
        const ReloadResult first = service_boundary(job, *fresh);
        ASSERT_FALSE(first.changed || first.pending || !first.error.empty());
        const std::size_t before = prepared.seen.size();
        row.act(*fresh);
        row.poll(prepared);
        for (const bool lean : {true, false}) {
            SCOPED_TRACE(lean ? "lean" : "full");
            if (!lean) {
                // The same step again on a manager of its own, through the
                // configured one.
                fs::remove(user_file());
                clock.advance(1s);
                const auto other = make();
                install_manager(other);
                FakeRuntime other_prepared;
                other_prepared.rest = row.rest;
                FakeWindow other_target;
                other_target.runtime = &other_prepared;
                FakeService again;
                if (row.target) again.game_window = &other_target;
                std::optional<ExecutionRules::Hold> other_hold;
                if (row.hold) other_hold.emplace(other->hold());
                ASSERT_FALSE(service_boundary(again).changed);
                const std::size_t other_before = other_prepared.seen.size();
                row.act(*other);
                row.poll(other_prepared);
                const ReloadResult out = service_boundary(again);
                EXPECT_EQ(out.changed, row.changed);
                EXPECT_EQ(out.pending, row.pending);
                EXPECT_EQ(out.error.empty(), row.error.empty()) << out.error;
                EXPECT_EQ(out.revision, row.revision.empty() ? other->active()->revision() : row.revision);
                EXPECT_EQ(other_prepared.seen.size() - other_before, row.prepared);
                continue;
            }
            const ReloadResult out = service_boundary(job, *fresh);
            EXPECT_EQ(out.changed, row.changed);
            EXPECT_EQ(out.pending, row.pending);
            if (row.error.empty()) {
                EXPECT_EQ(out.error, "");
            } else {
                EXPECT_EQ(out.error.rfind(refused_prefix, 0), 0u) << out.error;
                EXPECT_EQ(job.lines, std::vector<std::string>{out.error});
            }
            EXPECT_EQ(out.revision, row.revision);
            EXPECT_EQ(prepared.seen.size() - before, row.prepared);
        }
    }
}

// ---- accessors ----

TEST_F(ServiceBoundaryTest, AccessorsReadTheSnapshotInForce) {
    json user = doc("user-1", {{"labels", {"x"}},
                               {"ocr.region_overrides",
                                {{{"from", {0.1, 0.1, 0.2, 0.2}}, {"to", {0.3, 0.3, 0.4, 0.4}}, {"size", {1920, 1080}}},
                                 {{"from", {0, 0, 1, 1}}, {"to", {0.1, 0.1, 0.9, 0.9}}}}}});
    user["fixed_targets"] = json::array({
        {{"from", {0.5, 0.5}}, {"to", {0.6, 0.6}}, {"size", {1920, 1080}}},
        {{"from", {0.5, 0.5}}, {"to", {0.7, 0.7}}},
        {{"from", {1, 0}}, {"to", {0.9, 0.1}}},
    });
    write_user(user);
    rules->refresh();

    // value copies; absent keys give the fallback itself.
    json labels = value("labels");
    labels.push_back("y");
    EXPECT_EQ(value("labels"), json::array({"x"}));
    EXPECT_EQ(value("missing"), nullptr);
    EXPECT_EQ(value("missing", json{{"a", 1}}), (json{{"a", 1}}));
    EXPECT_EQ(route("processing.visit.fixed", json::array())[0]["key"], "esc");
    EXPECT_EQ(route("missing", json::array({1})), json::array({1}));

    EXPECT_EQ(number("dungeon.result.retry_seconds", 9.0), 2.0);
    EXPECT_EQ(number("missing", 7.5), 7.5);
    EXPECT_THROW(number("missing", json(true)), ExecutionRuleError);
    EXPECT_THROW(number("labels"), ExecutionRuleError);

    // geometry: runtime, then frame, then snapshot; never a fallback.
    EXPECT_EQ((*geometry("neutral.ui"))["right"], 40);
    const json frame = {{"prepared_geometry", {{"coordinates.neutral.ui", {{"right", 1}}}}}};
    EXPECT_EQ((*geometry("neutral.ui", &frame))["right"], 1);
    EXPECT_EQ((*geometry("neutral.ui", &frame, &runtime))["prepared"], true);
    EXPECT_THROW(geometry("hunt.exit", nullptr, &runtime), CoordinatePreparationRequired);
    for (const json* meta : {static_cast<const json*>(nullptr), &frame}) {
        try {
            geometry("hunt.exit", meta);
            ADD_FAILURE();
        } catch (const ExecutionRuleError& e) {
            EXPECT_EQ(std::string(e.what()), "외부 좌표 규칙에 항목이 없습니다: coordinates.hunt.exit");
        }
    }

    using Size = std::optional<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ(fixed_target({0.5, 0.5}, Size({1920, 1080})), json({0.6, 0.6}));
    EXPECT_EQ(fixed_target({0.5, 0.5}, Size({1280, 720})), json({0.7, 0.7}));
    EXPECT_EQ(fixed_target({0.5, 0.5}, std::nullopt), json({0.7, 0.7}));
    EXPECT_EQ(fixed_target({1.0, 0.0}, Size({1, 1})), json({0.9, 0.1}));  // 1 equals 1.0
    EXPECT_EQ(fixed_target({0.5, 0.5, 0.6}, Size({1, 1})), json({0.5, 0.5, 0.6}));
    EXPECT_EQ(fixed_target("text", Size({1, 1})), "text");
    EXPECT_EQ(observation_region({0.1, 0.1, 0.2, 0.2}, Size({1920, 1080})), json({0.3, 0.3, 0.4, 0.4}));
    EXPECT_EQ(observation_region({0.1, 0.1, 0.2, 0.2}, Size({1000, 1000})), json({0.1, 0.1, 0.2, 0.2}));
    EXPECT_EQ(observation_region({0, 0, 1.0, 1}, Size({3, 4})), json({0.1, 0.1, 0.9, 0.9}));
}

TEST_F(ServiceBoundaryTest, UseSnapshotIsPerThreadAndRestoredOnFailure) {
    const RuleSnapshotPtr other = snapshot_from(doc("candidate", {{"dungeon.result.retry_seconds", 8}}));
    try {
        auto scope = use_snapshot(other);
        EXPECT_EQ(number("dungeon.result.retry_seconds"), 8);
        double seen_elsewhere = 0;
        std::thread([&] { seen_elsewhere = number("dungeon.result.retry_seconds"); }).join();
        EXPECT_EQ(seen_elsewhere, 2.0);
        {
            auto inner = use_snapshot(rules->active());
            EXPECT_EQ(number("dungeon.result.retry_seconds"), 2.0);
        }
        EXPECT_EQ(snapshot()->revision(), "candidate");
        throw std::runtime_error("compile failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(snapshot()->revision(), "default-1");
}

TEST_F(ServiceBoundaryTest, ReadersNeverSeeAHalfAdoptedSnapshot) {
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // Each snapshot pairs its revision with its own value.
                const RuleSnapshotPtr s = snapshot();
                const json* v = s->find_value("shared");
                if (!v || (s->revision() != "default-1" && *v != std::stoi(s->revision().substr(2)))) ++bad;
            }
        });
    }
    for (int n = 1; n <= 50; ++n) {
        write_user(doc("u-" + std::to_string(n), {{"shared", n}}));
        rules->refresh(true);
    }
    stop = true;
    readers.clear();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(number("shared"), 50);
}

TEST(ExecutionRuleValues, GeometryValuesSelectTheGeometryKeys) {
    const RuleSnapshotPtr s = snapshot_from(doc("r", {{"coordinates.a", 1},
                                                      {"layout.b", 2},
                                                      {"life.gather.calibration.c", 3},
                                                      {"life.observation.x.padding_ui", 4},
                                                      {"popup.settle", 5},
                                                      {"xcoordinates.d", 6}}));
    EXPECT_EQ(geometry_values(*s), (json{{"coordinates.a", 1},
                                         {"layout.b", 2},
                                         {"life.gather.calibration.c", 3},
                                         {"life.observation.x.padding_ui", 4}}));
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

using namespace execution_rules;

// The shipped documents themselves: every one loads and validates, says it is
// synthetic, and together they hold every key the readers ask for.
TEST(ShippedExecutionRules, EveryDocumentLoadsAndHoldsTheKeysReadersUse) {
    const fs::path folder = fs::path(TORVEK_SOURCE_DIR) / "resources" / "ui-rules";
    fixtures::TempDir dir;
    base::VirtualClock clock;
    auto rules = std::make_shared<ExecutionRules>(dir / "execution.json", folder / "execution-default.json", true, clock);
    for (const fs::path& p : rules->geometry_paths()) {
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        const json document = decode(fixtures::read_text(p));
        const std::string key = "provenance." + p.stem().string();
        ASSERT_TRUE(document["values"].contains(key)) << p;
        EXPECT_NE(document["values"][key].get<std::string>().find("NOT measured"), std::string::npos) << p;
    }
    EXPECT_EQ(rules->active()->revision(), decode(fixtures::read_text(folder / "execution-default.json"))["revision"]);
    EXPECT_EQ(rules->refresh().error, "");
    install_manager(rules);

    for (const char* name :
         {"acquisition.character", "dungeon.abyss.footer", "dungeon.goddess.category", "dungeon.goddess.entry_back",
          "dungeon.goddess.portrait_colleague", "dungeon.stage.layout", "dungeon.stage.portrait_calibration",
          "dungeon.stage.symbols", "gather.link_half_size", "gather.requirement_thumbnail_ui", "growth_guide.category",
          "growth_guide.defaults", "growth_guide.menu", "growth_guide.weekly", "hunt.entry", "life.detail.geometry",
          "life.observation.legacy", "life.queue.observation", "life.recipe.observation", "neutral.ui",
          "observation.adaptive_dungeon.MENU", "observation.automation.HALF_PROCESSING_HEADER",
          "observation.automation.RESULT_POINTER_BANDS", "observation.common.matching_parent",
          "observation.common.modal_parent", "observation.dungeon_profiles.DEEP_CHALLENGE_TEXT_REGION",
          "observation.hud.magnets", "observation.hud.menu_button_size_ui", "observation.hud.minimap_key_band_ui",
          "observation.hud.shortcut_key_band_ui", "pointer.dungeon", "pointer.gather", "processing.facility_travel",
          "processing.fixed.observation", "processing.recovery.observation", "processing.slots.half",
          "processing.slots.wide", "snack.FIXED_OCR_REGIONS"}) {
        EXPECT_NO_THROW(geometry(name)) << name;
    }
    // The click keep-out and measured control geometry, and the measured
    // dungeon tables and named dungeon regions of the fixed profiles.
    for (const char* name :
         {"interaction.CLICK_KEEP_OUT_REGIONS", "interaction.HALF_WINDOW_QUIT_ENVELOPE", "interaction._PIXEL_CLEARANCE",
          "interaction.LONG_SESSION_QUIT_REGION", "interaction.GATHER_LIFE_REGION", "interaction.GATHER_SKILL_REGIONS",
          "interaction.GATHER_ITEM_HALF_SIZE", "interaction.PROCESSING_REGIONS",
          "interaction.PROCESSING_RECIPE_HALF_SIZE", "dungeon.profiles.ABYSS_TARGETS", "dungeon.profiles.HALF_REGIONS",
          "dungeon.routes.ZONE_POINTS", "dungeon.routes.footer_detection"}) {
        EXPECT_NO_THROW(geometry(name)) << name;
    }
    // Every half size is a fraction of the client, not a pixel count.
    for (const json& v : *geometry("gather.link_half_size")) EXPECT_TRUE(v.get<double>() > 0 && v.get<double>() < 0.5);
    for (const char* key :
         {"coordinates.click_inset_fraction", "dungeon.fixed_toggle.green_min", "dungeon.free_cta.color_fraction",
          "dungeon.observation.cycle_seconds", "dungeon.observation.ocr_score", "dungeon.result.retry_seconds",
          "dungeon.toggle.track_fraction", "focus.idle_seconds", "focus.retry_seconds",
          "input.coordinate_interval_seconds", "life.ocr.minimum_confidence", "life.requirement.red_min",
          "popup.close.white_min", "popup.intro.white_span", "popup.poll_interval", "popup.stella.confirm_settle",
          "processing.button.red_ratio", "processing.collect.confirm_interval_seconds", "processing.heading.white_min",
          "processing.recovery.unknown_settle", "processing.slots.source_accumulator", "processing.travel.confirm_interval",
          "processing.wait.report_interval", "snack.cleanup.escape_interval", "snack.observation.report_interval",
          "snack.result.retry_seconds", "life.gather.calibration.frame_width_ui"}) {
        EXPECT_NO_THROW(number(key)) << key;
        EXPECT_NE(value(key), nullptr) << key;
    }
    EXPECT_EQ(number("focus.idle_seconds"), 5.0);
    const double inset = number("coordinates.click_inset_fraction");
    EXPECT_TRUE(inset >= 0 && inset < 0.5);
    for (const char* key : {"dungeon.labels.aliases", "dungeon.toggle.gray_range", "dungeon.result.completed_states",
                            "popup.labels.attendance_greetings", "processing.supply.sources", "snack.labels.craft",
                            "ocr.region_overrides"}) {
        EXPECT_NE(value(key), nullptr) << key;
    }
    for (const char* key : {"dungeon.recovery.unknown", "dungeon.select.vanguard", "life.gather.open.prepared",
                            "processing.visit.fixed", "processing.visit.prepared", "snack.select.prepared"}) {
        EXPECT_TRUE(route(key, nullptr).is_array()) << key;
    }
    // The life and processing readers' numbers ship at their documented
    // defaults, not at placeholders that would change what the screens prove.
    const std::pair<const char*, double> life_numbers[] = {
        {"life.ocr.minimum_confidence", 0.5},
        {"life.requirement.red_min", 95},
        {"life.requirement.green_ratio", 0.58},
        {"life.requirement.blue_ratio", 0.65},
        {"life.requirement.red_fraction", 0.008},
        {"processing.button.green_min", 115},
        {"processing.button.red_ratio", 1.15},
        {"processing.button.blue_ratio", 1.04},
        {"processing.button.minimum_fraction", 0.28},
        {"processing.heading.white_min", 175},
        {"processing.heading.color_span", 45},
        {"processing.heading.minimum_fraction", 0.002},
        {"processing.recovery.unknown_settle", 8.0},
        {"processing.recovery.escape_interval", 5.0},
        {"processing.recovery.poll_interval", 1.0},
        {"processing.slots.edge_threshold", 70},
        {"processing.slots.source_accumulator", 25},
        {"processing.slots.empty_contrast", 2.5},
        {"processing.travel.confirm_body_fraction", 0.55},
        {"processing.travel.move_body_fraction", 0.45},
        {"processing.travel.confirm_interval", 0.5},
        {"processing.wait.poll_interval", 0.5},
        {"processing.wait.report_interval", 15.0},
        {"processing.popup.poll_interval", 3.0},
        {"processing.collect.confirm_interval_seconds", 1.5},
    };
    for (const auto& [key, expected] : life_numbers) EXPECT_EQ(number(key), expected) << key;
    // No shipped route is empty: the life routes open their screens with the
    // documented steps (the fixed visit takes the prepared visit's steps).
    EXPECT_EQ(route("life.gather.open.prepared", nullptr), json::parse(R"(["profile", "tab", "category"])"));
    EXPECT_EQ(route("processing.visit.prepared", nullptr), json::parse(R"(["menu", "tab"])"));
    EXPECT_EQ(route("processing.visit.fixed", nullptr), json::parse(R"(["menu", "tab"])"));
    // The forms the life calculators read: the thumbnail as four UI numbers,
    // the observation paddings as non-negative numbers.
    const CanvasContext canvas = resolve_canvas(Viewport(1920, 1080), "mobile", 70, "landscape",
                                                CanvasProfile(1920, 1080, 1920, "shipped rules check"));
    EXPECT_NO_THROW(prepared_requirement_exclusions(canvas, fixtures::shipped_documents(), Rect(672, 200, 576, 400)));
    // The growth guide reads the weekly item names it filters and finds its Vanguard item.
    EXPECT_EQ(calculate_growth_guide_geometry(canvas, fixtures::shipped_documents()).size(), 3u);
    for (const auto& [key, v] : rules->active()->values().items()) {
        if (key.rfind("life.observation.", 0) == 0 && key.size() > 11 && key.substr(key.size() - 11) == ".padding_ui") {
            EXPECT_GE(number(key), 0) << key;
        }
    }
    install_manager(nullptr);
}

}  // namespace
}  // namespace mini_torvek
