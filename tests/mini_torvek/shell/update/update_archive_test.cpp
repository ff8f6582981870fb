#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "fixtures/error_text.hpp"
#include "fixtures/pe_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/update_fixtures.hpp"
#include "refusal.hpp"
#include "fixtures/zip_writer.hpp"
#include "mini_torvek/shell/native_module.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"

namespace {

using update_test::refusal;

using namespace mini_torvek;
using namespace mini_torvek::update_format;
using fixtures::ZipMember;


// Writes the archive, opens it as the update system does and runs the
// app-update archive check over it; a damaged archive reads "broken: " and
// the reader's text.
std::string inspect_refusal(const std::vector<ZipMember>& members, const fixtures::ZipEnd& end = {}) {
    fixtures::TempDir dir;
    fixtures::write_zip(dir / "p.zip", members, end);
    platform::ReadOnlyFile file(dir / "p.zip");
    try {
        return refusal([&] {
            const auto archive = open_archive(file);
            inspect(*archive);
        });
    } catch (const ZipError& e) {
        return std::string("broken: ") + e.what();
    }
}

// A good engine package with `extra` files listed in its manifest.
fixtures::PackageDesc desc_with(std::map<std::string, std::string> extra) {
    fixtures::PackageDesc desc;
    for (auto& [path, content] : extra) desc.files[path] = content;
    return desc;
}

std::vector<ZipMember> members_of(const fixtures::PackageDesc& desc) { return fixtures::package_members(desc); }

ZipMember& member(std::vector<ZipMember>& members, const std::string& name) {
    for (auto& m : members) {
        if (m.name == name) return m;
    }
    throw std::runtime_error("no member " + name);
}

TEST(UpdateArchive, HostileEntriesTable) {
    const std::string big_zeros(2097152, '\0');
    struct Case {
        std::string what;
        std::function<void(std::vector<ZipMember>&)> change;
        std::string message;
    };
    const std::string file = "resources/web-ui/app.js";
    const Case cases[] = {
        {"good", [](auto&) {}, ""},
        {"stored members", [](auto& m) { for (auto& x : m) x.method = 0; }, ""},
        {"link", [&](auto& m) { member(m, file).external_attributes = fixtures::UNIX_SYMLINK; },
         "ZIP에 링크/특수 파일이 있습니다: " + file},
        {"device", [&](auto& m) { member(m, file).external_attributes = fixtures::UNIX_CHAR_DEVICE; },
         "ZIP에 링크/특수 파일이 있습니다: " + file},
        {"folder bits on a file", [&](auto& m) { member(m, file).external_attributes = fixtures::UNIX_FOLDER; },
         "ZIP에 링크/특수 파일이 있습니다: " + file},
        {"reparse point", [&](auto& m) { member(m, file).external_attributes = fixtures::WINDOWS_REPARSE_POINT; },
         "ZIP에 링크/특수 파일이 있습니다: " + file},
        {"no attributes", [&](auto& m) { member(m, file).external_attributes = 0; }, ""},
        {"encrypted", [&](auto& m) { member(m, file).extra_flags = 1; },
         "암호화되었거나 지원하지 않는 ZIP 압축 방식입니다."},
        {"method 12", [&](auto& m) { member(m, file).method = 12; },
         "암호화되었거나 지원하지 않는 ZIP 압축 방식입니다."},
        {"folder entry", [](auto& m) { m.push_back(ZipMember::folder("resources/web-ui/")); }, ""},
        {"folder with data", [](auto& m) {
             auto f = ZipMember::folder("resources/web-ui/");
             f.data = "x";
             m.push_back(f);
         }, "폴더 항목에 데이터가 있습니다."},
        {"empty folder", [](auto& m) { m.push_back(ZipMember::folder("resources/empty/")); },
         "목록에 없는 빈 폴더가 포함되어 있습니다."},
        {"folder outside", [](auto& m) { m.push_back(ZipMember::folder("resources/../")); },
         "업데이트 경로에 금지된 이름이 있습니다: 'resources/..'"},
        {"duplicate", [&](auto& m) { m.push_back(ZipMember::file(file, "again")); },
         "ZIP에 중복 경로가 있습니다: " + file},
        {"backslash", [](auto& m) { m.push_back(ZipMember::file("resources\\x.txt", "x")); },
         "ZIP 파일 이름에 NUL이 있습니다."},
        {"unlisted file", [](auto& m) { m.push_back(ZipMember::file("resources/x.txt", "x")); },
         "ZIP 내용과 manifest 파일 목록이 정확히 일치하지 않습니다."},
        {"listed file missing", [&](auto& m) {
             m.erase(std::remove_if(m.begin(), m.end(), [&](const ZipMember& x) { return x.name == file; }), m.end());
         }, "ZIP 내용과 manifest 파일 목록이 정확히 일치하지 않습니다."},
        {"no manifest", [](auto& m) { m.erase(m.begin()); }, "업데이트 manifest.json이 없거나 너무 큽니다."},
        {"manifest declared too large", [](auto& m) {
             m[0].declared_size = MAX_MANIFEST_BYTES + 1;
             m[0].compressed_length = 6000;  // within the ratio limit
         },
         "업데이트 manifest.json이 없거나 너무 큽니다."},
        {"program manifest below the root", [](auto& m) { m.push_back(ZipMember::file("sub/PACKAGE-MANIFEST.json", "{}")); },
         std::string(MSG_PROGRAM_ZIP)},
    };
    for (const auto& c : cases) {
        auto members = members_of(fixtures::PackageDesc{});
        c.change(members);
        EXPECT_EQ(inspect_refusal(members), c.message) << c.what;
    }
}

TEST(UpdateArchive, CompressionRatioEdges) {
    struct Case {
        std::size_t size;
        std::uint64_t compressed;
        bool passes;
    };
    const Case cases[] = {
        {2097152, 10486, true},   // 200 x 10,486 = 2,097,200
        {2097152, 10485, false},
        {1048576, 5000, false},
        {1048575, 0, true},       // below 1 MiB: never judged
    };
    for (const auto& c : cases) {
        auto desc = desc_with({{"resources/big.txt", std::string(c.size, '\0')}});
        auto members = members_of(desc);
        member(members, "resources/big.txt").compressed_length = c.compressed;
        EXPECT_EQ(inspect_refusal(members), c.passes ? "" : "ZIP 압축 비율 제한을 초과했습니다: resources/big.txt")
            << c.size << "/" << c.compressed;
    }
}

TEST(UpdateArchive, EntryCountAndNameEncodings) {
    std::vector<ZipMember> many;
    for (int i = 0; i < 10002; ++i) many.push_back(ZipMember::file("resources/f" + std::to_string(i) + ".txt", "", 0));
    EXPECT_EQ(inspect_refusal(many), "ZIP 항목 수가 너무 많습니다.");
    EXPECT_EQ(inspect_refusal({}), "ZIP 항목 수가 너무 많습니다.");

    // Without the UTF-8 flag a name is code page 437: byte 0x82 is "é".
    auto desc = desc_with({{"resources/caf\xc3\xa9.txt", "x"}});
    auto members = members_of(desc);
    auto& cafe = member(members, "resources/caf\xc3\xa9.txt");
    cafe.name = "resources/caf\x82.txt";
    cafe.utf8_name = false;
    EXPECT_EQ(inspect_refusal(members), "");
    // UTF-8 bytes without the flag decode as other characters.
    cafe.name = "resources/caf\xc3\xa9.txt";
    EXPECT_EQ(inspect_refusal(members), "ZIP 내용과 manifest 파일 목록이 정확히 일치하지 않습니다.");
}

// Each fault of an archive's structure, made in a small good package.
TEST(UpdateArchive, HostileStructureTable) {
    using fixtures::ArchiveFault;
    const std::string broken = "broken: ZIP 파일이 손상되었습니다";
    const std::string local = " (로컬 헤더가 중앙 디렉터리 기록과 다릅니다)";
    const std::string last = "resources/x y.txt";
    const std::string long_shown = "resources/" + std::string(230, 'n') + "\u2026";
    struct Case {
        ArchiveFault fault;
        std::string message;
    };
    const Case cases[] = {
        {ArchiveFault::SharedLocalHeader, broken + ": " + last + " (다른 항목과 겹칩니다)"},
        {ArchiveFault::DataCoversNextEntry, broken + ": mini_torvek/automation.so (다른 항목과 겹칩니다)"},
        {ArchiveFault::DataPastEnd, broken + ": " + last + " (압축 데이터가 중앙 디렉터리 앞의 파일 범위를 벗어납니다)"},
        {ArchiveFault::CountBeyondLimit, "ZIP 항목 수가 너무 많습니다."},
        {ArchiveFault::Zip64CountBeyondLimit, "ZIP 항목 수가 너무 많습니다."},
        {ArchiveFault::Zip64CountDiffers, broken + " (ZIP64 끝 레코드와 일반 끝 레코드가 다릅니다)"},
        {ArchiveFault::Zip64Agrees, ""},
        {ArchiveFault::NulInName, "ZIP 파일 이름에 NUL이 있습니다."},
        {ArchiveFault::LocalName, broken + ": " + last + local},
        {ArchiveFault::LocalMethod, broken + ": " + last + local},
        {ArchiveFault::LocalFlags, broken + ": " + last + local},
        {ArchiveFault::LocalSize, broken + ": " + last + local},
        {ArchiveFault::LocalCrc, broken + ": " + last + local},
        {ArchiveFault::LocalSignature, broken + ": " + last + local},
        {ArchiveFault::DataDescriptor, ""},
        {ArchiveFault::ShortManifest, "ZIP의 선언된 해제 크기와 실제 내용이 다릅니다: manifest.json"},
        {ArchiveFault::ControlName, "ZIP에 링크/특수 파일이 있습니다: resources/a\\r\\nZIP 검사 통과\\tb.txt"},
        {ArchiveFault::LongName, "ZIP에 링크/특수 파일이 있습니다: " + long_shown},
    };
    // The last member sorts last: its name carries the space the NUL case needs.
    const auto desc = desc_with({{last, "last"}});
    for (const auto& c : cases) {
        auto good = members_of(desc);
        std::stable_partition(good.begin(), good.end(), [&](const ZipMember& m) { return m.name != last; });
        const auto archive = fixtures::crafted(good, c.fault);
        EXPECT_EQ(inspect_refusal(archive.members, archive.end), c.message) << static_cast<int>(c.fault);
    }
}

// What common packers write passes the structure checks: ZIP64 sizes in a
// local header, sizes left to a data descriptor, folder entries.
TEST(UpdateArchive, ArchivesOfACommonPackerPass) {
    const auto archives = fixtures::packer_archives();
    ASSERT_FALSE(archives.empty());
    for (const auto& path : archives) {
        platform::ReadOnlyFile file(path);
        EXPECT_EQ(refusal([&] {
                      const auto archive = open_archive(file);
                      const Inspection checked = inspect(*archive);
                      for (const auto& [name, digest] : checked.manifest()["files"].items()) {
                          read_member(*archive, checked.entries.at(name), digest.get<std::string>());
                      }
                  }),
                  "")
            << path.filename();
    }
}

// An archive whose member streams count the bytes they hand out.
class CountingArchive : public Archive {
public:
    explicit CountingArchive(Archive& inner) : inner_(inner) {}
    const std::vector<ZipEntry>& entries() const override { return inner_.entries(); }
    std::unique_ptr<MemberStream> open(const ZipEntry& entry) override {
        struct Counting : MemberStream {
            std::unique_ptr<MemberStream> inner;
            std::uint64_t* count;
            std::size_t read(char* out, std::size_t size) override {
                const std::size_t got = inner->read(out, size);
                *count += got;
                return got;
            }
        };
        auto s = std::make_unique<Counting>();
        s->inner = inner_.open(entry);
        s->count = &delivered;
        return s;
    }
    std::uint64_t delivered = 0;

private:
    Archive& inner_;
};

TEST(UpdateArchive, MemberReadsCheckSizeDigestAndContent) {
    fixtures::TempDir dir;
    const std::string long_content(3 * 1024 * 1024, 'z');
    auto desc = desc_with({{"resources/long.txt", long_content}, {"resources/crc.txt", "crc"}});
    auto members = members_of(desc);
    member(members, "resources/long.txt").declared_size = 100;
    member(members, "resources/crc.txt").crc = 0x12345678;
    fixtures::write_zip(dir / "p.zip", members);
    platform::ReadOnlyFile file(dir / "p.zip");
    ZipArchive zip(file);
    const Inspection checked = inspect(zip);
    auto expected = [&](const std::string& path) { return checked.manifest()["files"][path].get<std::string>(); };

    // Content beyond the declaration stops within one block.
    CountingArchive counting(zip);
    EXPECT_EQ(refusal([&] {
                  read_member(counting, checked.entries.at("resources/long.txt"), expected("resources/long.txt"));
              }),
              "ZIP의 선언된 해제 크기와 실제 내용이 다릅니다: resources/long.txt");
    EXPECT_LE(counting.delivered, STREAM_CHUNK_BYTES);

    EXPECT_EQ(fixtures::error_text<ZipError>([&] {
                  read_member(zip, checked.entries.at("resources/crc.txt"), expected("resources/crc.txt"));
              }).rfind("ZIP 파일이 손상되었습니다: resources/crc.txt", 0),
              0u);
    EXPECT_EQ(refusal([&] {
                  read_member(zip, checked.entries.at("resources/web-ui/app.js"), std::string(64, '0'));
              }),
              "업데이트 파일 해시 또는 크기가 다릅니다: resources/web-ui/app.js");

    const std::string app = "resources/web-ui/app.js";
    read_member(zip, checked.entries.at(app), expected(app), dir / "out" / "app.js");
    EXPECT_EQ(fixtures::read_text(dir / "out" / "app.js"), desc.files.at(app));
    EXPECT_THROW(read_member(zip, checked.entries.at(app), expected(app), dir / "out" / "app.js"), std::system_error);
    const std::string module = "mini_torvek/automation.so";
    EXPECT_EQ(refusal([&] { read_member(zip, checked.entries.at(module), expected(module)); }), "");
}

TEST(UpdateArchive, BrokenCodeModuleIsRefusedWhenRead) {
    fixtures::TempDir dir;
    auto desc = fixtures::PackageDesc{};
    desc.files["mini_torvek/automation.so"] = fixtures::test_module_bytes().substr(0, 2000);
    fixtures::write_package(dir / "p.zip", desc);
    platform::ReadOnlyFile file(dir / "p.zip");
    ZipArchive zip(file);
    const Inspection checked = inspect(zip);
    const std::string module = "mini_torvek/automation.so";
    EXPECT_EQ(refusal([&] {
                  read_member(zip, checked.entries.at(module), checked.manifest()["files"][module].get<std::string>());
              }),
              "코드 모듈 형식이 올바르지 않습니다: mini_torvek/automation.so");
}

TEST(UpdateArchive, FreeSpaceMessageGroupsDigits) {
    fixtures::TempDir dir;
    const std::uint64_t available = platform::available_bytes(dir.path());
    EXPECT_EQ(refusal([&] { require_space(dir / "not" / "yet", 0); }), "");
    const std::string message = refusal([&] { require_space(dir / "x", available + 1'000'000'000'000ull); });
    EXPECT_EQ(message.rfind("업데이트 저장 공간이 부족합니다: 필요 ", 0), 0u) << message;
    EXPECT_NE(message.find("바이트 / 사용 가능 "), std::string::npos);
    EXPECT_EQ(grouped(1234567), "1,234,567");
    EXPECT_EQ(grouped(123), "123");
    EXPECT_EQ(grouped(1000), "1,000");
}

TEST(UpdatePaths, LinksAnywhereOnThePathAreRefused) {
    fixtures::TempDir dir;
    std::filesystem::create_directories(dir / "real" / "inner");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    const std::string linked = (dir / "link").string();
    EXPECT_EQ(refusal([&] { no_links(dir / "link" / "inner" / "x"); }),
              "업데이트 경로에 링크/재분석 지점이 있습니다: " + linked);
    EXPECT_EQ(refusal([&] { directory(dir / "link" / "new"); }), "업데이트 경로에 링크/재분석 지점이 있습니다: " + linked);
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "new"));
    fixtures::write_text(dir / "file", "x");
    EXPECT_EQ(refusal([&] { directory(dir / "file"); }), "업데이트 폴더가 올바르지 않습니다.");
    EXPECT_EQ(directory(dir / "a" / "b"), dir / "a" / "b");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
}

