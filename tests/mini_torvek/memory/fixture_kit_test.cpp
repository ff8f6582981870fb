// Round trips of the synthetic game kit: what the builders lay out reads
// back through the process-memory calls (or from the written files) and
// decodes to what was asked for, and the same inputs give the same bytes.
#include <gtest/gtest.h>

#include <set>

#include <zlib.h>

#include "base/digest.hpp"
#include "fixtures/bytes.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/mmml_builder.hpp"
#include "fixtures/pe_builder.hpp"
#include "fixtures/resource_package.hpp"
#include "fixtures/temp_dir.hpp"

namespace fixtures {
namespace {

using platform::PROCESS_READ_RIGHTS;

// Reads through the platform interface, as the memory readers will.
struct Probe {
    FakeProcess& fake;
    platform::ProcessHandle h;
    explicit Probe(FakeProcess& f) : fake(f), h(f.open_process(f.image().pid, PROCESS_READ_RIGHTS).handle) {}
    ~Probe() { fake.close_handle(h); }
    std::string bytes(std::uint64_t a, std::size_t n) {
        std::string out(n, '\0');
        const auto r = fake.read_process_memory(h, a, out.data(), n);
        if (!r.complete(n)) throw std::runtime_error("unreadable");
        return out;
    }
    std::uint64_t u64(std::uint64_t a) { return get_le(bytes(a, 8), 0, 8); }
    std::uint32_t u32(std::uint64_t a) { return static_cast<std::uint32_t>(get_le(bytes(a, 4), 0, 4)); }
    std::int32_t i32(std::uint64_t a) { return static_cast<std::int32_t>(u32(a)); }
    std::uint16_t u16(std::uint64_t a) { return static_cast<std::uint16_t>(get_le(bytes(a, 2), 0, 2)); }
    std::string cstr(std::uint64_t a) {
        const std::string b = bytes(a, 64);
        return b.substr(0, b.find('\0'));
    }
    std::string class_name(std::uint64_t k) { return cstr(u64(k + 24)) + "." + cstr(u64(k + 16)); }
    std::uint8_t code(std::uint64_t type) { return static_cast<std::uint8_t>((u32(type + 8) >> 16) & 0xFF); }
    std::string text(std::uint64_t s) {
        const auto n = i32(s + 16);
        const std::string units = bytes(s + 20, static_cast<std::size_t>(n) * 2);
        std::string out;
        for (std::size_t i = 0; i < units.size(); i += 2) out.push_back(units[i]);  // ASCII in these tests
        return out;
    }
};

struct Kit {
    TempDir dir;
    ClientFolder client = write_client_folder(dir / "client");
    MemoryImage image;
    Il2cppBuilder b{image, client.game_assembly()};
    FakeProcess fake{image};
};

TEST(FixtureKitTest, ClassesFieldsAndTypeRecordsReadBackAtTheClientOffsets) {
    Kit k;
    auto& b = k.b;
    const std::uint64_t target = b.klass({.name = "Target", .namespace_ = "Game.UI"});
    ClassDesc desc;
    desc.name = "Holder";
    desc.namespace_ = "Game.UI";
    desc.parent = b.object_class();
    desc.fields = {{"<Id>k__BackingField", T_I4, 16}, {"target", T_CLASS, 24, target}, {"flag", T_BOOLEAN, 32},
                   {"instance", T_CLASS, 0, target, 0, true}};
    desc.static_size = 16;
    desc.type_index = 4242;
    desc.vtable_bytes = 32;
    const std::uint64_t holder = b.klass(desc);
    b.slot(0x01230000, holder);

    Probe p(k.fake);
    EXPECT_EQ(p.u64(b.base() + 0x01230000), holder);
    EXPECT_EQ(p.class_name(holder), "Game.UI.Holder");
    EXPECT_EQ(p.u64(holder + 88), b.object_class());
    EXPECT_EQ(p.u32(holder + 248), 40u);
    EXPECT_EQ(p.bytes(holder + 288, 2), std::string("\x04\x00", 2));
    EXPECT_NE(p.u64(holder + 184), 0u);
    const std::uint64_t table = p.u64(holder + 128);
    struct Row {
        std::string name;
        std::uint8_t code;
        std::int32_t offset;
    };
    const std::vector<Row> rows = {{"<Id>k__BackingField", T_I4, 16}, {"target", T_CLASS, 24}, {"flag", T_BOOLEAN, 32}, {"instance", T_CLASS, 0}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t e = table + 32 * i;
        EXPECT_EQ(p.cstr(p.u64(e)), rows[i].name);
        EXPECT_EQ(p.code(p.u64(e + 8)), rows[i].code);
        EXPECT_EQ(p.u64(e + 16), holder);
        EXPECT_EQ(p.i32(e + 24), rows[i].offset);
    }
    // A class-typed field's type record names the target's definition.
    const std::uint64_t data = p.u64(p.u64(table + 32 + 8));
    const std::uint64_t header = p.u64(b.base() + METADATA_HEADER_SLOT);
    const std::uint64_t start = p.u64(b.base() + METADATA_DATA_SLOT);
    const std::uint64_t relative = data - start - p.u32(header + 160);
    EXPECT_EQ(relative % TYPE_DEFINITION_SIZE, 0u);
    EXPECT_EQ(relative / TYPE_DEFINITION_SIZE, b.type_index(target));
    EXPECT_LT(relative, p.u32(header + 164));
    // The class's own type record, and the static attribute of a static field.
    EXPECT_EQ(p.u64(b.class_type(holder)), b.definition_address(4242));
    EXPECT_EQ(p.code(b.class_type(holder)), T_CLASS);
    EXPECT_EQ(p.u32(p.u64(table + 3 * 32 + 8) + 8) & 0xFFFF, FIELD_ATTRIBUTE_STATIC);
    EXPECT_EQ(b.type_index(b.value_class("Int32")), 136776u);

    const auto row = b.declaration_row(holder, {"target", "flag"}, {0x01230000});
    EXPECT_EQ(row.dump(), R"({"class_slot_rvas":[19070976],"field_count":4,"fields":[{"index":1,"name":"target","offset":24,"type":{"type_code":18}},{"index":2,"name":"flag","offset":32,"type":{"type_code":2}}],"name":"Holder","namespace":"Game.UI","type_index":4242})");
}

TEST(FixtureKitTest, ObjectsStringsArraysAndCollectionsReadBack) {
    Kit k;
    auto& b = k.b;
    const std::uint64_t item = b.klass({.name = "Item", .namespace_ = "Game", .parent = b.object_class(), .instance_size = 24});
    const std::uint64_t i1 = b.object(item);
    const std::uint64_t i2 = b.object(item);
    const std::uint64_t s = b.string("Hello");
    const std::uint64_t list = b.list(item, {i1, i2}, 4);
    const std::uint64_t dict = b.dictionary({{7, i1}, {9, 0, true}, {11, i2}});
    const std::uint64_t mm = b.mm_dictionary(b.value_class("UInt64"), 8, item, {{100, i1}, {200, i2}}, 2);
    const std::uint64_t mml = b.mm_list(item, {i2}, "MMReadOnlyList`1", true);
    const std::uint64_t set = b.hash_set(item, {i1, i2}, 1);
    const std::uint64_t del = b.delegate(i1);
    const std::uint64_t generic = b.generic_instance_type(item, b.klass({.name = "Item`1", .namespace_ = "Game"}));
    const std::uint64_t m = b.method("GetCurrentStatus", item, 0x5000, 0x6000);

    Probe p(k.fake);
    EXPECT_EQ(p.class_name(p.u64(s)), "System.String");
    EXPECT_EQ(p.text(s), "Hello");

    EXPECT_EQ(p.class_name(p.u64(list)), "System.Collections.Generic.List`1");
    const std::uint64_t items = p.u64(list + 16);
    EXPECT_EQ(p.cstr(p.u64(p.u64(items) + 16)), "Item[]");
    EXPECT_EQ(p.u64(items + 24), 4u);
    EXPECT_EQ(p.i32(list + 24), 2);
    EXPECT_EQ(p.u64(items + 32), i1);
    EXPECT_EQ(p.u64(items + 40), i2);

    // Dictionary`2: used 3, free 1, the freed entry marked by hash code -1.
    EXPECT_EQ(p.i32(dict + 32), 3);
    EXPECT_EQ(p.i32(dict + 40), 1);
    const std::uint64_t entries = p.u64(dict + 24);
    const std::uint64_t entry_class = p.u64(p.u64(entries) + 64);
    EXPECT_EQ(p.cstr(p.u64(entry_class + 16)), "Entry");
    EXPECT_EQ(p.u32(p.u64(entries) + 256), 24u);
    EXPECT_EQ(p.i32(entries + 32 + 24), -1);
    EXPECT_EQ(p.u32(entries + 32 + 2 * 24 + 8), 11u);
    EXPECT_EQ(p.u64(entries + 32 + 2 * 24 + 16), i2);

    // MMDictionary`2 two levels below CommonDictionary`2.
    const std::uint64_t mm_class = p.u64(mm);
    EXPECT_EQ(p.class_name(mm_class), "Silvervine.ManualMemory.MMDictionary`2");
    EXPECT_EQ(p.class_name(p.u64(p.u64(mm_class + 88) + 88)), "Silvervine.ManualMemory.Internal.CommonDictionary`2");
    EXPECT_EQ(p.i32(mm + 24), 2);
    EXPECT_EQ(p.u32(p.u64(p.u64(mm + 16)) + 256), 8u);
    EXPECT_EQ(p.u64(p.u64(mm + 16) + 40), 200u);
    EXPECT_EQ(p.u64(p.u64(mm + 32) + 32), i1);

    // MMReadOnlyList`1 with its fields on the parent.
    EXPECT_EQ(p.u16(p.u64(mml) + 288), 0);
    EXPECT_EQ(p.class_name(p.u64(p.u64(mml) + 88)), "Silvervine.ManualMemory.Internal.MMListBase`1");
    EXPECT_EQ(p.i32(mml + 16), 1);
    EXPECT_EQ(p.u64(p.u64(mml + 24) + 32), i2);

    // HashSet`1: one unused slot, then two in use.
    EXPECT_EQ(p.i32(set + 32), 2);
    EXPECT_EQ(p.i32(set + 36), 3);
    const std::uint64_t slots = p.u64(set + 24);
    EXPECT_EQ(p.i32(slots + 32), -1);
    EXPECT_GE(p.i32(slots + 32 + 16), 0);
    EXPECT_EQ(p.u64(slots + 32 + 16 + 8), i1);

    // Delegate chain and target.
    std::uint64_t c = p.u64(del);
    std::vector<std::string> chain;
    for (; c != 0; c = p.u64(c + 88)) chain.push_back(p.class_name(c));
    EXPECT_EQ(chain, (std::vector<std::string>{"System.Action", "System.MulticastDelegate", "System.Delegate", "System.Object"}));
    EXPECT_EQ(p.u64(del + 16), i1);

    // Generic instance: code 21, record +0 definition type, +24 closed class.
    EXPECT_EQ(p.code(generic), T_GENERICINST);
    const std::uint64_t record = p.u64(generic);
    EXPECT_EQ(p.u64(record), b.class_type(item));
    EXPECT_EQ(p.class_name(p.u64(record + 24)), "Game.Item`1");

    // Method record.
    EXPECT_EQ(p.u64(m), b.base() + 0x5000);
    EXPECT_EQ(p.u64(m + 8), b.base() + 0x6000);
    EXPECT_EQ(p.cstr(p.u64(m + 24)), "GetCurrentStatus");
    EXPECT_EQ(p.u64(m + 32), item);
}

TEST(FixtureKitTest, TheSameInputsGiveTheSameImage) {
    TempDir dir;
    const ClientFolder client = write_client_folder(dir / "client");
    auto build = [&] {
        MemoryImage image;
        Il2cppBuilder b(image, client.game_assembly());
        b.list(b.object_class(), {b.string("a"), b.string("b")});
        b.slot(0x4000000, b.string_class());
        image.serialize(dir / "image.bin");
        return read_text(dir / "image.bin");
    };
    EXPECT_TRUE(build() == build());
    EXPECT_EQ(synthetic_game_assembly(1), synthetic_game_assembly(1));
    EXPECT_NE(synthetic_game_assembly(1), synthetic_game_assembly(2));
    EXPECT_NE(synthetic_metadata_sha256(1), synthetic_metadata_sha256(2));
}

TEST(FixtureKitTest, PeHeadersSectionsAndExceptionTableRoundTrip) {
    Kit k;
    PeOptions o;
    o.functions = {pe_function(0x2160E0, 324), pe_function(0x86430, 317), pe_function(0x8C3A0, 329)};
    o.data = {{0x300000, "data"}};
    o.extra_sections = 2;
    const PeImage pe = build_pe(o);
    lay_pe(k.image, 0x181000000000ull, k.client.unity_player(), pe);
    const std::string& f = pe.file;
    ASSERT_EQ(f.substr(0, 2), "MZ");
    const auto lfanew = get_le(f, 60, 4);
    EXPECT_EQ(f.substr(lfanew, 4), std::string("PE\0\0", 4));
    const auto sections = get_le(f, lfanew + 6, 2);
    EXPECT_EQ(sections, pe.sections.size());
    EXPECT_EQ(sections, 7u);  // three code pages, one data, .pdata, two extra
    const std::size_t opt = lfanew + 24;
    EXPECT_EQ(get_le(f, opt, 2), 0x20Bu);
    const auto ex_rva = get_le(f, opt + 112 + 24, 4);
    const auto ex_size = get_le(f, opt + 112 + 28, 4);
    EXPECT_EQ(ex_size, 36u);
    // Section headers map every function's bytes to the file and the image alike.
    Probe p(k.fake);
    auto file_offset = [&](std::uint64_t rva) -> std::uint64_t {
        for (std::size_t i = 0; i < sections; ++i) {
            const std::size_t h = opt + 240 + 40 * i;
            const auto va = get_le(f, h + 12, 4);
            const auto raw = get_le(f, h + 16, 4);
            if (rva >= va && rva < va + raw) return get_le(f, h + 20, 4) + (rva - va);
        }
        return 0;
    };
    std::vector<std::uint64_t> starts;
    for (std::uint64_t i = 0; i < ex_size / 12; ++i) {
        const auto at = file_offset(ex_rva) + 12 * i;
        const auto begin = get_le(f, at, 4);
        const auto end = get_le(f, at + 4, 4);
        starts.push_back(begin);
        EXPECT_EQ(f.substr(file_offset(begin), end - begin), pe_body(static_cast<std::uint32_t>(begin), end - begin));
        EXPECT_EQ(p.bytes(0x181000000000ull + begin, end - begin), pe_body(static_cast<std::uint32_t>(begin), end - begin));
    }
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0x86430, 0x8C3A0, 0x2160E0}));
    EXPECT_EQ(p.bytes(0x181000000000ull + 0x300000, 4), "data");
    EXPECT_EQ(build_pe(o).file, pe.file);
}

