#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/update_fixtures.hpp"
#include "refusal.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "platform/fs.hpp"

namespace {

using update_test::refusal;

namespace fs = std::filesystem;
using namespace mini_torvek;
using nlohmann::json;
using fixtures::Doc;


// The same Base64 text with one bit of its decoded bytes flipped.
std::string base64_flip(const std::string& text) {
    std::string bytes = *base::base64_decode_strict(text);
    bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
    return base::base64_encode(bytes);
}

update_format::Document to_document(const Doc& doc) { return update_format::read_json(doc.dump()); }

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs an action at one of the class's checkpoints.
class HookedPackages : public UpdatePackages {
public:
    using UpdatePackages::UpdatePackages;
    std::function<void(std::string_view)> at_checkpoint;

protected:
    void checkpoint(std::string_view step) override {
        if (at_checkpoint) at_checkpoint(step);
    }
};

class UpdatePackagesTest : public ::testing::Test {
protected:
    UpdatePackagesTest() {
        fixtures::write_install(install());
        trust_ = std::make_shared<const update_format::Document>(to_document(fixtures::trust_document({&key_})));
    }

    fs::path install() const { return dir_ / "install"; }
    fs::path chosen(const std::string& name) const { return dir_ / "chosen" / name; }

    std::unique_ptr<HookedPackages> packages(bool with_trust = true) {
        return std::make_unique<HookedPackages>(install(), install(), with_trust ? trust_ : nullptr);
    }

    // A package in the chosen folder, signed beside it.
    fs::path signed_package(const std::string& name, const fixtures::PackageDesc& desc) {
        const fs::path zip = chosen(name);
        fixtures::write_package(zip, desc);
        fixtures::sign_package(zip, key_, update_signature::PACKAGE_DOMAIN, desc.kind.value_or("engine"),
                               desc.revision);
        return zip;
    }

    json import_and_stage(UpdatePackages& p, const fixtures::PackageDesc& desc, const std::string& name = "pkg.zip") {
        const json imported = p.import_file(signed_package(name, desc));
        return p.stage(imported["name"].get<std::string>());
    }

