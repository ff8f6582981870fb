#include "mini_torvek/layout/ui_rule_pack.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json formula_element(const std::string& key, const std::string& parent, std::vector<std::string> f) {
    return {{"key", key}, {"parent", parent}, {"formulae", f}};
}

// A small sealed pack: one landscape entry whose button moves with `count`.
json fixture_pack() {
    json button = formula_element("button", "panel", {"parent.left + count * 10px", "parent.top", "80px", "40px"});
    button["role"] = "test.confirm";
    button["enabled_state"] = "can_press";
    const json entry = {
        {"role", "test.confirm"},
        {"target_key", "button"},
        {"canvas_profile", "wide"},
        {"required_state", {{{"key", "open"}, {"equals", true}}}},
        {"parameters",
         {{"count", {{"type", "integer"}, {"minimum", 1}, {"maximum", 7}, {"description", "rows shown"}}}}},
        {"scene",
         {{"scene_id", "test-scene"},
          {"revision", "r1"},
          {"source_ref", "src"},
          {"provenance", "authored for tests"},
          {"elements", {formula_element("panel", "safeArea", {"parent.left + 100px", "parent.top + 100px", "400px", "200px"}),
                        button}}}},
        {"binding",
         {{"program_sha256", std::string(64, '0')},
          {"allowed_roles", {"test.confirm"}},
          {"allowed_profiles", {{"pc", 70, "landscape"}, {"mobile", 100, "landscape"}}},
          {"evidence", "test fixture"}}},
        {"reviewed_scope",
         {{"family", "tests"},
          {"source_model", "fixture"},
          {"observed_queue_counts", {1, 7}},
          {"independent_conditions", {"none"}},
          {"limitations", {"fixture only"}}}},
    };
    const json pack = {
        {"schema_version", 1},
        {"pack_id", "test-pack"},
        {"revision", "r1"},
        {"content_sha256", std::string(64, '0')},
        {"source_fingerprints",
         {{{"id", "src"}, {"kind", "fixture"}, {"logical_path", "fixtures/test"}, {"sha256", std::string(64, 'a')}}}},
        {"screen_padding",
         {{"formula", "mmml-global-counter-v1"},
          {"platform", "windows-desktop"},
          {"raw_safe_area", "physical-client-content"},
          {"portrait", {{"notification_bar_pixels", 0}, {"counter_padding_ui", {0, 0, 0, 0}}}},
          {"landscape", {{"notification_bar_pixels", 0}, {"counter_padding_ui", {0, 0, 0, 0}}}},
          {"source_refs", {"src"}}}},
        {"canvas_profiles",
         {{{"id", "wide"},
           {"orientation", "landscape"},
           {"reference_width", 1920},
           {"reference_height", 1080},
           {"minimum_width", 1280},
           {"provenance", "fixture"},
           {"source_refs", {"src"}}}}},
        {"entries", {entry}},
    };
    return seal_rule_pack(pack);
}

std::string load_error(const std::string& raw) {
    return fixtures::error_text<RulePackError>([&] { load_rule_pack_bytes(raw, "pack.json"); }, "loaded");
}

json& scene_elements(json& pack) { return pack["entries"][0]["scene"]["elements"]; }

TEST(UiRulePack, FixtureLoadsIntoAnImmutableSnapshot) {
    const json document = fixture_pack();
    const std::string raw = document.dump();
    const RulePack pack = load_rule_pack_bytes(raw, "pack.json");
    EXPECT_EQ(pack.pack_id(), "test-pack");
    EXPECT_EQ(pack.content_sha256(), document["content_sha256"]);
    EXPECT_EQ(pack.file_sha256(), base::sha256_hex(raw));
    EXPECT_EQ(pack.source_path(), "pack.json");
    ASSERT_NE(pack.screen_padding(), nullptr);
    EXPECT_EQ(pack.profile_for("landscape").reference_width(), 1920);
    EXPECT_FALSE(pack.profile_for("landscape").confirmed());
    const RuleEntry& entry = pack.scene_for("test.confirm");
    EXPECT_EQ(entry.orientation(), "landscape");
    EXPECT_EQ(entry.binding().program_sha256(), entry.scene().definition_signature());
    EXPECT_EQ(entry.binding().allowed_profiles().size(), 2u);
    // Required conditions come first in every element.
    EXPECT_EQ(entry.scene().elements()[0].definition().when.at(0).key(), "open");

    const auto unsupported = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const UnsupportedRuleError& e) {
            return std::string(e.what());
        }
        return std::string("none");
    };
    EXPECT_EQ(unsupported([&] { pack.scene_for("test.other"); }), "semantic UI role is not in this pack");
    EXPECT_EQ(unsupported([&] { pack.profile_for("portrait"); }), "canvas orientation is not in this pack");
}