// A reader of the package's pools, written from the format alone.
std::map<std::uint64_t, std::string> directory_entries(const std::string& pool) {
    std::map<std::uint64_t, std::string> out;
    for (std::size_t pos = 0; pos < pool.size();) {
        const std::size_t start = pos;
        std::string segment;
        while (static_cast<unsigned char>(pool[pos]) >= 4) segment.push_back(pool[pos++]);
        const int width = pool[pos++];
        std::uint64_t distance = 0;
        for (int i = 0; i < width; ++i) distance |= std::uint64_t{static_cast<unsigned char>(pool[pos++])} << (8 * i);
        out[start] = width == 0 ? segment : out.at(start - distance) + "/" + segment;
    }
    return out;
}

std::string pool_string(const std::string& pool, std::size_t pos) {
    std::string out;
    for (;;) {
        const auto t = static_cast<unsigned char>(pool.at(pos));
        if (t == 0) return out;
        if (t < 128) {
            out += pool.substr(pos + 1, t);
            pos += 1 + t;
        } else {
            const std::uint32_t v = (t - 128u) * 256u + static_cast<unsigned char>(pool.at(pos + 1));
            const std::size_t length = v % 32 + 1;
            const std::size_t back = v / 32 + 1;
            EXPECT_LE(pos - back + length, pos);
            out += pool.substr(pos - back, length);
            pos += 2;
        }
    }
}