    fixtures::TempDir dir_;
    fixtures::Ed25519Key key_;
    std::shared_ptr<const update_format::Document> trust_;
};

TEST_F(UpdatePackagesTest, ImportNamesNewFilesAndNeverReplaces) {
    auto p = packages();
    fixtures::PackageDesc a;
    a.revision = "ra";
    const fs::path zip_a = signed_package("pkg.zip", a);
    const std::string digest_a = fixtures::file_sha256(zip_a);
    const json first = p->import_file(zip_a);
    EXPECT_EQ(first, (json{{"name", "pkg.zip"}, {"revision", "ra"}, {"summary", "test update"}}));
    EXPECT_EQ(p->import_file(zip_a)["name"], "pkg.zip");
    EXPECT_EQ(names_in(p->inbox()), (std::vector<std::string>{"pkg.zip", "pkg.zip.sig"}));

    fixtures::PackageDesc b;
    b.revision = "rb";
    const fs::path zip_b = signed_package("pkg.zip", b);
    const std::string d12_b = fixtures::file_sha256(zip_b).substr(0, 12);
    EXPECT_EQ(p->import_file(zip_b)["name"], "pkg-" + d12_b + ".zip");

    fixtures::PackageDesc c;
    c.revision = "rc";
    const fs::path zip_c = signed_package("pkg.zip", c);
    const std::string d12_c = fixtures::file_sha256(zip_c).substr(0, 12);
    fixtures::write_text(p->inbox() / ("pkg-" + d12_c + ".zip"), "someone else's file");
    EXPECT_EQ(p->import_file(zip_c)["name"], "pkg-" + d12_c + "-2.zip");
    EXPECT_EQ(fixtures::read_text(p->inbox() / ("pkg-" + d12_c + ".zip")), "someone else's file");
    EXPECT_EQ(fixtures::file_sha256(p->inbox() / "pkg.zip"), digest_a);
    EXPECT_TRUE(fs::exists(p->inbox() / ("pkg-" + d12_c + "-2.zip.sig")));
    for (const auto& name : names_in(p->inbox())) EXPECT_EQ(name.rfind(".import-", 0), std::string::npos) << name;

    // A long chosen name is cut so the inbox name stays within 240 characters.
    const std::string long_name = std::string(236, 'n') + ".zip";
    fixtures::write_package(chosen(long_name), a);
    fixtures::write_text(p->inbox() / long_name, "taken");
    const std::string cut = p->import_file(chosen(long_name))["name"].get<std::string>();
    EXPECT_EQ(cut.size(), 240u);
    EXPECT_EQ(cut, std::string(236 - 13, 'n') + "-" + fixtures::file_sha256(chosen(long_name)).substr(0, 12) + ".zip");
}

TEST_F(UpdatePackagesTest, ImportRefusalsTable) {
    auto p = packages();
    fixtures::write_text(chosen("notzip.txt"), "x");
    fixtures::write_text(chosen("broken.zip"), "not a zip");
    fs::create_directories(chosen("folder.zip"));
    fixtures::write_text(chosen(".zip"), "x");
    struct Case {
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {"", "가져올 업데이트 ZIP 파일을 선택해 주세요."},
        {chosen("missing.zip"), "선택한 업데이트 ZIP 파일이 없습니다."},
        {chosen("notzip.txt"), "선택한 업데이트 ZIP 파일이 없습니다."},
        {chosen("folder.zip"), "선택한 업데이트 ZIP 파일이 없습니다."},
        {chosen(".zip"), "선택한 업데이트 ZIP 파일이 없습니다."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { p->import_file(c.path); }), c.message) << c.path;
    const std::string broken = refusal([&] { p->import_file(chosen("broken.zip")); });
    EXPECT_EQ(broken.rfind("업데이트 ZIP 가져오기 실패: ZIP 파일이 손상되었습니다", 0), 0u) << broken;
    EXPECT_FALSE(fs::exists(p->inbox()));
}

TEST_F(UpdatePackagesTest, AZipChangedDuringImportOrStagingLeavesNothingBehind) {
    auto p = packages();
    const fs::path zip = signed_package("pkg.zip", fixtures::PackageDesc{});
    p->at_checkpoint = [&](std::string_view step) {
        if (step == "import-copied") fixtures::write_text(zip, fixtures::read_text(zip) + " ");
    };
    EXPECT_EQ(refusal([&] { p->import_file(zip); }), "가져오는 중 ZIP 파일이 변경되었습니다.");
    EXPECT_EQ(names_in(p->inbox()), std::vector<std::string>{});

    p->at_checkpoint = nullptr;
    const fs::path zip2 = signed_package("pkg2.zip", fixtures::PackageDesc{});
    const std::string name = p->import_file(zip2)["name"].get<std::string>();
    const fs::path inbox_zip = p->inbox() / name;
    p->at_checkpoint = [&](std::string_view step) {
        if (step == "stage-written") fixtures::write_text(inbox_zip, fixtures::read_text(inbox_zip) + " ");
    };
    EXPECT_EQ(refusal([&] { p->stage(name); }), "검사 중 ZIP 파일이 변경되었습니다.");
    EXPECT_EQ(names_in(p->staged()), std::vector<std::string>{});
}

TEST_F(UpdatePackagesTest, InstallBaselineMustBeKeptByEngineSnapshots) {
    std::vector<std::string> sources;
    for (int i = 7; i >= 1; --i) sources.push_back("resources/a" + std::to_string(i) + ".json");
    sources.push_back("torvek-app.exe");  // not a code or resource path: ignored
    fixtures::write_install(install(), sources);
    auto p = packages();
    const std::string message =
        "완전한 엔진 스냅샷에 설치본 파일이 빠졌습니다: resources/a1.json, resources/a2.json, resources/a3.json, "
        "resources/a4.json, resources/a5.json, resources/a6.json";
    const fs::path zip = signed_package("pkg.zip", fixtures::PackageDesc{});
    EXPECT_EQ(refusal([&] { p->import_file(zip); }), message);
    fs::create_directories(p->inbox());
    fs::copy_file(zip, p->inbox() / "pkg.zip");
    fs::copy_file(zip.string() + ".sig", p->inbox() / "pkg.zip.sig");
    EXPECT_EQ(p->list_packages(), json::array());
    EXPECT_EQ(p->errors(), (json::array({{{"name", "pkg.zip"}, {"error", message}}})));
    EXPECT_EQ(refusal([&] { p->stage("pkg.zip"); }), message);
    // A rules package is not held against the baseline.
    const fs::path rules = signed_package("rules.zip", fixtures::rules_package());
    fs::copy_file(rules, p->inbox() / "rules.zip");
    fs::copy_file(rules.string() + ".sig", p->inbox() / "rules.zip.sig");
    EXPECT_EQ(p->list_packages().size(), 1u);

    // The install manifest's own rules.
    struct Case {
        std::string manifest, message;
    };
    const Case cases[] = {
        {R"({"source_files": {"a": 1}, "sources": {"b": 1}})", "설치본 source_files/sources 목록이 서로 다릅니다."},
        {R"({"source_files": []})", "설치본 source_files 목록이 올바르지 않습니다."},
        {R"({"schema": 1})", "설치본 source_files 목록이 올바르지 않습니다."},
        {R"({"sources": {"resources/x.exe": 1}})", "허용되지 않은 업데이트 파일입니다: resources/x.exe"},
        {R"({"sources": {"resources/ui-rules/execution-default.json": 1}})", ""},
    };
    for (const auto& c : cases) {
        fixtures::write_text(install() / "MANIFEST.json", c.manifest);
        EXPECT_EQ(refusal([&] { p->stage("rules.zip"); p->stage("pkg.zip"); }), c.message) << c.manifest;
    }
}

TEST_F(UpdatePackagesTest, ScannedBaselineSkipsCachesAndRefusesLinks) {
    fixtures::write_text(install() / "resources" / "extra.json", "{}");
    fixtures::write_text(install() / "resources" / ".cache" / "junk.bin", "x");
    fixtures::write_text(install() / "resources" / "__pycache__" / "x.pyc", "x");
    auto p = packages();
    const fs::path zip = signed_package("pkg.zip", fixtures::PackageDesc{});
    EXPECT_EQ(refusal([&] { p->import_file(zip); }),
              "완전한 엔진 스냅샷에 설치본 파일이 빠졌습니다: resources/extra.json");
    fs::remove(install() / "resources" / "extra.json");
    fs::create_symlink(install() / "resources" / "ui-rules", install() / "resources" / "linked");
    EXPECT_EQ(refusal([&] { p->import_file(zip); }), "설치 자산이 일반 파일이 아닙니다.");
    fs::remove(install() / "resources" / "linked");
    EXPECT_EQ(refusal([&] { p->import_file(zip); }), "");
}

TEST_F(UpdatePackagesTest, StagedFoldersAreVerifiedBeforeEveryUse) {
    auto p = packages();
    const json candidate = import_and_stage(*p, fixtures::PackageDesc{});
    const fs::path root = candidate["root"].get<std::string>();
    EXPECT_EQ(root.parent_path(), p->staged());
    EXPECT_EQ(root.filename().string(), "r1-" + candidate["digest"].get<std::string>().substr(0, 12));
    EXPECT_EQ(candidate["kind"], "engine");
    EXPECT_EQ(candidate["engine_api"], 210);
    EXPECT_EQ(candidate["name"], "pkg.zip");
    EXPECT_EQ(candidate["signature_verified"], true);
    const json package = json::parse(fixtures::read_text(root / "_package.json"));
    EXPECT_EQ(package, (json{{"schema", 1},
                             {"name", "pkg.zip"},
                             {"digest", candidate["digest"]},
                             {"revision", "r1"},
                             {"signature_verified", true}}));
    EXPECT_EQ(p->validate(candidate), candidate);
    // Staging the same ZIP again answers the same folder.
    EXPECT_EQ(p->stage("pkg.zip"), candidate);
    EXPECT_EQ(names_in(p->staged()).size(), 1u);

    p->activate(candidate);
    EXPECT_EQ(p->validate_active(), candidate);

    struct Case {
        std::string what;
        std::function<void()> damage, repair;
        std::string message;
    };
    const std::string app = fixtures::read_text(root / "resources/web-ui/app.js");
    const std::string record = fixtures::read_text(root / "_package.json");
    const Case cases[] = {
        {"extra file", [&] { fixtures::write_text(root / "resources/extra.txt", "x"); },
         [&] { fs::remove(root / "resources/extra.txt"); }, "업데이트 설치 파일 목록이 변경되었습니다."},
        {"changed byte", [&] { fixtures::write_text(root / "resources/web-ui/app.js", "C" + app.substr(1)); },
         [&] { fixtures::write_text(root / "resources/web-ui/app.js", app); },
         "설치된 업데이트 파일이 변경되었습니다: resources/web-ui/app.js"},
        {"missing record", [&] { fs::remove(root / "_package.json"); },
         [&] { fixtures::write_text(root / "_package.json", record); }, "업데이트 설치 기록이 올바르지 않습니다."},
        {"other digest", [&] {
             json other = json::parse(record);
             other["digest"] = std::string(64, 'a');
             fixtures::write_text(root / "_package.json", other.dump());
         }, [&] { fixtures::write_text(root / "_package.json", record); }, "업데이트 설치 식별 기록이 다릅니다."},
        {"linked file", [&] {
             fs::rename(root / "resources/web-ui/style.css", dir_ / "style.css");
             fs::create_symlink(dir_ / "style.css", root / "resources/web-ui/style.css");
         }, [&] {
             fs::remove(root / "resources/web-ui/style.css");
             fs::rename(dir_ / "style.css", root / "resources/web-ui/style.css");
         }, "업데이트 설치에 특수 파일이 있습니다."},
    };
    for (const auto& c : cases) {
        c.damage();
        EXPECT_EQ(refusal([&] { p->validate(candidate); }), c.message) << c.what;
        EXPECT_EQ(refusal([&] { p->validate_active(); }), c.message) << c.what;
        c.repair();
    }
    EXPECT_EQ(p->validate(candidate), candidate);
    EXPECT_EQ(refusal([&] { p->validate(json{{"digest", "x"}}); }), "먼저 업데이트 ZIP을 검사하고 준비해 주세요.");
    json renamed = candidate;
    renamed["revision"] = "other";
    EXPECT_EQ(refusal([&] { p->validate(renamed); }), "준비한 업데이트 식별 정보가 달라졌습니다.");
    EXPECT_EQ(refusal([&] { p->validate(json{{"root", (dir_ / "elsewhere").string()}, {"digest", "x"}}); }),
              "설치된 업데이트 폴더가 아닙니다.");
}

TEST_F(UpdatePackagesTest, ActivationMovesActiveAndPreviousOnly) {
    auto p = packages();
    fixtures::PackageDesc b;
    b.revision = "rb";
    const json a = import_and_stage(*p, fixtures::PackageDesc{});
    const json second = import_and_stage(*p, b, "b.zip");
    EXPECT_EQ(p->status(), (json{{"active", nullptr}, {"previous", nullptr}, {"signature_verified", false},
                                 {"errors", json::array()}}));
    EXPECT_EQ(p->validate_active(), std::nullopt);

    const json ref_a = {{"root", a["root"]},       {"revision", "r1"},       {"digest", a["digest"]},
                        {"summary", "test update"}, {"engine_api", 210},      {"kind", "engine"},
                        {"name", "pkg.zip"}};
    EXPECT_EQ(p->activate(a)["active"], ref_a);
    const auto written = platform::file_identity(p->state_file());
    // Activating the active candidate again writes nothing.
    const json again = p->activate(a);
    EXPECT_EQ(again["previous"], nullptr);
    EXPECT_EQ(platform::file_identity(p->state_file()), written);

    const json after_b = p->activate(second);
    EXPECT_EQ(after_b["active"]["revision"], "rb");
    EXPECT_EQ(after_b["previous"], ref_a);
    const json own = p->restore_active(std::nullopt);
    EXPECT_EQ(own["active"], nullptr);
    EXPECT_EQ(own["previous"]["revision"], "rb");
    EXPECT_EQ(p->restore_active(std::optional<json>(a))["active"], ref_a);
    const json state = json::parse(fixtures::read_text(p->state_file()));
    EXPECT_EQ(state["schema"], 1);
    EXPECT_EQ(fixtures::read_text(p->state_file()).back(), '\n');
    for (const auto& name : names_in(p->state_file().parent_path())) {
        EXPECT_EQ(name.rfind(".update-state-", 0), std::string::npos) << name;
    }
}

TEST_F(UpdatePackagesTest, StateFileRulesTable) {
    auto p = packages();
    const json a = import_and_stage(*p, fixtures::PackageDesc{});
    const std::string root = a["root"].get<std::string>();
    const std::string digest = a["digest"].get<std::string>();
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {json{{"schema", 1}, {"active", nullptr}, {"previous", nullptr}}.dump(), ""},
        {json{{"schema", 2}, {"active", nullptr}, {"previous", nullptr}}.dump(), "업데이트 상태 기록 형식이 올바르지 않습니다."},
        {json{{"schema", 1}, {"active", nullptr}}.dump(), "업데이트 상태 기록 형식이 올바르지 않습니다."},
        {R"({"schema": 1, "active": null, "previous": null, "active": null})", "JSON에 중복 키가 있습니다: active"},
        {json{{"schema", 1}, {"active", {{"root", 1}, {"digest", digest}}}, {"previous", nullptr}}.dump(),
         "업데이트 상태 참조가 올바르지 않습니다."},
        {json{{"schema", 1}, {"active", {{"root", root}, {"digest", "ABC"}}}, {"previous", nullptr}}.dump(),
         "업데이트 상태 참조가 올바르지 않습니다."},
        {json{{"schema", 1}, {"active", {{"root", (dir_ / "x").string()}, {"digest", digest}}}, {"previous", nullptr}}.dump(),
         "업데이트 상태 경로가 범위를 벗어났습니다."},
        {json{{"schema", 1}, {"active", nullptr}, {"previous", {{"root", "/tmp/x"}, {"digest", digest}}}}.dump(),
         "업데이트 상태 경로가 범위를 벗어났습니다."},
    };
    for (const auto& c : cases) {
        fixtures::write_text(p->state_file(), c.text);
        EXPECT_EQ(refusal([&] { p->status(); }), c.message) << c.text;
    }
    fixtures::write_text(p->state_file(), std::string(1024 * 1024 + 1, ' '));
    EXPECT_EQ(refusal([&] { p->status(); }), "업데이트 상태 파일이 올바르지 않습니다.");
}