TEST(UiRulePack, RefusalsCarryTheirMessages) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        bool reseal;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"edited scene number", [](json& p) { scene_elements(p)[0]["formulae"][2] = "401px"; }, false,
         "rule-pack content checksum mismatch"},
        {"edited scene number, content resealed only",
         [](json& p) {
             scene_elements(p)[0]["formulae"][2] = "401px";
             p["content_sha256"] = pack_content_hash(p);
         },
         false, "reviewed scene program checksum mismatch"},
        {"number beyond 1e12", [](json& p) { p["entries"][0]["reviewed_scope"]["observed_queue_counts"][0] = 1e13; }, true,
         "invalid JSON number"},
        // At each limit the document passes the inert-data checks and fails later, on the member's own rule.
        {"number of 1e12", [](json& p) { p["entries"][0]["reviewed_scope"]["observed_queue_counts"][0] = 1e12; }, true,
         "invalid observed queue count"},
        {"string of 8192", [](json& p) { p["entries"][0]["binding"]["evidence"] = std::string(8192, 'e'); }, true,
         "invalid binding review evidence"},
        {"nesting level 24",
         [](json& p) {
             json v = 1;
             for (int i = 0; i < 20; ++i) v = json::array({v});
             p["entries"][0]["reviewed_scope"]["limitations"] = v;  // level 4 + 20
         },
         true, "invalid limitations"},
        {"string over 8192", [](json& p) { p["entries"][0]["binding"]["evidence"] = std::string(8193, 'e'); }, true,
         "rule-pack string limit exceeded"},
        {"array over 4096", [](json& p) { p["entries"][0]["reviewed_scope"]["limitations"] = std::vector<int>(4097, 1); },
         true, "rule-pack array limit exceeded"},
        {"member name over 128", [](json& p) { p["entries"][0]["reviewed_scope"][std::string(129, 'm')] = 1; }, true,
         "rule-pack object limit exceeded"},
        {"nesting level 25",
         [](json& p) {
             json v = 1;
             for (int i = 0; i < 21; ++i) v = json::array({v});
             p["entries"][0]["reviewed_scope"]["limitations"] = v;  // level 4 + 21
         },
         true, "rule-pack nesting limit exceeded"},
        {"extra top member", [](json& p) { p["provenance"] = "x"; }, true, "missing or unknown rule-pack fields"},
        {"schema true", [](json& p) { p["schema_version"] = true; }, true, "unsupported rule-pack schema version"},
        {"bad pack id", [](json& p) { p["pack_id"] = "1pack"; }, true, "invalid pack id"},
        {"duplicate source id", [](json& p) { p["source_fingerprints"].push_back(p["source_fingerprints"][0]); }, true,
         "duplicate source id"},
        {"padding source undeclared", [](json& p) { p["screen_padding"]["source_refs"] = {"nowhere"}; }, true,
         "invalid screen padding source reference"},
        {"padding formula", [](json& p) { p["screen_padding"]["formula"] = "other"; }, true,
         "unsupported screen padding formula or platform"},
        {"second landscape profile",
         [](json& p) {
             json again = p["canvas_profiles"][0];
             again["id"] = "wide2";
             p["canvas_profiles"].push_back(again);
         },
         true, "invalid/duplicate canvas profile"},
        {"profile width zero", [](json& p) { p["canvas_profiles"][0]["reference_width"] = 0; }, true,
         "invalid reference_width"},
        {"duplicate role", [](json& p) { p["entries"].push_back(p["entries"][0]); }, true, "duplicate semantic role"},
        {"role of one segment", [](json& p) { p["entries"][0]["role"] = "confirm"; }, true, "invalid semantic role"},
        {"undeclared profile", [](json& p) { p["entries"][0]["canvas_profile"] = "tall"; }, true,
         "undeclared canvas profile"},
        {"duplicate state condition",
         [](json& p) { p["entries"][0]["required_state"].push_back({{"key", "open"}, {"equals", false}}); }, true,
         "duplicate state condition"},
        {"condition with a list", [](json& p) { p["entries"][0]["required_state"][0]["equals"] = json::array(); }, true,
         "condition requires one literal value"},
        {"integer parameter with a fractional bound",
         [](json& p) { p["entries"][0]["parameters"]["count"]["maximum"] = 7.5; }, true, "invalid parameter interval"},
        {"unused parameter",
         [](json& p) {
             p["entries"][0]["parameters"]["extra"] = p["entries"][0]["parameters"]["count"];
         },
         true, "parameter declarations do not match the scene"},
        {"undeclared reference", [](json& p) { scene_elements(p)[1]["parent"] = "popup"; }, true,
         "undeclared geometry reference"},
        {"cycle", [](json& p) { scene_elements(p)[0]["parent"] = "button"; }, true, "cyclic geometry dependency"},
        {"element contradicts required state",
         [](json& p) { scene_elements(p)[1]["when"] = {{{"key", "open"}, {"equals", false}}}; }, true,
         "element contradicts required route state"},
        {"condition the probe cannot establish",
         [](json& p) { scene_elements(p)[0]["when"] = {{{"key", "tab"}, {"equals", 2}}}; }, true,
         "scene fails endpoint geometry validation"},
        {"target key elsewhere", [](json& p) { p["entries"][0]["target_key"] = "panel"; }, true,
         "exact target key and semantic role must agree"},
        {"both geometry forms",
         [](json& p) {
             scene_elements(p)[0]["transform"] = {{"anchor_min", {0, 0}}, {"anchor_max", {0, 0}}, {"pivot", {0, 0}},
                                                  {"anchored_position", {0, 0}}, {"size_delta", {1, 1}},
                                                  {"local_scale", {1, 1}}};
         },
         true, "one explicit geometry definition required"},
        {"three formulae", [](json& p) { scene_elements(p)[0]["formulae"].erase(3); }, true,
         "four geometry formulae required"},
        {"role whitelist", [](json& p) { p["entries"][0]["binding"]["allowed_roles"] = {"test.other"}; }, true,
         "binding role whitelist mismatch"},
        {"portrait triple", [](json& p) { p["entries"][0]["binding"]["allowed_profiles"][0][2] = "portrait"; }, true,
         "binding/profile orientation mismatch"},
        {"mobile at 90", [](json& p) { p["entries"][0]["binding"]["allowed_profiles"][1][1] = 90; }, true,
         "invalid rule pack: explicit supported UI profile required"},
        {"fractional percent", [](json& p) { p["entries"][0]["binding"]["allowed_profiles"][0][1] = 70.0; }, true,
         "invalid rule pack: explicit supported UI profile required"},
        {"repeated triple",
         [](json& p) {
             auto& profiles = p["entries"][0]["binding"]["allowed_profiles"];
             profiles.push_back(profiles[0]);
         },
         true, "invalid rule pack: duplicate reviewed profiles"},
        {"queue count 65", [](json& p) { p["entries"][0]["reviewed_scope"]["observed_queue_counts"][0] = 65; }, true,
         "invalid observed queue count"},
        {"no limitations", [](json& p) { p["entries"][0]["reviewed_scope"]["limitations"] = json::array(); }, true,
         "invalid limitations"},
    };
    for (const Case& c : cases) {
        json document = fixture_pack();
        c.edit(document);
        if (c.reseal) document["content_sha256"] = pack_content_hash(document);
        if (c.reseal) {
            try {
                document = seal_rule_pack(document);
            } catch (const std::exception&) {
                // Some edits break the scene itself; the content checksum is enough then.
            }
        }
        EXPECT_EQ(load_error(document.dump()), c.message) << c.name;
    }
    // A failure of the scene engine itself is reported as an invalid pack.
    json document = fixture_pack();
    scene_elements(document)[0]["formulae"][0] = "parent.left ** 2";
    document["content_sha256"] = pack_content_hash(document);
    EXPECT_EQ(load_error(document.dump()).rfind("invalid rule pack: ", 0), 0u);
}