std::string raw_inflate(const std::string& data, std::size_t size) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(size + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

TEST(FixtureKitTest, PackageIndexAndBlobRoundTrip) {
    TempDir dir;
    const std::vector<PackageFile> files = {
        {"MMML/compiled.mmml.bin", encode_mmml(minimal_mmml()), 7, true},
        {"MMML/compiled.mmml.map", "map", 7, true},
        {"UI/Atlas/compiled_atlas.png", std::string(3000, 'a'), 12345, false},
        {"UI/Atlas/Icons/compiled_icons.png", "icons", 12345, false},
        {"readme", "top level", 7, true},
    };
    const WrittenPackage written = write_package(dir.path(), files);
    const std::string index = read_text(dir / "ResourcesPackage/Starter/index");
    EXPECT_EQ(index, written.index_bytes);
    EXPECT_EQ(index.substr(0, 4), std::string("\xBA\xC3\xA9\xE6", 4));

    // Decode: the pools give back every path, its reference names the blob.
    const PackageIndex& ix = written.index;
    const auto dirs = directory_entries(ix.directory_pool);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::uint64_t packed = ix.packed_paths[i];
        const std::string d = dirs.at(packed & 0xFFFFFF);
        const std::string path = d + (d.empty() ? "" : "/") + pool_string(ix.name_pool, (packed >> 24) & 0xFFFFFFF) +
                                 pool_string(ix.postfix_pool, packed >> 52);
        EXPECT_EQ(path, files[i].path);
    }
    // Back references were used: the second name reuses the first one's bytes.
    EXPECT_LT(ix.name_pool.size(), std::string("compiledcompiled_atlascompiled_iconsreadme").size());

    EXPECT_EQ(blob_relative_path(record_reference(7, true, 0)), "ResourcesPackage/Starter/0007.blob");
    EXPECT_EQ(blob_relative_path(record_reference(12345, false, 3)), "ResourcesPackage/12345.blob");

    // Blob: the offset table frames each record, unscrambling and raw
    // inflate give back the file.
    for (const auto& f : files) {
        const auto& rec = written.find(f.path);
        const std::string blob = read_text(dir.path() / rec.blob_path);
        EXPECT_EQ(blob.substr(0, 4), std::string("\xBA\xC3\xA9\xE5", 4));
        const auto first = get_le(blob, 4, 4);
        const std::uint32_t record = rec.reference >> 16;
        ASSERT_LT(record, (first - 4) / 4 - 1);
        const auto start = get_le(blob, 4 + 4 * record, 4);
        const auto end = get_le(blob, 8 + 4 * record, 4);
        EXPECT_EQ(start, rec.offset);
        std::string stored = blob.substr(start, end - start);
        EXPECT_EQ(stored, rec.stored);
        test_keystream(stored, start);
        const auto size = get_le(stored, 0, 4);
        EXPECT_EQ(raw_inflate(stored.substr(4), size), f.decoded) << f.path;
    }
    // Scrambling changes the stored bytes; the same inputs give the same files.
    EXPECT_NE(written.find("readme").stored, plain_record("top level"));
    TempDir again;
    EXPECT_EQ(write_package(again.path(), files).index_bytes, written.index_bytes);
    EXPECT_EQ(read_text(again / "ResourcesPackage/12345.blob"), read_text(dir / "ResourcesPackage/12345.blob"));
}