TEST_F(UpdatePackagesTest, RulesPackagesStageButAreNeverActive) {
    auto p = packages();
    const fs::path zip = signed_package("rules.zip", fixtures::rules_package());
    EXPECT_EQ(p->import_file(zip)["revision"], "rules1");
    EXPECT_EQ(p->list_packages(), (json::array({{{"revision", "rules1"}, {"summary", "test update"}, {"name", "rules.zip"}}})));
    const json candidate = p->stage("rules.zip");
    EXPECT_EQ(candidate["kind"], "rules");
    EXPECT_EQ(refusal([&] { p->activate(candidate); }), "규칙 패키지는 기존 규칙 가져오기 경로로 적용해 주세요.");
    EXPECT_FALSE(fs::exists(p->state_file()));
}

TEST_F(UpdatePackagesTest, ListingKeepsGoodRowsAndNamesEveryBadZip) {
    auto p = packages();
    EXPECT_EQ(p->list_packages(), json::array());
    fs::create_directories(p->inbox());
    fixtures::write_package(p->inbox() / "B.zip", fixtures::PackageDesc{});
    fixtures::PackageDesc other;
    other.revision = "r2";
    fixtures::write_package(p->inbox() / "a.ZIP", other);
    fixtures::write_text(p->inbox() / "c.zip", "broken");
    fixtures::write_text(p->inbox() / ".import-1234.tmp", "temporary");
    fixtures::write_text(p->inbox() / "notes.txt", "ignored");
    const json rows = p->list_packages();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "a.ZIP");
    EXPECT_EQ(rows[1]["name"], "B.zip");
    const json errors = p->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["name"], "c.zip");
    EXPECT_EQ(p->status()["errors"], errors);
    EXPECT_EQ(refusal([&] { p->stage("../c.zip"); }), "프로그램 옆 updates 폴더의 ZIP 이름만 선택할 수 있습니다.");
    EXPECT_EQ(refusal([&] { p->stage("x.txt"); }), "프로그램 옆 updates 폴더의 ZIP 이름만 선택할 수 있습니다.");
    EXPECT_EQ(refusal([&] { p->stage("missing.zip"); }), "업데이트 ZIP 파일이 없습니다.");
    EXPECT_EQ(refusal([&] { p->stage("c.zip"); }).rfind("업데이트 준비 실패: ZIP 파일이 손상되었습니다", 0), 0u);
}

