#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "fixtures/update_fixtures.hpp"
#include "refusal.hpp"
#include "mini_torvek/shell/program_update.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"

namespace {

using update_test::refusal;

namespace fs = std::filesystem;
using namespace mini_torvek;
using nlohmann::json;
using fixtures::Doc;
using fixtures::ProgramDelta;


std::string program_archive_refusal(const std::vector<fixtures::ZipMember>& members) {
    fixtures::TempDir dir;
    fixtures::write_zip(dir / "p.zip", members);
    platform::ReadOnlyFile file(dir / "p.zip");
    return refusal([&] {
        const auto archive = update_format::open_archive(file);
        program_update::inspect_archive(*archive, dir.path());
    });
}

fixtures::Doc record(const std::string& content) {
    return Doc{{"bytes", content.size()}, {"sha256", fixtures::sha256_hex(content)}};
}

TEST(ProgramDelta, ManifestRulesTable) {
    struct Case {
        std::string what;
        std::function<void(ProgramDelta&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"good", [](ProgramDelta&) {}, ""},
        {"single baseline", [](ProgramDelta& d) {
             d.manifest["baseline"] = d.manifest["baselines"][0];
             d.manifest.erase("baselines");
         }, ""},
        {"unknown keys are ignored", [](ProgramDelta& d) { d.manifest["note"] = "x"; }, ""},
        {"other format", [](ProgramDelta& d) { d.manifest["format"] = "zip"; },
         "프로그램 업데이트 형식이 올바르지 않습니다. 새 PC용 전체 ZIP은 압축을 풀어 설치해 주세요."},
        {"personal data absent", [](ProgramDelta& d) { d.manifest.erase("personal_data_included"); },
         "다른 제품/버전의 프로그램 업데이트입니다."},
        {"personal data 0", [](ProgramDelta& d) { d.manifest["personal_data_included"] = 0; },
         "다른 제품/버전의 프로그램 업데이트입니다."},
        {"personal data null", [](ProgramDelta& d) { d.manifest["personal_data_included"] = nullptr; },
         "다른 제품/버전의 프로그램 업데이트입니다."},
        {"other product", [](ProgramDelta& d) { d.manifest["product"] = "mini"; },
         "다른 제품/버전의 프로그램 업데이트입니다."},
        {"bad version", [](ProgramDelta& d) { d.manifest["version"] = "1.02.0"; },
         "다른 제품/버전의 프로그램 업데이트입니다."},
        {"release id", [](ProgramDelta& d) { d.manifest["release_id"] = "other"; }, "프로그램 릴리스 식별자가 다릅니다."},
        {"target revision", [](ProgramDelta& d) { d.manifest["target"]["revision"] = "other"; },
         "프로그램 대상/기준 목록이 올바르지 않습니다."},
        {"no baselines", [](ProgramDelta& d) { d.manifest["baselines"] = Doc::array(); },
         "프로그램 대상/기준 목록이 올바르지 않습니다."},
        {"bad record", [](ProgramDelta& d) { d.manifest["target"]["files"]["mcp/torvek-mcp.exe"]["bytes"] = -1; },
         "프로그램 파일 크기/해시가 올바르지 않습니다: mcp/torvek-mcp.exe"},
        {"user data target", [](ProgramDelta& d) {
             d.manifest["target"]["files"]["user-data/settings/state.json"] = record("{}");
         }, "대상에 사용자 자료 또는 허용되지 않은 파일이 있습니다: user-data/settings/state.json"},
        {"logs target", [](ProgramDelta& d) { d.manifest["target"]["files"]["logs/x.txt"] = record("x"); },
         "대상에 사용자 자료 또는 허용되지 않은 파일이 있습니다: logs/x.txt"},
        {"settings under internal", [](ProgramDelta& d) {
             d.manifest["target"]["files"]["_internal/settings/x.txt"] = record("x");
         }, "대상에 사용자 자료 또는 허용되지 않은 파일이 있습니다: _internal/settings/x.txt"},
        {"baseline not an object", [](ProgramDelta& d) { d.manifest["baselines"].push_back(1); },
         "기준 설치본 정보가 올바르지 않습니다."},
        {"baseline user data", [](ProgramDelta& d) {
             d.manifest["baselines"][0]["files"]["user-data/x.txt"] = record("x");
         }, "기준 목록에 사용자 자료가 있습니다."},
        {"removing the executable", [](ProgramDelta& d) { d.manifest["removed_program_files"].push_back("torvek-app.exe"); },
         "제거할 이전 실행 파일 목록이 올바르지 않습니다."},
        {"dropped baseline file", [](ProgramDelta& d) { d.manifest["removed_program_files"] = Doc::array(); },
         "지원되지 않는 프로그램 파일 제거입니다."},
        {"baseline of another product", [](ProgramDelta& d) { d.manifest["baselines"][0]["executable"] = "x.exe"; },
         "기준 실행 파일의 제품이 다릅니다."},
        {"legacy baseline executable", [](ProgramDelta& d) { d.manifest["baselines"][0]["executable"] = "Torvek.exe"; },
         ""},
        {"unlisted instruction file", [](ProgramDelta& d) { d.files["적용검사.ps1"] = "check"; /* not re-listed */ },
         "프로그램 ZIP과 파일 목록이 다릅니다."},
        {"listed instruction file", [](ProgramDelta& d) {
             d.files["적용검사.ps1"] = "check";
             fixtures::refresh_records(d);
         }, ""},
        {"other carried file", [](ProgramDelta& d) {
             d.files["readme.md"] = "x";
             fixtures::refresh_records(d);
         }, "프로그램 변경분에 허용되지 않은 파일이 있습니다: readme.md"},
        {"no update state", [](ProgramDelta& d) {
             d.files.erase("runtime/update-state.json");
             fixtures::refresh_records(d);
         }, "프로그램 교체 필수 파일이 없습니다."},
        {"update state names an engine", [](ProgramDelta& d) {
             d.files["runtime/update-state.json"] = R"({"schema": 1, "active": {"root": "x"}, "previous": null})";
             fixtures::refresh_records(d);
         }, "프로그램 업데이트의 내장 엔진 선택값이 올바르지 않습니다."},
        {"update state formatted otherwise", [](ProgramDelta& d) {
             d.files["runtime/update-state.json"] = "{\n \"previous\": null,\n \"active\": null,\n \"schema\": 1\n}\n";
             fixtures::refresh_records(d);
         }, ""},
        {"target record differs", [](ProgramDelta& d) {
             d.manifest["target"]["files"]["MANIFEST.json"]["bytes"] = 99;
         }, "변경분과 대상 파일 해시가 다릅니다: MANIFEST.json"},
        {"declared size differs", [](ProgramDelta& d) { d.manifest["files"]["업데이트 적용 안내.txt"]["bytes"] = 1; },
         "프로그램 ZIP의 선언 크기가 다릅니다: 업데이트 적용 안내.txt"},
    };
    for (const auto& c : cases) {
        ProgramDelta d = fixtures::program_delta();
        c.change(d);
        EXPECT_EQ(program_archive_refusal(fixtures::program_members(d)), c.message) << c.what;
    }
}

TEST(ProgramDelta, ArchiveEntryRulesCarryNoPath) {
    const ProgramDelta d = fixtures::program_delta();
    auto members = fixtures::program_members(d);
    members[1].external_attributes = fixtures::UNIX_SYMLINK;
    EXPECT_EQ(program_archive_refusal(members), "ZIP에 링크/특수 파일이 있습니다.");
    members = fixtures::program_members(d);
    members[1].method = 14;
    EXPECT_EQ(program_archive_refusal(members), "지원하지 않는 ZIP 압축 방식입니다.");
    members = fixtures::program_members(d);
    members.push_back(members[1]);
    EXPECT_EQ(program_archive_refusal(members), "ZIP에 중복 경로가 있습니다.");
    members = fixtures::program_members(d);
    members.erase(members.begin());
    EXPECT_EQ(program_archive_refusal(members), "프로그램 업데이트 PACKAGE-MANIFEST.json이 없거나 너무 큽니다.");
}

class ProgramStaging : public ::testing::Test {
protected:
    ProgramStaging() { fixtures::write_install(dir_ / "install"); }

