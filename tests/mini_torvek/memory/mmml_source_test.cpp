// The MMML asset found through the client's package index and accepted by
// stored record, decoded digest or semantic signature; every index, pool,
// blob and framing refusal; and the client source mapping on top of it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/bytes.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/mmml_builder.hpp"
#include "fixtures/resource_package.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/client_source_mapping.hpp"
#include "mini_torvek/memory/mmml_semantics.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using nlohmann::json;

const std::string ASSET = MMML_ASSET;

// A contract for the kit's client: the shipped one, whose digests the kit's
// synthetic client must match.
json kit_contract() { return source_contract(); }

std::string canonical() { return kit_contract()["canonical_sha256"].get<std::string>(); }

json verify(const fs::path& root, const json& contract, const MmmlRecordKeystream& keystream = {},
            const std::function<void()>& between = {}) {
    return verify_mmml_source(root, contract["canonical_sha256"].get<std::string>(), &contract, keystream, between);
}

std::string refusal(const fs::path& root, const json& contract, const MmmlRecordKeystream& keystream = fixtures::test_keystream) {
    return error_text<MemoryValueError>([&] { verify(root, contract, keystream); });
}

std::string le32(std::uint32_t v) {
    fixtures::Bytes b;
    b.u32(v);
    return b.data;
}

// Writes an index and one blob of plain records by hand.
void write_package_files(const fs::path& root, const fixtures::PackageIndex& index, const std::vector<std::string>& plain,
                         std::uint32_t reference) {
    fixtures::write_text(root / "ResourcesPackage/Starter/index", index.encode());
    fixtures::write_text(root / package_blob_path(reference), fixtures::build_blob(plain, fixtures::test_keystream).bytes);
}

TEST(MmmlSourceTest, TheShippedContractAcceptsTheKitsClientByItsStoredRecord) {
    const json contract = source_contract();
    // The program reads the copy installed beside it: that copy is the file
    // under resources/ as it is.
    EXPECT_EQ(contract, base::read_json_file_strict(fixtures::shipped_resources() / "ui-rules" / MMML_CONTRACT_FILE));
    ASSERT_EQ(contract["schema"], 1);
    EXPECT_TRUE(contract.contains("provenance"));
    const std::string mmml = fixtures::synthetic_mmml();
    EXPECT_EQ(contract["semantic_contract"]["signature"], semantic_projection(mmml, contract["opcodes"]).signature);
    EXPECT_EQ(contract["native_sources"]["GameAssembly.dll"]["sha256"], fixtures::synthetic_game_assembly_sha256());

    fixtures::TempDir dir;
    const auto package = fixtures::write_client_package(dir.path());
    const auto& record = package.find(ASSET);
    // The program has no keystream: the stored record alone proves the asset.
    const json proof = verify_mmml_source(dir.path(), canonical());
    EXPECT_EQ(proof["asset"], ASSET);
    EXPECT_EQ(proof["index_sha256"], base::sha256_hex(package.index_bytes));
    EXPECT_EQ(proof["relative_path"], "ResourcesPackage/Starter/0007.blob");
    EXPECT_EQ(proof["record"], 1);
    EXPECT_EQ(proof["offset"], record.offset);
    EXPECT_EQ(proof["bytes"], record.stored.size());
    EXPECT_EQ(proof["raw_sha256"], base::sha256_hex(record.stored));
    EXPECT_EQ(proof["decoded_sha256"], base::sha256_hex(mmml));
    EXPECT_EQ(proof["canonical_sha256"], canonical());
    EXPECT_EQ(proof["compatibility_verified"], true);
    EXPECT_EQ(proof["automatic_semantic_match"], false);
    EXPECT_EQ(proof["semantic_signature"], contract["semantic_contract"]["signature"]);
    EXPECT_EQ(proof["blob_identity"], blob_identity_record(*platform::file_identity(dir / record.blob_path)));
    EXPECT_EQ(proof["process_reads"], 0);
    EXPECT_EQ(proof["client_writes"], 0);

    EXPECT_EQ(error_text<MemoryValueError>([&] { verify_mmml_source(dir.path(), std::string(64, 'a')); }),
              "MMML layout source and compatibility contract differ");
}

