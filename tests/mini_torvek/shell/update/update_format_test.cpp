#include <gtest/gtest.h>

#include <functional>

#include "fixtures/update_fixtures.hpp"
#include "refusal.hpp"
#include "mini_torvek/shell/update_format.hpp"

namespace {

using update_test::refusal;

using namespace mini_torvek;
using namespace mini_torvek::update_format;
using fixtures::Doc;


TEST(UpdateNames, PathRulesTable) {
    struct Case {
        std::string name;
        bool payload;
        std::string message;
    };
    const std::string long_name = "resources/" + std::string(226, 'a') + ".json";  // 241 characters
    const Case cases[] = {
        {"resources/ui/Logo.PNG", true, ""},
        {"resources/web-ui/app.js", true, ""},
        {"mini_torvek/automation.so", true, ""},
        {"resources/integrated-engine/torvek2/core.so", true, ""},
        {"resources/integrated-engine/torvek2/CORE.SO", true, ""},
        {"resources/" + std::string(225, 'a') + ".json", true, ""},
        {long_name, true, "업데이트 상대 경로가 올바르지 않습니다."},
        {"", false, "업데이트 상대 경로가 올바르지 않습니다."},
        {"resources/.json", true, "허용되지 않은 업데이트 파일입니다: resources/.json"},
        {"resources/a.exe", true, "허용되지 않은 업데이트 파일입니다: resources/a.exe"},
        {"resources/a.so", true, "허용되지 않은 업데이트 파일입니다: resources/a.so"},
        {"mini_torvek/sub/x.so", true, "허용되지 않은 업데이트 파일입니다: mini_torvek/sub/x.so"},
        {"mini_torvek/9x.so", true, "허용되지 않은 업데이트 파일입니다: mini_torvek/9x.so"},
        {"mini_torvek/x.dll", true, "허용되지 않은 업데이트 파일입니다: mini_torvek/x.dll"},
        {"manifest.json", true, "허용되지 않은 업데이트 파일입니다: manifest.json"},
        {"a.exe", false, ""},
        {"resources/con.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/con.json'"},
        {"resources/COM1.txt", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/COM1.txt'"},
        {"resources/lpt\u00b9.png", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/lpt\u00b9.png'"},
        {"resources/Clock$.txt", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/Clock$.txt'"},
        {"resources/nul .txt", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/nul .txt'"},
        {"resources/com0.txt", true, ""},
        {"resources/dir./a.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/dir./a.json'"},
        {"resources/dir /a.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/dir /a.json'"},
        {"resources/a/../b.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/a/../b.json'"},
        {"resources//b.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources//b.json'"},
        {"resources/a:b.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/a:b.json'"},
        {"resources/a\tb.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/a\\tb.json'"},
        {"resources/a\x7f.json", true, "업데이트 경로에 금지된 이름이 있습니다: 'resources/a\\x7f.json'"},
        {"/resources/a.json", true, "업데이트 경로는 정규화된 상대 경로여야 합니다: '/resources/a.json'"},
        {"resources\\a.json", true, "업데이트 경로는 정규화된 상대 경로여야 합니다: 'resources\\\\a.json'"},
        // "é" as e + combining acute: refused, never normalised.
        {"resources/caf\x65\xcc\x81.json", true,
         "업데이트 경로는 정규화된 상대 경로여야 합니다: 'resources/caf\x65\xcc\x81.json'"},
        {"resources/caf\xc3\xa9.json", true, ""},
        {"resources/it's?.json", true, "업데이트 경로에 금지된 이름이 있습니다: \"resources/it's?.json\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { safe_relative(c.name, c.payload); }), c.message) << c.name;
    }
}

TEST(UpdateNames, UniqueTreeTable) {
    struct Case {
        std::vector<std::string> files, folders;
        std::string message;
    };
    const Case cases[] = {
        {{"resources/a.json", "resources/b/c.json"}, {"resources", "resources/b"}, ""},
        {{"resources/a.json", "resources/a.json"}, {}, "중복 업데이트 파일이 있습니다."},
        {{"resources/A.json", "resources/a.json"}, {}, "대소문자가 충돌하는 업데이트 경로입니다: resources/a.json"},
        {{"resources/Img/x.png", "resources/img/y.png"}, {},
         "대소문자가 충돌하는 업데이트 경로입니다: resources/img/y.png"},
        {{"resources/Stra\xc3\x9f" "e.txt", "resources/STRASSE.txt"}, {},
         "대소문자가 충돌하는 업데이트 경로입니다: resources/STRASSE.txt"},
        {{"resources/a", "resources/a/b.json"}, {}, "파일/폴더 경로가 충돌합니다: resources/a/b.json"},
        {{"resources/img/x.json"}, {"resources/Img"}, "대소문자가 충돌하는 업데이트 경로입니다: resources/Img"},
        {{"resources/x.json"}, {"resources/x.json"}, "파일/폴더 경로가 중복됩니다."},
        {{"resources/x.json"}, {"resources/empty"}, "목록에 없는 빈 폴더가 포함되어 있습니다."},
        {{"resources/emptyish.json"}, {"resources/empty"}, "목록에 없는 빈 폴더가 포함되어 있습니다."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { unique_tree(c.files, c.folders); }), c.message) << c.message;
    }
}

TEST(UpdateJson, StrictReaderTable) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {R"({"a": 1})", ""},
        {"\xEF\xBB\xBF{\"a\": 1}", ""},
        {R"({"a": 1, "b": {"c": 1, "c": 2}})", "JSON에 중복 키가 있습니다: c"},
        {R"({"a": NaN})", "업데이트 JSON 형식이 올바르지 않습니다."},
        {R"({"a": -Infinity})", "업데이트 JSON 형식이 올바르지 않습니다."},
        {R"({"a": 1e400})", "업데이트 JSON 형식이 올바르지 않습니다."},
        {"{\"a\": \"\xff\"}", "업데이트 JSON 형식이 올바르지 않습니다."},
        {std::string(600, '[') + std::string(600, ']'), "업데이트 JSON 형식이 올바르지 않습니다."},
        {R"({"a": 1} x)", "업데이트 JSON 형식이 올바르지 않습니다."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { read_json(c.text); }), c.message) << c.text;
    // Keys stay in document order for the checks that name the first broken entry.
    const Document doc = read_json(R"({"z": 1, "a": 2})");
    EXPECT_EQ(doc.begin().key(), "z");
}

TEST(UpdateJson, CanonicalEncodingSortsIndentsAndKeepsText) {
    const Document doc = read_json(R"({"b": [1, 2], "a": "가", "c": {}})");
    EXPECT_EQ(encode(doc), "{\n  \"a\": \"가\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}\n");
}

Doc good_manifest() { return fixtures::manifest_of(fixtures::PackageDesc{}); }

TEST(UpdateManifest, RulesInTheirOrder) {
    struct Case {
        std::string what;
        std::function<void(Doc&)> change;
        std::string message;
    };
    const std::string summary_4000 = std::string(3999, 'x') + "가";
    const Case cases[] = {
        {"good", [](Doc&) {}, ""},
        {"not an object", [](Doc& m) { m = Doc::array(); }, "업데이트 manifest 형식이 올바르지 않습니다."},
        {"missing key", [](Doc& m) { m.erase("summary"); }, "업데이트 manifest 형식이 올바르지 않습니다."},
        {"extra key", [](Doc& m) { m["extra"] = 1; }, "업데이트 manifest 형식이 올바르지 않습니다."},
        // The key set is judged before anything else.
        {"extra key and bad kind", [](Doc& m) { m["extra"] = 1; m["kind"] = "x"; },
         "업데이트 manifest 형식이 올바르지 않습니다."},
        {"kind other", [](Doc& m) { m["kind"] = "program"; }, "지원하지 않는 업데이트 종류입니다."},
        {"kind before schema", [](Doc& m) { m["kind"] = 3; m["schema"] = 2; }, "지원하지 않는 업데이트 종류입니다."},
        {"schema true", [](Doc& m) { m["schema"] = true; }, "이 프로그램과 호환되지 않는 업데이트 API입니다."},
        {"schema 1.0", [](Doc& m) { m["schema"] = 1.0; }, "이 프로그램과 호환되지 않는 업데이트 API입니다."},
        {"engine_api 200", [](Doc& m) { m["engine_api"] = 200; }, "이 프로그램과 호환되지 않는 업데이트 API입니다."},
        {"api before revision", [](Doc& m) { m["engine_api"] = 2; m["revision"] = "."; },
         "이 프로그램과 호환되지 않는 업데이트 API입니다."},
        {"revision dot", [](Doc& m) { m["revision"] = "r1."; }, "업데이트 revision 이름이 올바르지 않습니다."},
        {"revision device", [](Doc& m) { m["revision"] = "aux.1"; }, "업데이트 revision 이름이 올바르지 않습니다."},
        {"revision first", [](Doc& m) { m["revision"] = "-r"; }, "업데이트 revision 이름이 올바르지 않습니다."},
        {"revision 81", [](Doc& m) { m["revision"] = std::string(81, 'r'); }, "업데이트 revision 이름이 올바르지 않습니다."},
        {"revision 80", [](Doc& m) { m["revision"] = std::string(80, 'r'); }, ""},
        {"summary 4000", [&](Doc& m) { m["summary"] = summary_4000; }, ""},
        {"summary 4001", [&](Doc& m) { m["summary"] = summary_4000 + "x"; }, "업데이트 설명이 너무 길거나 올바르지 않습니다."},
        {"summary number", [](Doc& m) { m["summary"] = 1; }, "업데이트 설명이 너무 길거나 올바르지 않습니다."},
        {"files empty", [](Doc& m) { m["files"] = Doc::object(); }, "업데이트 파일 목록이 비어 있거나 너무 큽니다."},
        {"files list", [](Doc& m) { m["files"] = Doc::array(); }, "업데이트 파일 목록이 비어 있거나 너무 큽니다."},
        {"digest upper", [](Doc& m) { m["files"]["resources/web-ui/app.js"] = std::string(64, 'A'); },
         "SHA256 형식이 올바르지 않습니다: resources/web-ui/app.js"},
        // Entries are judged in document order, each path before its digest.
        {"first broken entry", [](Doc& m) {
             Doc files = {{"resources/z.json", "bad"}, {"resources/a.exe", std::string(64, '0')}};
             for (const auto& [k, v] : m["files"].items()) files[k] = v;
             m["files"] = files;
         }, "SHA256 형식이 올바르지 않습니다: resources/z.json"},
        {"case clash", [](Doc& m) { m["files"]["resources/Web-ui/x.css"] = std::string(64, '0'); },
         "대소문자가 충돌하는 업데이트 경로입니다: resources/Web-ui/x.css"},
        {"required missing", [](Doc& m) { m["files"].erase("resources/web-ui/style.css"); },
         "완전한 엔진 업데이트의 필수 파일이 없습니다."},
        {"rules with more", [](Doc& m) { m["kind"] = "rules"; }, "규칙 패키지는 execution-default.json만 포함할 수 있습니다."},
    };
    for (const auto& c : cases) {
        Doc manifest = good_manifest();
        c.change(manifest);
        const std::string text = manifest.dump();
        EXPECT_EQ(refusal([&] { validate_manifest(read_json(text)); }), c.message) << c.what;
    }
    // A manifest without `kind` is an engine package; a repeated key is named.
    EXPECT_EQ(validate_manifest(read_json(good_manifest().dump()))["kind"], "engine");
    std::string repeated = good_manifest().dump();
    repeated.insert(1, R"("revision": "x", )");
    EXPECT_EQ(refusal([&] { validate_manifest(read_json(repeated)); }), "JSON에 중복 키가 있습니다: revision");
    const Doc rules = fixtures::manifest_of(fixtures::rules_package());
    EXPECT_EQ(validate_manifest(read_json(rules.dump()))["kind"], "rules");
}

TEST(UpdatePayload, CodeModulesAndJsonAreChecked) {
    const std::string module = fixtures::test_module_bytes();
    const std::string component = fixtures::test_component_bytes();
    struct Case {
        std::string name, content, message;
    };
    const Case cases[] = {
        {"mini_torvek/automation.so", module, ""},
        {"mini_torvek/automation.so", component, "코드 모듈 형식이 올바르지 않습니다: mini_torvek/automation.so"},
        {"resources/integrated-engine/torvek2/torvek2.so", component, ""},
        {"resources/integrated-engine/torvek2/torvek2.so", module,
         "코드 모듈 형식이 올바르지 않습니다: resources/integrated-engine/torvek2/torvek2.so"},
        {"mini_torvek/automation.so", "print('hi')", "코드 모듈 형식이 올바르지 않습니다: mini_torvek/automation.so"},
        {"resources/a.json", "{\"a\": 1, \"a\": 2}", "JSON에 중복 키가 있습니다: a"},
        {"resources/a.JSON", "{", "업데이트 JSON 형식이 올바르지 않습니다."},
        {"resources/a.txt", "\xff\xfe not checked", ""},
        {"resources/big.json", std::string(MAX_TEXT_BYTES + 1, ' '), "검사할 코드/JSON 파일이 너무 큽니다: resources/big.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { validate_payload(c.name, c.content); }), c.message) << c.name;
}

}  // namespace