// A stored name can neither add a line to the listing's error rows nor make
// one row as long as the name.
TEST_F(UpdatePackagesTest, ListingErrorRowsShowStoredNamesOnOneShortLine) {
    auto p = packages();
    fs::create_directories(p->inbox());
    const auto good = fixtures::package_members(fixtures::PackageDesc{});
    fixtures::write_crafted(p->inbox() / "control.zip", fixtures::crafted(good, fixtures::ArchiveFault::ControlName));
    fixtures::write_crafted(p->inbox() / "long.zip", fixtures::crafted(good, fixtures::ArchiveFault::LongName));
    EXPECT_EQ(p->list_packages(), json::array());
    const json errors = p->errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0]["error"], "ZIP에 링크/특수 파일이 있습니다: resources/a\\r\\nZIP 검사 통과\\tb.txt");
    const std::string shown = errors[1]["error"].get<std::string>();
    EXPECT_LT(shown.size(), 400u);
    EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
}

// ---- signatures of local packages ---------------------------------------------

TEST_F(UpdatePackagesTest, LocalEngineAndRulesPackagesNeedAGoodSignature) {
    fixtures::Ed25519Key stranger;
    struct Case {
        std::string what;
        bool trust;
        std::function<void(const fs::path& zip)> sign;
        std::string message;
    };
    auto sign_with = [&](const fixtures::Ed25519Key& key, std::string_view domain, std::function<void(Doc&)> change) {
        return [&key, domain, change](const fs::path& zip) {
            Doc payload = fixtures::package_signature_payload(zip, "engine", "r1");
            change(payload);
            fixtures::write_text(fs::path(zip.string() + ".sig"),
                                 fixtures::dump(fixtures::signed_envelope(key, domain, payload.dump())));
        };
    };
    auto same = [](Doc&) {};
    const auto domain = update_signature::PACKAGE_DOMAIN;
    const Case cases[] = {
        {"good", true, sign_with(key_, domain, same), ""},
        {"no trust file", false, sign_with(key_, domain, same),
         "서명 확인 설정(online-update-trust.json)이 없어 로컬 엔진·규칙 패키지를 적용하지 않습니다."},
        {"no signature file", true, [](const fs::path&) {}, "업데이트 패키지 서명 파일이 없습니다: pkg.zip.sig"},
        {"unknown key", true, sign_with(stranger, domain, same), "신뢰하지 않는 제작자의 업데이트입니다."},
        {"catalog domain", true, sign_with(key_, update_signature::DOMAIN, same),
         "업데이트 제작자 전자서명을 확인하지 못했습니다."},
        {"flipped bit", true, [&](const fs::path& zip) {
             Doc payload = fixtures::package_signature_payload(zip, "engine", "r1");
             Doc envelope = fixtures::signed_envelope(key_, domain, payload.dump());
             const auto sig = base64_flip(envelope["signature"].get<std::string>());
             envelope["signature"] = sig;
             fixtures::write_text(fs::path(zip.string() + ".sig"), envelope.dump());
         }, "업데이트 제작자 전자서명을 확인하지 못했습니다."},
        {"other product", true, sign_with(key_, domain, [](Doc& d) { d["product"] = "mini"; }),
         "업데이트 패키지 서명 내용이 ZIP과 다릅니다."},
        {"other kind", true, sign_with(key_, domain, [](Doc& d) { d["kind"] = "rules"; }),
         "업데이트 패키지 서명 내용이 ZIP과 다릅니다."},
        {"other revision", true, sign_with(key_, domain, [](Doc& d) { d["revision"] = "r2"; }),
         "업데이트 패키지 서명 내용이 ZIP과 다릅니다."},
        {"other size", true, sign_with(key_, domain, [](Doc& d) { d["bytes"] = d["bytes"].get<long long>() + 1; }),
         "업데이트 패키지 서명 내용이 ZIP과 다릅니다."},
        {"other digest", true, sign_with(key_, domain, [](Doc& d) { d["sha256"] = std::string(64, '0'); }),
         "업데이트 패키지 서명 내용이 ZIP과 다릅니다."},
        {"extra field", true, sign_with(key_, domain, [](Doc& d) { d["note"] = "x"; }),
         "업데이트 패키지 서명 형식이 올바르지 않습니다."},
        {"not json", true, [](const fs::path& zip) { fixtures::write_text(fs::path(zip.string() + ".sig"), "{"); },
         "업데이트 패키지 서명 형식이 올바르지 않습니다."},
    };
    for (const auto& c : cases) {
        fixtures::TempDir fresh;
        fixtures::write_install(fresh / "install");
        UpdatePackages p(fresh / "install", fresh / "install", c.trust ? trust_ : nullptr);
        const fs::path zip = fresh / "pkg.zip";
        fixtures::write_package(zip, fixtures::PackageDesc{});
        c.sign(zip);
        const std::string name = p.import_file(zip)["name"].get<std::string>();
        EXPECT_EQ(refusal([&] { p.stage(name); }), c.message) << c.what;
        EXPECT_EQ(names_in(p.staged()).size(), c.message.empty() ? 1u : 0u) << c.what;
    }
}

TEST_F(UpdatePackagesTest, ASignedOnlineTargetVouchesForItsZipAlone) {
    auto p = packages(false);  // no trust document and no signature file: the catalog was verified
    const fs::path zip = dir_ / "download.zip";
    fixtures::write_package(zip, fixtures::PackageDesc{});
    const std::string name = p->import_file(zip)["name"].get<std::string>();
    const std::string digest = fixtures::file_sha256(zip);
    auto target = to_document(fixtures::catalog_payload("r1", digest, fs::file_size(zip), 1'800'000'000));
    target["revision"] = "r1";
    auto other = target;
    other["artifact"]["sha256"] = std::string(64, 'b');
    EXPECT_EQ(refusal([&] { p->stage(name, &other); }), "서명 검증 후 업데이트 ZIP이 변경되었습니다.");
    other = target;
    other["revision"] = "r2";
    EXPECT_EQ(refusal([&] { p->stage(name, &other); }), "서명 검증 후 업데이트 ZIP이 변경되었습니다.");
    EXPECT_EQ(names_in(p->staged()).size(), 0u);
    const json candidate = p->stage(name, &target);
    EXPECT_EQ(candidate["signature_verified"], true);
    EXPECT_EQ(candidate["digest"], digest);
}

}  // namespace