TEST(MmmlSourceTest, AcceptanceByRecordDigestOrSignatureAndTheReasonsOfARefusal) {
    const std::string mmml = fixtures::synthetic_mmml();
    // Operands re-encoded wider: other bytes, the same signature.
    fixtures::MmmlEncoding wider;
    wider.extra_operand_bytes = 2;
    const std::string rebuilt = fixtures::encode_mmml(fixtures::minimal_mmml(), wider);
    auto changed_function = fixtures::minimal_mmml();
    changed_function.functions[0].constants[0] = fixtures::MmmlValue::inline_text("steady");
    auto changed_tables = fixtures::minimal_mmml();
    changed_tables.schemes[0].fields[0].kind += 1;

    json no_records = kit_contract();
    for (json& v : no_records["variants"]) v.erase("encoded_records");
    json no_semantic = no_records;
    no_semantic.erase("semantic_contract");
    const std::string function_owner = [&] {
        const auto p = semantic_projection(fixtures::encode_mmml(changed_function), kit_contract()["opcodes"]);
        for (const auto& [name, digest] : p.functions) {
            if (kit_contract()["semantic_contract"]["functions"][name] != digest) return name.substr(0, name.find(" | "));
        }
        return std::string();
    }();
    ASSERT_FALSE(function_owner.empty());

    struct Case {
        std::string what;
        std::string container;
        json contract;
        bool keystream;
        std::string error;  // empty: accepted
        bool semantic = false;
    };
    const std::vector<Case> cases = {
        {"decoded digest", mmml, no_records, true, ""},
        {"semantic signature", rebuilt, no_records, true, "", true},
        {"no keystream and no stored record", mmml, no_records, false,
         std::string(MSG_MMML_UNVERIFIED) + base::sha256_hex(fixtures::write_client_package(fixtures::TempDir().path()).find(ASSET).stored)},
        {"no semantic contract", rebuilt, no_semantic, true, std::string(MSG_MMML_UNVERIFIED) + base::sha256_hex(rebuilt)},
        {"a changed function", fixtures::encode_mmml(changed_function), no_records, true,
         "자동 재매핑 미지원: UI 원본 구조 변경 · " + function_owner},
        {"only the tables changed", fixtures::encode_mmml(changed_tables), no_records, true,
         "자동 재매핑 미지원: UI 원본 구조 변경 · 모델 선언·프리팹·의존 자료"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path(), c.container);
        const MmmlRecordKeystream keystream = c.keystream ? MmmlRecordKeystream(fixtures::test_keystream) : MmmlRecordKeystream();
        if (!c.error.empty()) {
            EXPECT_EQ(refusal(dir.path(), c.contract, keystream), c.error) << c.what;
            continue;
        }
        const json proof = verify(dir.path(), c.contract, keystream);
        EXPECT_EQ(proof["decoded_sha256"], base::sha256_hex(c.container)) << c.what;
        EXPECT_EQ(proof["automatic_semantic_match"], c.semantic) << c.what;
    }
}