    fixtures::TempDir dir_;
};

TEST_F(ProgramStaging, StagedLikeAnyPackageWithoutASignature) {
    UpdatePackages p(dir_ / "install", dir_ / "install");  // no trust document: not needed here
    fixtures::write_zip(dir_ / "program.zip", fixtures::program_members(fixtures::program_delta()));
    const json imported = p.import_file(dir_ / "program.zip");
    EXPECT_EQ(imported["revision"], "prog1");
    EXPECT_EQ(imported["summary"], std::string(program_update::SUMMARY));
    EXPECT_EQ(p.list_packages()[0]["kind"], "program");
    const json candidate = p.stage("program.zip");
    EXPECT_EQ(candidate["kind"], "program");
    EXPECT_EQ(candidate["signature_verified"], false);
    const fs::path root = candidate["root"].get<std::string>();
    EXPECT_TRUE(fs::exists(root / "_program-stage.json"));
    EXPECT_FALSE(fs::exists(root / "manifest.json"));
    EXPECT_TRUE(fs::exists(root / "PACKAGE-MANIFEST.json"));
    EXPECT_EQ(p.validate(candidate), candidate);
    EXPECT_EQ(refusal([&] { p.activate(candidate); }), "규칙 패키지는 기존 규칙 가져오기 경로로 적용해 주세요.");

    // One changed byte of a carried file passes the program check but not the digest check.
    const fs::path doc = root / "업데이트 적용 안내.txt";
    const std::string original = fixtures::read_text(doc);
    fixtures::write_text(doc, "C" + original.substr(1));
    const update_format::Document stored =
        update_format::read_json(fixtures::read_text(root / "_program-stage.json"));
    EXPECT_EQ(refusal([&] { program_update::validate_staged(root, stored, dir_ / "install"); }), "");
    EXPECT_EQ(refusal([&] { p.validate(candidate); }), "설치된 업데이트 파일이 변경되었습니다: 업데이트 적용 안내.txt");
    fixtures::write_text(doc, original);

    // An edited stage record, or a package manifest changed within the rules, is caught.
    const std::string record = fixtures::read_text(root / "_program-stage.json");
    json edited = json::parse(record);
    edited["summary"] = "edited";
    fixtures::write_text(root / "_program-stage.json", edited.dump());
    EXPECT_EQ(refusal([&] { p.validate(candidate); }), "준비된 프로그램 manifest가 변경되었습니다.");
    fixtures::write_text(root / "_program-stage.json", record);
    const std::string package = fixtures::read_text(root / "PACKAGE-MANIFEST.json");
    json changed = json::parse(package);
    changed["note"] = "still valid";
    fixtures::write_text(root / "PACKAGE-MANIFEST.json", changed.dump());
    EXPECT_EQ(refusal([&] { p.validate(candidate); }), "준비된 프로그램 manifest가 변경되었습니다.");
    fixtures::write_text(root / "PACKAGE-MANIFEST.json", package);
    fs::remove(root / "MANIFEST.json");
    EXPECT_EQ(refusal([&] { p.validate(candidate); }), "준비된 프로그램 파일이 없습니다: MANIFEST.json");
}

// Program deltas are staged without a signature, so a hostile archive in the
// inbox is refused before any member is written.
TEST_F(ProgramStaging, HostileArchivesAreRefusedBeforeAnythingIsStaged) {
    using fixtures::ArchiveFault;
    struct Case {
        ArchiveFault fault;
        std::string why;  // the end of the refusal
    };
    const Case cases[] = {
        {ArchiveFault::SharedLocalHeader, "(다른 항목과 겹칩니다)"},
        {ArchiveFault::DataCoversNextEntry, "(다른 항목과 겹칩니다)"},
        {ArchiveFault::DataPastEnd, "(압축 데이터가 중앙 디렉터리 앞의 파일 범위를 벗어납니다)"},
        {ArchiveFault::LocalName, "(로컬 헤더가 중앙 디렉터리 기록과 다릅니다)"},
        {ArchiveFault::Zip64CountDiffers, "(ZIP64 끝 레코드와 일반 끝 레코드가 다릅니다)"},
    };
    UpdatePackages p(dir_ / "install", dir_ / "install");
    fs::create_directories(p.inbox());
    for (const auto& c : cases) {
        fixtures::write_crafted(p.inbox() / "program.zip",
                                fixtures::crafted(fixtures::program_members(fixtures::program_delta()), c.fault));
        const std::string message = refusal([&] { p.stage("program.zip"); });
        EXPECT_EQ(message.rfind("업데이트 준비 실패: ZIP 파일이 손상되었습니다", 0), 0u) << message;
        EXPECT_GE(message.size(), c.why.size());
        EXPECT_EQ(message.substr(message.size() - std::min(message.size(), c.why.size())), c.why) << message;
        EXPECT_FALSE(fs::exists(p.staged()) && !fs::is_empty(p.staged())) << static_cast<int>(c.fault);
    }
    // The entry count is judged from the end records before the directory is read.
    fixtures::write_crafted(p.inbox() / "program.zip", fixtures::crafted(fixtures::program_members(fixtures::program_delta()),
                                                                         ArchiveFault::Zip64CountBeyondLimit));
    EXPECT_EQ(refusal([&] { p.stage("program.zip"); }), "ZIP 항목 수가 너무 많습니다.");
    // A stored NUL is judged on the stored bytes, with the program check's own words.
    auto members = fixtures::program_members(fixtures::program_delta());
    members.push_back(fixtures::ZipMember::file(std::string("x\0y.txt", 7), "x"));
    EXPECT_EQ(program_archive_refusal(members), "ZIP 파일 이름이 올바르지 않습니다.");
    // A manifest shorter than it declares.
    const auto short_manifest =
        fixtures::crafted(fixtures::program_members(fixtures::program_delta()), ArchiveFault::ShortManifest);
    EXPECT_EQ(program_archive_refusal(short_manifest.members),
              "ZIP의 선언된 해제 크기와 실제 내용이 다릅니다: PACKAGE-MANIFEST.json");
}

TEST_F(ProgramStaging, AnAppUpdateCheckPointsAtTheProgramInstructions) {
    UpdatePackages p(dir_ / "install", dir_ / "install");
    auto members = fixtures::program_members(fixtures::program_delta());
    members[0].name = "nested/PACKAGE-MANIFEST.json";
    fixtures::write_zip(dir_ / "nested.zip", members);
    EXPECT_EQ(refusal([&] { p.import_file(dir_ / "nested.zip"); }), std::string(update_format::MSG_PROGRAM_ZIP));
}

}  // namespace