TEST(FixtureKitTest, MmmlContainerFramingNamesAndEncodingSwitches) {
    const MmmlContainer c = minimal_mmml();
    const std::string bytes = encode_mmml(c);
    ASSERT_EQ(bytes.substr(0, 4), "MLB1");
    std::uint64_t total = 28;
    std::vector<std::uint64_t> lengths;
    for (int i = 0; i < 6; ++i) {
        lengths.push_back(get_le(bytes, 4 + 4 * static_cast<std::size_t>(i), 4));
        total += lengths.back();
    }
    EXPECT_EQ(total, bytes.size());

    // Name table: id → text, id 0 the empty default variant.
    auto names = [](const std::string& container) {
        std::map<std::uint32_t, std::string> out;
        std::size_t pos = 28;
        const auto count = get_le(container, pos, 4);
        pos += 4;
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto id = static_cast<std::uint32_t>(get_le(container, pos, 4));
            const auto units = get_le(container, pos + 4, 4);
            std::string text;
            for (std::uint64_t u = 0; u < units; ++u) {
                const auto unit = get_le(container, pos + 8 + 2 * u, 2);
                if (unit < 0x80) text.push_back(static_cast<char>(unit));
            }
            out[id] = text;
            pos += 8 + 2 * units;
        }
        return out;
    };
    const auto plain = names(bytes);
    EXPECT_EQ(plain.at(0), "");
    EXPECT_EQ(plain.at(mmml_name_id(c, {}, "CraftingUI_Altering")), "CraftingUI_Altering");

    // Renumbered ids keep the texts; wider operands lengthen the code only.
    MmmlEncoding renumbered;
    renumbered.first_id = 5000;
    renumbered.stride = 7;
    renumbered.reverse = true;
    const std::string other = encode_mmml(c, renumbered);
    EXPECT_NE(other, bytes);
    std::set<std::string> a;
    std::set<std::string> b;
    for (const auto& [id, t] : plain) a.insert(t);
    for (const auto& [id, t] : names(other)) b.insert(t);
    EXPECT_EQ(a, b);
    MmmlEncoding wide;
    wide.extra_operand_bytes = 2;
    const std::string widened = encode_mmml(c, wide);
    EXPECT_EQ(get_le(widened, 4, 4), lengths[0]);
    EXPECT_GT(get_le(widened, 16, 4), lengths[3]);
    EXPECT_EQ(encode_mmml(c), bytes);

    // Stored lengths can be set on purpose (one byte short).
    std::vector<std::uint32_t> shorter(lengths.begin(), lengths.end());
    shorter[5] -= 1;
    const std::string cut = encode_mmml(c, {}, shorter);
    EXPECT_EQ(get_le(cut, 24, 4) + 1, lengths[5]);
}

}  // namespace
}  // namespace fixtures