// A proof kept for the sessions of one reader answers only while the index
// and blob are the files it read: after any change it is what a fresh check
// says (a proof of the files as they are now, or the same refusal), and a
// refusal keeps nothing.
TEST(MmmlSourceTest, AKeptProofStandsOnlyWhileItsFilesAreTheOnesItRead) {
    fixtures::TempDir dir;
    fixtures::write_client_package(dir.path());
    const auto outcome = [](const std::function<json()>& check) {
        try {
            return check();
        } catch (const MemoryValueError& e) {
            return json{{"refused", e.what()}};
        }
    };
    MmmlSourceProofs proofs;
    const json first = proofs.verify(dir.path(), canonical());
    EXPECT_EQ(first, verify_mmml_source(dir.path(), canonical()));
    EXPECT_EQ(proofs.verify(dir.path(), canonical()), first);

    fixtures::MmmlEncoding wider;
    wider.extra_operand_bytes = 2;
    const std::string unknown = fixtures::encode_mmml(fixtures::minimal_mmml(), wider);
    const fs::path blob = dir / first["relative_path"].get<std::string>();
    struct Case {
        std::string what;
        std::function<void()> change;
        std::string expected = canonical();
    };
    const std::vector<Case> cases = {
        {"a container the contract does not know", [&] { fixtures::write_client_package(dir.path(), unknown); }},
        {"the client's own container again", [&] { fixtures::write_client_package(dir.path()); }},
        {"a new write time on the blob", [&] { fs::last_write_time(blob, fs::last_write_time(blob) + std::chrono::seconds(5)); }},
        {"the index written again", [&] { fixtures::write_text(dir / "ResourcesPackage/Starter/index", fixtures::read_text(dir / "ResourcesPackage/Starter/index")); }},
        {"another canonical digest", [] {}, std::string(64, 'a')},
        {"nothing changed", [] {}},
    };
    for (const Case& c : cases) {
        c.change();
        const json kept = outcome([&] { return proofs.verify(dir.path(), c.expected); });
        EXPECT_EQ(kept, outcome([&] { return verify_mmml_source(dir.path(), c.expected); })) << c.what;
    }
    EXPECT_NE(proofs.verify(dir.path(), canonical())["blob_identity"], first["blob_identity"]);
}

TEST(MmmlSourceTest, BlobPathsOfRecordReferences) {
    EXPECT_EQ(package_blob_path(fixtures::record_reference(7, true, 3)), "ResourcesPackage/Starter/0007.blob");
    EXPECT_EQ(package_blob_path(fixtures::record_reference(12345, false, 0)), "ResourcesPackage/12345.blob");
    fixtures::TempDir dir;
    fixtures::write_client_package(dir.path(), fixtures::synthetic_mmml(), 12345, false);
    json contract = kit_contract();
    const json proof = verify(dir.path(), contract, fixtures::test_keystream);
    EXPECT_EQ(proof["relative_path"], "ResourcesPackage/12345.blob");
}