// Folders remembered by a staging are not walked again, yet a link anywhere
// on a new path is still refused, and nothing is created through one.
TEST(UpdatePaths, RememberedFoldersStillRefuseLinks) {
    fixtures::TempDir dir;
    std::filesystem::create_directories(dir / "real" / "inner");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    CheckedFolders folders;
    EXPECT_EQ(folders.directory(dir / "a" / "b"), dir / "a" / "b");
    std::filesystem::create_directory_symlink(dir / "real", dir / "a" / "b" / "inside");
    const std::string linked = (dir / "link").string();
    const std::string inside = (dir / "a" / "b" / "inside").string();
    EXPECT_EQ(refusal([&] { folders.no_links(dir / "link" / "inner" / "x"); }),
              "업데이트 경로에 링크/재분석 지점이 있습니다: " + linked);
    EXPECT_EQ(refusal([&] { folders.directory(dir / "a" / "b" / "inside" / "new"); }),
              "업데이트 경로에 링크/재분석 지점이 있습니다: " + inside);
    EXPECT_FALSE(std::filesystem::exists(dir / "real" / "new"));
    fixtures::write_text(dir / "a" / "b" / "file", "x");
    EXPECT_EQ(refusal([&] { folders.directory(dir / "a" / "b" / "file"); }), "업데이트 폴더가 올바르지 않습니다.");
    EXPECT_EQ(folders.no_links(dir / "a" / "b" / "c" / "d.txt"), dir / "a" / "b" / "c" / "d.txt");
}