TEST(UiRulePack, RawBytesAreBoundedStrictJson) {
    const std::string good = fixture_pack().dump();
    const std::string padded = good + std::string(MAX_RULE_PACK_BYTES - good.size(), ' ');
    EXPECT_EQ(load_error(padded), "loaded");
    EXPECT_EQ(load_error(padded + " "), "rule pack must be bounded nonempty UTF-8 bytes");
    EXPECT_EQ(load_error(""), "rule pack must be bounded nonempty UTF-8 bytes");

    std::string duplicated = good;
    duplicated.insert(1, R"("pack_id":"other",)");
    EXPECT_EQ(load_error(duplicated), "invalid rule-pack JSON: duplicate JSON key: pack_id");
    std::string nan = good;
    nan.insert(1, R"("x":NaN,)");
    EXPECT_EQ(load_error(nan), "invalid rule-pack JSON: non-finite JSON constant: NaN");
    std::string minus_infinity = good;
    minus_infinity.insert(1, R"("x":-Infinity,)");
    EXPECT_EQ(load_error(minus_infinity), "invalid rule-pack JSON: non-finite JSON constant: -Infinity");
    EXPECT_EQ(load_error("\xEF\xBB\xBF" + good).rfind("invalid rule-pack JSON: ", 0), 0u);
    EXPECT_EQ(load_error("{\"a\":\"\xC3\x28\"}").rfind("invalid rule-pack JSON: ", 0), 0u);
    // Numbers that JSON allows but no 64-bit value holds fail the number rule.
    for (const char* number : {"100000000000000000000", "-100000000000000000000", "1e400"}) {
        std::string big = good;
        big.insert(1, std::string(R"("x":)") + number + ",");
        EXPECT_EQ(load_error(big), "invalid JSON number") << number;
    }
}