TEST(MmmlSourceTest, RecordNumbersAndRangesInTheBlob) {
    const std::string mmml = fixtures::synthetic_mmml();
    const std::string plain = fixtures::plain_record(mmml);
    const auto package_for = [&](std::uint16_t record) {
        return fixtures::build_package_index({{ASSET, fixtures::record_reference(7, true, record)}});
    };
    json contract = kit_contract();
    // Two records: record 1 is the last (entries - 2); record 2 is not there.
    {
        fixtures::TempDir dir;
        write_package_files(dir.path(), package_for(1), {"other", plain}, fixtures::record_reference(7, true, 0));
        EXPECT_EQ(verify(dir.path(), contract, fixtures::test_keystream)["record"], 1);
        write_package_files(dir.path(), package_for(2), {"other", plain}, fixtures::record_reference(7, true, 0));
        EXPECT_EQ(refusal(dir.path(), contract), "MMML package record index is outside its offset table");
    }
    const std::string good = fixtures::build_blob({plain}, fixtures::test_keystream).bytes;
    struct Case {
        std::string what;
        std::string blob;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong magic", "XXXX" + good.substr(4), "MMML package blob format changed"},
        {"short header", good.substr(0, 6), "MMML package blob format changed"},
        {"first offset below 8", (good.substr(0, 4) + le32(4) + good.substr(8)),
         "MMML package record index is outside its offset table"},
        {"first offset not a multiple of 4", (good.substr(0, 4) + le32(13) + good.substr(8)),
         "MMML package record index is outside its offset table"},
        {"first offset past the end", (good.substr(0, 4) + le32(static_cast<std::uint32_t>(good.size() + 4)) + good.substr(8)),
         "MMML package record index is outside its offset table"},
        {"end before start", (good.substr(0, 8) + le32(12) + good.substr(12)), "MMML package record range is invalid"},
        {"end past the file", good.substr(0, good.size() - 1), "MMML package record range is invalid"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        fixtures::write_text(dir / "ResourcesPackage/Starter/index", package_for(0).encode());
        fixtures::write_text(dir / "ResourcesPackage/Starter/0007.blob", c.blob);
        EXPECT_EQ(refusal(dir.path(), contract), c.error) << c.what;
    }
}

TEST(MmmlSourceTest, DecodedFramingMustMatchItsDeclaredSize) {
    const std::string mmml = fixtures::synthetic_mmml();
    const std::string stream = fixtures::raw_deflate(mmml);
    const auto sized = [](std::uint32_t size, const std::string& s) { return le32(size) + s; };
    const auto size = static_cast<std::uint32_t>(mmml.size());
    json contract = kit_contract();
    json small_limit = contract;
    small_limit["decoded_size_limit"] = size - 1;
    struct Case {
        std::string what;
        std::string plain;
        json contract;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one byte more than declared", sized(size - 1, stream), contract, "MMML decoded framing/EOF differs from its source contract"},
        {"one byte fewer than declared", sized(size + 1, stream), contract, "MMML decoded framing/EOF differs from its source contract"},
        {"trailing input", sized(size, stream + "x"), contract, "MMML decoded framing/EOF differs from its source contract"},
        {"stream cut short", sized(size, stream.substr(0, stream.size() - 3)), contract,
         "MMML decoded framing/EOF differs from its source contract"},
        {"shorter than its size field", std::string("\x01\x02\x03", 3), contract, "MMML compressed record is truncated"},
        {"size zero", sized(0, stream), contract, "MMML source exceeds the parser byte budget"},
        {"over the contract's limit", sized(size, stream), small_limit, "MMML source exceeds the parser byte budget"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        write_package_files(dir.path(), fixtures::build_package_index({{ASSET, fixtures::record_reference(7, true, 0)}}), {c.plain},
                            fixtures::record_reference(7, true, 0));
        EXPECT_EQ(refusal(dir.path(), c.contract), c.error) << c.what;
    }
    // At the limit exactly it passes.
    json exact = contract;
    exact["decoded_size_limit"] = size;
    fixtures::TempDir dir;
    write_package_files(dir.path(), fixtures::build_package_index({{ASSET, fixtures::record_reference(7, true, 0)}}),
                        {sized(size, stream)}, fixtures::record_reference(7, true, 0));
    EXPECT_EQ(verify(dir.path(), exact, fixtures::test_keystream)["decoded_sha256"], base::sha256_hex(mmml));
}

TEST(MmmlSourceTest, EveryIndexAndPoolRefusal) {
    const auto ref = fixtures::record_reference(7, true, 0);
    const auto base_index = [&] { return fixtures::build_package_index({{"UI/a.bytes", ref}, {ASSET, ref}}); };
    struct Case {
        std::string what;
        std::function<std::string()> bytes;
        std::string error;
    };
    const auto edit = [&](std::function<void(fixtures::PackageIndex&)> change) {
        return [=] {
            auto index = base_index();
            change(index);
            return index.encode();
        };
    };
    const std::vector<Case> cases = {
        {"wrong magic", edit([](auto& i) { i.magic = "ABCD"; }), "MMML package index format changed"},
        {"hash count", edit([](auto& i) { i.hash_count = 3; }), "MMML package hash count changed"},
        {"path count", edit([](auto& i) { i.path_count = 1; }), "MMML package path count changed"},
        {"bucket decreasing", edit([](auto& i) { i.buckets = {2, 1}; }), "MMML package bucket bounds changed"},
        {"bucket above the count", edit([](auto& i) { i.buckets = {1, 3}; }), "MMML package bucket bounds changed"},
        {"trailing data", edit([](auto& i) { i.trailing = "x"; }), "MMML package index has trailing data"},
        {"cut short", [&] {
             const std::string b = base_index().encode();
             return b.substr(0, b.size() - 1);
         }, "MMML package record is truncated"},
        {"entry count past the end", [&] { return std::string("\xBA\xC3\xA9\xE6", 4) + le32(0x40000000); },
         "MMML package record is truncated"},
        {"path offset no entry", edit([](auto& i) { i.packed_paths[0] += 1; }), "MMML package path reference is invalid"},
        {"directory unterminated", edit([](auto& i) { i.directory_pool += "tail"; }), "MMML package directory is unterminated"},
        {"directory reference truncated", edit([](auto& i) { i.directory_pool += std::string("UI\x02\x01", 4); }),
         "MMML package directory reference is truncated"},
        {"directory parent not an entry", edit([](auto& i) { i.directory_pool += std::string("UI\x01\x01", 4); }),
         "MMML package directory parent is invalid"},
        {"directory parent after itself", edit([](auto& i) { i.directory_pool += std::string("UI\x01\x00", 4); }),
         "MMML package directory parent is invalid"},
        {"string unterminated", edit([](auto& i) { i.name_pool += std::string("\x02" "ab", 3); }), "MMML package string is unterminated"},
        {"literal truncated", edit([](auto& i) { i.name_pool += std::string("\x05" "ab", 3); }), "MMML package string literal is truncated"},
        {"reference truncated", edit([](auto& i) { i.postfix_pool += std::string("\x80", 1); }),
         "MMML package string reference is truncated"},
        {"reference before the pool", edit([](auto& i) { i.postfix_pool = std::string("\x80\x00\x00", 3) + i.postfix_pool; }),
         "MMML package string reference is outside its pool"},
        {"reference over its own chunk", edit([](auto& i) { i.postfix_pool += std::string("\x01x\x80\x01\x00", 5); }),
         "MMML package string reference is outside its pool"},
        {"asset named twice", [&] { return fixtures::build_package_index({{ASSET, ref}, {ASSET, ref}}).encode(); },
         "MMML compiled asset is absent or ambiguous in the active index"},
        {"asset absent", [&] { return fixtures::build_package_index({{"UI/a.bytes", ref}}).encode(); },
         "MMML compiled asset is absent or ambiguous in the active index"},
    };
    const json contract = kit_contract();
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        fixtures::write_text(dir / "ResourcesPackage/Starter/index", c.bytes());
        EXPECT_EQ(refusal(dir.path(), contract), c.error) << c.what;
    }
}

TEST(MmmlSourceTest, PathsLeavingTheClientAndFilesChangedDuringTheRead) {
    const json contract = kit_contract();
    fixtures::TempDir outside;
    fixtures::write_client_package(outside.path());
    {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        fs::remove(dir / "ResourcesPackage/Starter/index");
        fs::create_symlink(outside / "ResourcesPackage/Starter/index", dir / "ResourcesPackage/Starter/index");
        EXPECT_EQ(refusal(dir.path(), contract), "MMML package index leaves the client installation");
    }
    {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        fs::remove_all(dir / "ResourcesPackage/Starter");
        fs::create_directories(dir / "ResourcesPackage");
        fs::create_symlink(outside / "ResourcesPackage/Starter", dir / "ResourcesPackage/Starter");
        EXPECT_EQ(refusal(dir.path(), contract), "MMML package index leaves the client installation");
    }
    {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        fs::remove(dir / "ResourcesPackage/Starter/0007.blob");
        fs::create_symlink(outside / "ResourcesPackage/Starter/0007.blob", dir / "ResourcesPackage/Starter/0007.blob");
        EXPECT_EQ(refusal(dir.path(), contract), "MMML package blob leaves the client installation");
    }
    {
        // A link that stays inside the client is followed.
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        fs::rename(dir / "ResourcesPackage/Starter", dir / "ResourcesPackage/Moved");
        fs::create_directory_symlink("Moved", dir / "ResourcesPackage/Starter");
        EXPECT_EQ(verify(dir.path(), contract)["relative_path"], "ResourcesPackage/Starter/0007.blob");
    }
    // A blob replaced by an equal copy, or the index rewritten, between the
    // two readings.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"blob replaced", [](const fs::path& root) {
             const fs::path blob = root / "ResourcesPackage/Starter/0007.blob";
             const std::string bytes = fixtures::read_text(blob);
             fixtures::write_text(root / "copy.blob", bytes);
             fs::rename(root / "copy.blob", blob);
         }},
        {"index rewritten", [](const fs::path& root) {
             const fs::path index = root / "ResourcesPackage/Starter/index";
             fixtures::write_text(index, fixtures::read_text(index) + "x");
         }},
        {"index replaced by an equal copy", [](const fs::path& root) {
             const fs::path index = root / "ResourcesPackage/Starter/index";
             fixtures::write_text(root / "copy.index", fixtures::read_text(index));
             fs::rename(root / "copy.index", index);
         }},
    };
    for (const auto& [what, change] : changes) {
        fixtures::TempDir dir;
        fixtures::write_client_package(dir.path());
        EXPECT_EQ(error_text<MemoryValueError>([&, &change = change] { verify(dir.path(), contract, {}, [&] { change(dir.path()); }); }),
                  "MMML package changed during the source read")
            << what;
    }
}