// ---- native modules ------------------------------------------------------

std::string patched(std::string bytes, std::size_t at, std::initializer_list<unsigned char> values) {
    for (unsigned char v : values) bytes[at++] = static_cast<char>(v);
    return bytes;
}

TEST(NativeModule, ElfStructureTable) {
    const std::string good = fixtures::test_module_bytes();
    std::string renamed = good;
    const auto at = renamed.find("torvek_engine_module");
    ASSERT_NE(at, std::string::npos);
    renamed[at + 19] = 'X';
    std::string past_end = good;
    const std::uint64_t size = good.size();
    for (int i = 0; i < 8; ++i) past_end[40 + i] = static_cast<char>((size >> (8 * i)) & 0xff);  // e_shoff
    struct Case {
        std::string what, bytes;
        bool valid;
    };
    const Case cases[] = {
        {"built module", good, true},
        {"truncated", good.substr(0, good.size() / 2), false},
        {"header only", good.substr(0, 64), false},
        {"wrong machine", patched(good, 18, {183, 0}), false},
        {"executable type", patched(good, 16, {2, 0}), false},
        {"32-bit class", patched(good, 4, {1}), false},
        {"big-endian", patched(good, 5, {2}), false},
        {"section table past the end", past_end, false},
        {"no entry symbol", renamed, false},
        {"text", "int main() {}", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_elf_module(c.bytes, ENGINE_MODULE_SYMBOL), c.valid) << c.what;
    }
    EXPECT_TRUE(valid_elf_module(patched(good, 18, {183, 0}), ENGINE_MODULE_SYMBOL, ELF_MACHINE_AARCH64));
    EXPECT_FALSE(valid_elf_module(good, ENGINE_COMPONENT_SYMBOL));
    EXPECT_TRUE(valid_elf_module(fixtures::test_component_bytes(), ENGINE_COMPONENT_SYMBOL));
    EXPECT_TRUE(valid_elf_module(renamed, ""));  // program files: structure only
    EXPECT_FALSE(valid_pe_module(good, ENGINE_MODULE_SYMBOL));

    // The checks read bytes only: the module is never mapped into this process.
    std::ifstream maps("/proc/self/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("torvek_test_module"), std::string::npos);
}

TEST(NativeModule, PeStructureTable) {
    auto dll = [] {
        fixtures::PeOptions o;
        o.functions = {fixtures::pe_function(0x1000, 32)};
        o.exports = {"torvek_engine_module"};
        return o;
    };
    struct Case {
        std::string what;
        fixtures::PeOptions options;
        bool valid;
    };
    std::vector<Case> cases = {{"good", dll(), true}};
    cases.push_back({"no DLL flag", dll(), false});
    cases.back().options.characteristics = 0x0022;
    cases.push_back({"ARM64", dll(), false});
    cases.back().options.machine = 0xaa64;
    cases.push_back({"PE32", dll(), false});
    cases.back().options.magic = 0x10b;
    cases.push_back({"section table past the end", dll(), false});
    cases.back().options.section_count = 600;
    cases.push_back({"other export", dll(), false});
    cases.back().options.exports = {"something_else"};
    cases.push_back({"no exports", dll(), false});
    cases.back().options.exports.clear();
    cases.push_back({"two exports", dll(), true});
    cases.back().options.exports = {"other", "torvek_engine_module"};
    for (const auto& c : cases) {
        EXPECT_EQ(valid_pe_module(fixtures::build_pe(c.options).file, ENGINE_MODULE_SYMBOL), c.valid) << c.what;
    }
    const std::string good = fixtures::build_pe(dll()).file;
    EXPECT_FALSE(valid_elf_module(good, ENGINE_MODULE_SYMBOL));
    EXPECT_FALSE(valid_pe_module(good.substr(0, 0x200), ENGINE_MODULE_SYMBOL));
}

}  // namespace