// The developer tool reseals only packs the loader accepts, and otherwise
// says what the loader says, leaving the file as it was.
TEST(UiRulePack, ResealToolShowsTheLoadersMessageForPacksItCannotSeal) {
    fixtures::TempDir dir;
    const fs::path file = dir / "pack.json";
    auto run_tool = [&](const std::string& content) {
        fixtures::write_text(file, content);
        platform::SpawnOptions o;
        o.arguments = {std::string(TORVEK_BIN_DIR) + "/torvek-rulepack", file.string()};
        o.environment = platform::current_environment();
        o.error_file = dir / "stderr.txt";
        auto tool = platform::ChildProcess::spawn(o);
        EXPECT_TRUE(tool->wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(fixtures::read_text(file), content);  // never written when refused
        const std::string err = fixtures::read_text(dir / "stderr.txt");
        EXPECT_EQ(tool->exit_code(), 1) << err;
        return err;
    };
    const std::pair<std::function<void(json&)>, std::string> cases[] = {
        {[](json& p) { p["entries"] = 5; }, "invalid route entries"},
        {[](json& p) { p["entries"][0] = 5; }, "missing or unknown rule-pack fields"},
        {[](json& p) { p["source_fingerprints"] = "src"; }, "invalid sources"},
        {[](json& p) { p["entries"][0]["binding"] = 5; }, "missing or unknown rule-pack fields"},
        {[](json& p) { p["entries"][0]["scene"]["elements"] = 5; }, "invalid elements"},
        {[](json& p) { p["entries"][0]["required_state"] = {{{"key", "x"}}}; }, "missing or unknown rule-pack fields"},
        {[](json& p) { p["x"] = 1e13; }, "invalid JSON number"},
    };
    for (const auto& [edit, message] : cases) {
        json pack = fixture_pack();
        edit(pack);
        EXPECT_EQ(run_tool(pack.dump()), file.string() + ": " + message + "\n") << pack.dump();
    }
    EXPECT_EQ(run_tool(fixture_pack().dump() + "}"), file.string() + ": " + load_error(fixture_pack().dump() + "}") + "\n");
}

TEST(UiRulePack, EndpointProbeCalculatesBothEndsOfEveryRange) {
    // The button's width shrinks with `count`; it is empty at one end only.
    const auto with_width = [](const std::string& width, int minimum, int maximum) {
        json p = fixture_pack();
        scene_elements(p)[1]["formulae"] = {"parent.left", "parent.top", width, "40px"};
        p["entries"][0]["parameters"]["count"]["minimum"] = minimum;
        p["entries"][0]["parameters"]["count"]["maximum"] = maximum;
        return seal_rule_pack(p).dump();
    };
    EXPECT_EQ(load_error(with_width("80px - count * 10px", 1, 7)), "loaded");
    // the maximum end fails
    EXPECT_EQ(load_error(with_width("80px - count * 10px", 1, 8)), "invalid rule pack: invalid width: 0");
    EXPECT_EQ(load_error(with_width("count * 10px - 10px", 2, 8)), "loaded");
    // the minimum end fails
    EXPECT_EQ(load_error(with_width("count * 10px - 10px", 1, 8)), "invalid rule pack: invalid width: 0");
}

TEST(UiRulePack, InputsAreValidatedAgainstTheReview) {
    const RulePack pack = load_rule_pack_bytes(fixture_pack().dump(), "pack.json");
    const RuleEntry& entry = pack.scene_for("test.confirm");
    const json open = {{"open", true}};
    struct Case {
        json state;
        json parameters;
        std::string message;
    };
    const std::vector<Case> cases = {
        {open, {{"count", 1}}, "ok"},
        {open, {{"count", 7}}, "ok"},
        {open, {{"count", 0}}, "parameter outside reviewed source range"},
        {open, {{"count", 8}}, "parameter outside reviewed source range"},
        {open, {{"count", 3.0}}, "integer parameter required"},
        {open, {{"count", true}}, "invalid parameter"},
        {open, json::object(), "missing or unknown scene parameters"},
        {open, {{"count", 1}, {"other", 1}}, "missing or unknown scene parameters"},
        {{{"open", false}}, {{"count", 1}}, "current route state not established: open"},
        {json::object(), {{"count", 1}}, "current route state not established: open"},
        {json::array(), {{"count", 1}}, "explicit current state and parameters required"},
    };
    for (const Case& c : cases) {
        std::string got = "ok";
        try {
            entry.validate_inputs(c.state, c.parameters);
        } catch (const RulePackError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.message) << c.state << " " << c.parameters;
    }
}

TEST(UiRulePack, ActivePackOfTheInstallFolderWinsEvenAsABrokenLink) {
    fixtures::TempDir dir;
    const fs::path install = fs::weakly_canonical(dir.path());
    const fs::path resources = dir.path() / "resources";
    fixtures::write_text(dir / "resources/ui-rules/default.json", fixture_pack().dump());

    EXPECT_EQ(default_rule_pack_path(install, resources), dir.path() / "resources/ui-rules/default.json");
    EXPECT_EQ(load_rule_pack(default_rule_pack_path(install, resources)).pack_id(), "test-pack");

    fs::create_directories(dir / "ui-rules");
    fs::create_symlink(dir / "ui-rules/missing.json", dir / "ui-rules/active.json");
    const fs::path active = install / "ui-rules/active.json";
    EXPECT_EQ(default_rule_pack_path(install, resources), active);
    try {
        load_rule_pack(default_rule_pack_path(install, resources));
        ADD_FAILURE();
    } catch (const RulePackError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read rule pack: " + active.string());
    }
}

TEST(UiRulePack, ShippedDefaultPackLoads) {
    const RulePack pack = load_rule_pack(fs::path(TORVEK_SOURCE_DIR) / "resources/ui-rules/default.json");
    EXPECT_EQ(pack.profiles().size(), 2u);
    EXPECT_NE(pack.profile_for("portrait").provenance().find("NOT measured"), std::string::npos);
    ASSERT_NE(pack.screen_padding(), nullptr);
    const RuleEntry& collect = pack.scene_for("processing.collect_all");
    for (int count = 1; count <= 7; ++count) {
        const json parameters = collect.validate_inputs(
            {{"facility_ready", true}, {"full_safe_area", true}, {"collect_enabled", true}}, {{"queue_count", count}});
        const SceneCalculation calc =
            calculate_scene(collect.scene(),
                            resolve_canvas(Viewport(1920, 1080), "pc", 70, "landscape", pack.profile_for("landscape")),
                            {{"facility_ready", true}, {"full_safe_area", true}, {"collect_enabled", true}}, parameters);
        for (const char* key : {"queueBounds", "queueCell", "queueStride", "getAllButton"}) {
            ASSERT_NE(calc.find(key), nullptr) << key;
            EXPECT_EQ(calc.find(key)->status, ElementStatus::resolved) << key << " " << count;
        }
    }
}

}  // namespace
}  // namespace mini_torvek