TEST(MmmlSourceTest, ContractsOfAnotherShapeAreRefused) {
    const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
        {"schema 2", [](json& c) { c["schema"] = 2; }},
        {"schema true", [](json& c) { c["schema"] = true; }},
        {"another asset", [](json& c) { c["asset"] = "MMML/other.bin"; }},
        {"short digest", [](json& c) { c["canonical_sha256"] = "abc"; }},
        {"variant without digest", [](json& c) { c["variants"][0].erase("decoded_sha256"); }},
        {"opcode key not decimal", [](json& c) { c["opcodes"]["x"] = "Nop"; }},
        {"native source without digest", [](json& c) { c["native_sources"]["GameAssembly.dll"] = json::object(); }},
    };
    for (const auto& [what, change] : cases) {
        json c = kit_contract();
        change(c);
        EXPECT_EQ(error_text<MemoryValueError>([&] { check_source_contract(c); }), "MMML compatibility contract is invalid") << what;
    }
}

// ---- the client source mapping ----

// The game running from `image` on a virtual desktop.
struct GameOnDesk {
    base::VirtualClock clock;
    std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>(clock);
    platform::DesktopScope scope{desktop};

    explicit GameOnDesk(const std::string& image) {
        fixtures::install_game(*desktop, fixtures::FrameBuilder(320, 200, {40, 90, 160}).image(), 0, 0, 4242, image);
    }
};

struct MappingKit {
    fixtures::TempDir dir;
    fs::path root = dir / "client";
    fs::path chosen = root;
    // The Windows form of the image path around this folder.
    GameOnDesk desk{root.string() + "\\MabinogiMobile.exe"};
    ClientSourceMapping mapping{[this](std::uint32_t) { return chosen; }};
    std::uint32_t pid = 4242;

    MappingKit() { fixtures::write_synthetic_client(root); }
    json read() { return *mapping.read(pid); }
};

TEST(ClientSourceMappingTest, ReadsHashOnlyWhatChanged) {
    MappingKit k;
    const auto hashes = file_sha256_hash_count();
    const json first = k.read();
    EXPECT_EQ(first["available"], true);
    EXPECT_EQ(first["state"], "verified");
    EXPECT_EQ(first["client_root"], fs::weakly_canonical(k.root).string());
    EXPECT_EQ(first["source_functions"], kit_contract()["semantic_contract"]["function_count"]);
    EXPECT_EQ(first["remapping_scope"], "검증된 UI 구조의 패키지·이름 번호 변경");
    EXPECT_EQ(first["unsupported_policy"], "UI 구조·클라이언트 형식 변경은 항목 표시 후 기존 좌표 사용 금지");
    const json signed_record = {{"mmml", first["mmml_source"]}, {"native", kit_contract()["native_sources"]}};
    EXPECT_EQ(first["signature"], base::sha256_hex(base::dump_canonical(signed_record, base::CanonicalStyle{false, true, -1})));
    const auto after_first = file_sha256_hash_count();
    EXPECT_EQ(after_first - hashes, kit_contract()["native_sources"].size());

    // Nothing changed: the same result, nothing hashed.
    EXPECT_EQ(k.read(), first);
    EXPECT_EQ(file_sha256_hash_count(), after_first);

    // A new time on the blob alone: the asset is verified again, the native
    // files are not hashed, and the signature moves with the blob identity.
    const fs::path blob = k.root / first["mmml_source"]["relative_path"].get<std::string>();
    fs::last_write_time(blob, fs::last_write_time(blob) + std::chrono::seconds(5));
    const json touched = k.read();
    EXPECT_EQ(file_sha256_hash_count(), after_first);
    EXPECT_NE(touched["signature"], first["signature"]);
    EXPECT_NE(touched["mmml_source"]["blob_identity"], first["mmml_source"]["blob_identity"]);
}

TEST(ClientSourceMappingTest, AChangedNativeFileFailsAndTheEarlierResultStays) {
    MappingKit k;
    const json first = k.read();
    // Another client folder whose engine file is of another revision.
    const fs::path other = k.dir / "other";
    fixtures::write_synthetic_client(other);
    fixtures::write_text(fixtures::ClientFolder{other}.game_assembly(), fixtures::synthetic_game_assembly(2));
    k.chosen = other;
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), "자동 재매핑 미지원: 클라이언트 형식·UI 엔진 변경 · GameAssembly.dll");
    // The first client still answers from the cache: nothing is hashed.
    k.chosen = k.root;
    const auto hashes = file_sha256_hash_count();
    EXPECT_EQ(k.read(), first);
    EXPECT_EQ(file_sha256_hash_count(), hashes);
}

TEST(ClientSourceMappingTest, AMovedClientIsVerifiedInFull) {
    MappingKit k;
    const json first = k.read();
    const fs::path moved = k.dir / "moved";
    fs::rename(k.root, moved);
    k.chosen = moved;
    const auto hashes = file_sha256_hash_count();
    const json again = k.read();
    EXPECT_EQ(file_sha256_hash_count() - hashes, kit_contract()["native_sources"].size());
    EXPECT_EQ(again["client_root"], fs::weakly_canonical(moved).string());
    // A missing listed file is an OS error, and the cache stays.
    fs::remove(fixtures::ClientFolder{moved}.metadata());
    EXPECT_NE(error_text<MemoryOsError>([&] { k.read(); }), fixtures::NOTHING_THROWN);
}

TEST(ClientSourceMappingTest, AGivenLinkIsFollowedWhereverItPointsNow) {
    MappingKit k;
    const fs::path link = k.dir / "current";
    fs::create_directory_symlink(k.root, link);
    k.chosen = link;
    const json first = k.read();
    EXPECT_EQ(first["client_root"], fs::weakly_canonical(k.root).string());
    const auto hashes = file_sha256_hash_count();
    EXPECT_EQ(k.read(), first);
    EXPECT_EQ(file_sha256_hash_count(), hashes);

    // The same link now leads to a second copy of the client, while the first
    // stays in place untouched: the second is the one verified and answered.
    const fs::path second = k.dir / "second";
    fixtures::write_synthetic_client(second);
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    const json again = k.read();
    EXPECT_EQ(again["client_root"], fs::weakly_canonical(second).string());
    EXPECT_EQ(file_sha256_hash_count() - hashes, kit_contract()["native_sources"].size());
    EXPECT_EQ(k.read(), again);
}

TEST(ClientSourceMappingTest, TheClientFolderIsTheFolderOfTheGamesImage) {
    MappingKit k;
    ClientSourceMapping mapping;
    EXPECT_EQ((*mapping.read(k.pid))["client_root"], fs::weakly_canonical(k.root).string());
    k.desk.desktop->deny_process(4242);
    ClientSourceMapping fresh;
    EXPECT_EQ(error_text<MemoryValueError>([&] { fresh.read(k.pid); }), MSG_CLIENT_PATH_UNKNOWN);
}

}  // namespace
}  // namespace mini_torvek
