// The bounded reader: ranges, identifiers, strings, layouts, the module
// base, the process checks, both dictionary forms, the file digest cache and
// the type definition index.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using testing::MemoryKit;
namespace fs = std::filesystem;

constexpr std::uint64_t SPARE = 0x120000000000ull;  // a region for raw bytes

TEST(ReaderTest, BoundedReadsAtTheirEdges) {
    MemoryKit k;
    k.image.add_region(SPARE, 4u << 20);
    auto r = k.reader();
    struct Case {
        std::uint64_t address;
        std::size_t size;
        bool in_bounds;
    };
    // In bounds means the process was asked: here an unmapped address then
    // fails as a short read (an OS error), never as a refused range.
    for (const Case& c : {Case{0xFFFF, 1, false}, Case{0x800000000000ull, 1, false}, Case{0x10000, 1, true},
                          Case{0x800000000000ull - 8, 8, true}, Case{SPARE, 0, false}, Case{SPARE, 4194305, false},
                          Case{SPARE, 4194304, true}}) {
        const auto bytes = r->bytes_read();
        const auto failures = r->failures();
        const std::string value = error_text<MemoryValueError>([&] {
            try {
                r->read(c.address, c.size);
            } catch (const MemoryOsError&) {
            }
        });
        if (c.in_bounds) {
            EXPECT_EQ(value, fixtures::NOTHING_THROWN) << std::hex << c.address << " " << c.size;
        } else {
            EXPECT_EQ(value, "Invalid bounded quest memory range.") << std::hex << c.address << " " << c.size;
            EXPECT_EQ(r->bytes_read(), bytes);
            EXPECT_EQ(r->failures(), failures);
        }
    }
    EXPECT_EQ(r->read(SPARE, 4194304), std::string(4194304, '\0'));
}

TEST(ReaderTest, AShortReadIsAnOsErrorCountedWithItsPartialBytes) {
    MemoryKit k;
    k.image.add_region(SPARE, 0x1000);
    auto r = k.reader();
    const auto bytes = r->bytes_read();
    try {
        r->read(SPARE + 0x1000 - 6, 16);
        FAIL() << "a range across a gap was read";
    } catch (const MemoryOsError& e) {
        EXPECT_EQ(e.code(), platform::ERROR_PARTIAL_COPY);
        EXPECT_STREQ(e.what(), "Requested readable quest range unavailable.");
    }
    EXPECT_EQ(r->failures(), 1u);
    EXPECT_EQ(r->bytes_read(), bytes + 6);

    // The same on the fixture process.
    fixtures::FixtureGame game(k.image, k.client.root);
    Reader live(game.pid());
    try {
        live.read(SPARE + 0x1000 - 6, 16);
        FAIL() << "a range across a gap was read";
    } catch (const MemoryOsError& e) {
        EXPECT_EQ(e.code(), platform::ERROR_PARTIAL_COPY);
    }
    EXPECT_EQ(live.failures(), 1u);
    EXPECT_EQ(live.bytes_read(), 6u);
}

TEST(ReaderTest, ARequestedStopFailsEvenAOneByteReadBeforeTouchingAnything) {
    MemoryKit k;
    k.image.add_region(SPARE, 0x1000);
    std::stop_source stop;
    auto r = k.reader(ReaderVariant::Plain, stop.get_token());
    stop.request_stop();
    const auto calls = k.fake.read_calls();
    EXPECT_EQ(error_text<QuestReadCancelled>([&] { r->read(SPARE, 1); }), "퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.");
    EXPECT_EQ(k.fake.read_calls(), calls);
    EXPECT_EQ(r->bytes_read(), 0u);
    EXPECT_EQ(r->failures(), 0u);
}

// Reads wholly inside a window are answered from its bytes without asking
// the process; a read reaching past either end goes to the process, and a
// requested stop still fails a read a window would answer.
TEST(ReaderTest, WindowsAnswerOnlyReadsTheyHoldWhole) {
    MemoryKit k;
    k.image.add_region(SPARE, 0x1000);
    k.image.write(SPARE, std::string("0123456789abcdefXYZ"));
    std::stop_source stop;
    auto r = k.reader(ReaderVariant::Plain, stop.get_token());
    ReadWindows windows;
    windows.add(SPARE, std::string("window-bytes-16b"));
    windows.add(SPARE + 0x100, std::string(8, 'w'));
    r->set_windows(&windows);
    struct Case {
        std::uint64_t address;
        std::size_t size;
        std::string expected;
        bool from_window;
    };
    for (const Case& c : {Case{SPARE, 16, "window-bytes-16b", true}, Case{SPARE + 8, 8, "ytes-16b", true},
                          Case{SPARE + 15, 1, "b", true}, Case{SPARE + 15, 2, "fX", false}, Case{SPARE + 16, 1, "X", false},
                          Case{SPARE + 0xFF, 2, std::string(2, '\0'), false}, Case{SPARE + 0x100, 8, std::string(8, 'w'), true}}) {
        const auto calls = k.fake.read_calls();
        EXPECT_EQ(r->read(c.address, c.size), c.expected) << std::hex << c.address << " " << c.size;
        EXPECT_EQ(k.fake.read_calls() - calls, c.from_window ? 0u : 1u) << std::hex << c.address << " " << c.size;
    }
    stop.request_stop();
    EXPECT_EQ(error_text<QuestReadCancelled>([&] { r->read(SPARE, 1); }), "퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.");
    r->set_windows(nullptr);
}

// Many windows added out of address order, as a map read's batches add
// them: each is found from any byte inside it, a range running past its end
// or lying in a gap is not, and a window added again at the same start
// replaces the first.
TEST(ReaderTest, ManyWindowsAddedOutOfOrderAreEachFoundWhole) {
    ReadWindows windows;
    constexpr std::uint64_t FIRST = 0x10000;
    constexpr std::uint64_t STRIDE = 0x40;  // windows of 0x20 bytes with 0x20-byte gaps
    constexpr std::size_t COUNT = 300;
    const auto bytes_of = [](std::size_t i) { return std::string(0x20, static_cast<char>('A' + i % 26)); };
    for (std::size_t k = 0; k < COUNT; ++k) {
        const std::size_t i = (k * 7) % COUNT;  // 7 and 300 share no factor: every window once
        windows.add(FIRST + STRIDE * i, bytes_of(i));
        // Look-ups between the adds, as a read's batches make them.
        if (k % 50 == 49) {
            const std::size_t earlier = ((k - 20) * 7) % COUNT;
            const auto found = windows.find(FIRST + STRIDE * earlier + 4, 4);
            ASSERT_TRUE(found) << k;
            EXPECT_EQ(*found, bytes_of(earlier)) << k;
        }
    }
    windows.add(FIRST + STRIDE * 123, std::string(0x30, 'z'));
    EXPECT_FALSE(windows.find(FIRST - 1, 1));
    for (std::size_t i = 0; i < COUNT; ++i) {
        const std::uint64_t start = FIRST + STRIDE * i;
        const std::size_t length = i == 123 ? 0x30 : 0x20;
        const std::string expected = i == 123 ? std::string(0x30, 'z') : bytes_of(i);
        for (const auto& [address, size] : {std::pair<std::uint64_t, std::size_t>{start, 8}, {start + 5, 3}, {start + length - 1, 1}}) {
            std::uint64_t at = 0;
            const auto found = windows.find(address, size, &at);
            ASSERT_TRUE(found) << i << " " << std::hex << address;
            EXPECT_EQ(at, start) << i;
            EXPECT_EQ(*found, expected) << i;
        }
        EXPECT_FALSE(windows.find(start + length - 1, 2)) << i;
        EXPECT_FALSE(windows.find(start + length, 1)) << i;
    }
    windows.clear();
    EXPECT_TRUE(windows.empty());
    EXPECT_FALSE(windows.find(FIRST, 1));
}

// A plan is read ahead in one batched call; a run the process no longer
// holds gets no window and does not cost the runs after it theirs. While the
// read-ahead is set, single reads and a walk's batches take what it holds
// and go to the process for the rest, and every range read is recorded;
// read_ranges, the final check's read, always reads the process.
TEST(ReaderTest, AReadAheadAnswersWhatItsBatchHeldAndTheFinalCheckReadsTheProcess) {
    MemoryKit k;
    k.image.add_region(SPARE, 0x1000);
    k.image.add_region(SPARE + 0x3000, 0x1000);
    k.image.write(SPARE, std::string("0123456789abcdef"));
    k.image.write(SPARE + 0x3000, std::string("ABCDEFGH"));
    auto r = k.reader();
    ReadAhead ahead;
    // Two overlapping ranges (one run), an unmapped one, one after it.
    const auto calls = k.fake.read_calls();
    ahead.load(*r, {{SPARE + 4, 8}, {SPARE, 8}, {SPARE + 0x2000, 8}, {SPARE + 0x3000, 8}});
    EXPECT_EQ(k.fake.read_calls() - calls, ahead.batch_calls);
    EXPECT_EQ(ahead.batch_calls, 2u);
    k.image.write(SPARE, std::string("zz"));  // after the batch: the read-ahead holds the old bytes
    r->set_read_ahead(&ahead);
    struct Case {
        std::uint64_t address;
        std::size_t size;
        std::string expected;
        bool from_ahead;
    };
    for (const Case& c : {Case{SPARE, 12, "0123456789ab", true}, Case{SPARE + 10, 2, "ab", true}, Case{SPARE + 10, 4, "abcd", false},
                          Case{SPARE + 0x3000, 8, "ABCDEFGH", true}}) {
        const auto before = k.fake.read_calls();
        EXPECT_EQ(r->read(c.address, c.size), c.expected) << std::hex << c.address << " " << c.size;
        EXPECT_EQ(k.fake.read_calls() - before, c.from_ahead ? 0u : 1u) << std::hex << c.address << " " << c.size;
    }
    EXPECT_THROW(r->read(SPARE + 0x2000, 8), MemoryOsError);

    // A walk's batch: the held range from the read-ahead, the other in one call.
    std::string held(4, '\0');
    std::string other(4, '\0');
    std::vector<platform::ReadRange> walk{{SPARE + 0x3004, held.data(), 4, 0}, {SPARE + 0x100, other.data(), 4, 0}};
    auto before = k.fake.read_calls();
    r->read_ranges_ahead(walk);
    EXPECT_EQ(k.fake.read_calls() - before, 1u);
    EXPECT_EQ(held, "EFGH");
    EXPECT_EQ(other, std::string(4, '\0'));
    EXPECT_EQ(ahead.plan(), (std::vector<ReadAhead::Range>{{SPARE, 12},
                                                           {SPARE + 0x0a, 2},
                                                           {SPARE + 0x0a, 4},
                                                           {SPARE + 0x100, 4},
                                                           {SPARE + 0x2000, 8},
                                                           {SPARE + 0x3000, 8},
                                                           {SPARE + 0x3004, 4}}));

    // The final check's read sees the process as it is now.
    std::string now(2, '\0');
    std::vector<platform::ReadRange> check{{SPARE, now.data(), 2, 0}};
    before = k.fake.read_calls();
    r->read_ranges(check);
    EXPECT_EQ(k.fake.read_calls() - before, 1u);
    EXPECT_EQ(now, "zz");
    r->set_read_ahead(nullptr);
    EXPECT_EQ(r->read(SPARE, 2), "zz");
}

// A kept plan is the distinct ranges of the last walk, in address order; a
// walk touching the same ranges again leaves it as it is, and any other walk,
// process or plan given outright replaces it.
TEST(ReaderTest, AKeptPlanFollowsTheLastWalkOfItsProcess) {
    using Ranges = std::vector<ReadAhead::Range>;
    ReadPlans plans;
    ReadAhead walk;
    const auto kept = [&plans](std::uint32_t pid) { return plans.plan(pid, "t0"); };
    walk.touched = {{SPARE + 8, 4}, {SPARE, 8}, {SPARE + 8, 4}};
    plans.keep(7, "t0", walk);
    EXPECT_EQ(kept(7), (Ranges{{SPARE, 8}, {SPARE + 8, 4}}));
    EXPECT_EQ(plans.plan(7, "t1"), Ranges{});
    EXPECT_EQ(kept(8), Ranges{});
    plans.keep(7, "t0", walk);
    EXPECT_EQ(kept(7), (Ranges{{SPARE, 8}, {SPARE + 8, 4}}));
    walk.touched = {{SPARE + 16, 2}};
    plans.keep(7, "t0", walk);
    EXPECT_EQ(kept(7), (Ranges{{SPARE + 16, 2}}));
    plans.keep(7, "t0", Ranges{{SPARE + 32, 4}});
    EXPECT_EQ(kept(7), (Ranges{{SPARE + 32, 4}}));
    plans.keep(7, "t0", walk);
    EXPECT_EQ(kept(7), (Ranges{{SPARE + 16, 2}}));
    plans.keep(8, "t0", walk);
    EXPECT_EQ(kept(7), Ranges{});
    EXPECT_EQ(kept(8), (Ranges{{SPARE + 16, 2}}));
    walk.touched.clear();
    plans.keep(8, "t0", walk);
    EXPECT_EQ(kept(8), Ranges{});
}

TEST(ReaderTest, IdentifiersAndStrings) {
    MemoryKit k;
    k.image.add_region(SPARE, 0x10000);
    auto r = k.reader();
    auto id = [&](std::uint64_t at, const std::string& bytes, bool allow_empty) {
        k.image.write(at, bytes + std::string(192 - std::min<std::size_t>(bytes.size(), 192), '\0'));
        return error_text([&] { r->ascii(at, allow_empty); });
    };
    EXPECT_EQ(id(SPARE, std::string(180, 'a'), false), fixtures::NOTHING_THROWN);
    EXPECT_EQ(r->ascii(SPARE), std::string(180, 'a'));
    EXPECT_EQ(id(SPARE + 0x200, std::string(181, 'a'), false), "Invalid bounded class/field identifier.");
    EXPECT_EQ(id(SPARE + 0x400, std::string(192, 'a'), false), "Invalid bounded class/field identifier.");
    EXPECT_EQ(id(SPARE + 0x600, "", true), fixtures::NOTHING_THROWN);
    EXPECT_EQ(id(SPARE + 0x800, "", false), "Invalid bounded class/field identifier.");
    k.image.write(SPARE + 0xA00, std::string("ab\x80") + std::string(189, '\0'));
    EXPECT_THROW(r->ascii(SPARE + 0xA00), MemoryDecodeError);

    EXPECT_EQ(r->string(k.b.string("")), "");
    EXPECT_EQ(r->string(k.b.string(std::string(8192, 'x'))), std::string(8192, 'x'));
    EXPECT_EQ(error_text<MemoryValueError>([&] { r->string(k.b.string(std::string(8193, 'x'))); }), "Quest text length out of bounds.");
    EXPECT_EQ(r->string(k.b.string("모험가 😀")), "모험가 😀");
    EXPECT_THROW(r->string(k.b.string_utf16(std::string("\x00\xD8\x41\x00", 4))), MemoryDecodeError);
    EXPECT_EQ(r->string(0), std::nullopt);
    EXPECT_EQ(error_text<MemoryValueError>([&] { r->string(k.b.object(k.b.object_class())); }), "Quest string object type not verified.");
}

TEST(HexAddressTest, WritesWhatPrintfWritesForEveryDigitCount) {
    // Each width from one digit to sixteen, every digit value, and both ends.
    const std::uint64_t values[] = {0,
                                    1,
                                    0x9,
                                    0xa,
                                    0xf,
                                    0x10,
                                    0xff,
                                    0x100,
                                    0x1234,
                                    0xabcdef,
                                    0x7fffffff,
                                    0x80000000,
                                    0x100000000ull,
                                    0x120000000000ull,
                                    0x0123456789abcdefull,
                                    0xfedcba9876543210ull,
                                    0x8000000000000000ull,
                                    ~0ull};
    for (const std::uint64_t value : values) {
        char expected[24];
        std::snprintf(expected, sizeof expected, "0x%llx", static_cast<unsigned long long>(value));
        EXPECT_EQ(hex_address(value), expected) << value;
    }
}

TEST(ReaderTest, LayoutsCheckCountsOwnersOffsetsAndTheCachedNames) {
    MemoryKit k;
    fixtures::ClassDesc s;
    s.name = "Thing";
    s.namespace_ = "Game";
    s.fields = {{"a", fixtures::T_I4, 16}, {"b", fixtures::T_OBJECT, -1}};
    const std::uint64_t thing = k.b.klass(s);
    const std::vector<std::string> ab = {"a", "b"};
    const std::vector<std::string> ac = {"a", "c"};
    const std::vector<std::string> one = {"a"};
    auto plain = k.reader();
    const ClassLayout& l = plain->layout(thing, &ab);
    EXPECT_EQ(l.fields[1].offset, -1);
    EXPECT_EQ(l.fields[1].type_code, 28);
    EXPECT_EQ(l.name, "Thing");
    // A cache hit with another list is refused; an empty list checks nothing.
    EXPECT_EQ(error_text<MemoryValueError>([&] { plain->layout(thing, &ac); }), "Class fields differ from current file metadata.");
    const std::vector<std::string> none;
    EXPECT_NO_THROW(plain->layout(thing, &none));
    auto fresh = k.reader();
    EXPECT_EQ(error_text<MemoryValueError>([&] { fresh->layout(thing, &ac); }), "Runtime field identifier not in the current quest plan.");
    auto count_plain = k.reader();
    char expected_text[160];
    std::snprintf(expected_text, sizeof expected_text,
                  "Runtime class field count not verified: Game.Thing; actual=2, expected=1, klass=0x%llx",
                  static_cast<unsigned long long>(thing));
    EXPECT_EQ(error_text<MemoryValueError>([&] { count_plain->layout(thing, &one); }), expected_text);
    auto count_extended = k.reader(ReaderVariant::Extended);
    EXPECT_EQ(error_text<MemoryValueError>([&] { count_extended->layout(thing, &one); }), "Runtime class field count not verified.");

    // Offsets beyond 65,536 and a foreign owner are refused.
    fixtures::ClassDesc far = s;
    far.name = "Far";
    far.fields = {{"a", fixtures::T_I4, 65537}};
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.reader()->layout(k.b.klass(far)); }), "Runtime field offset not verified: Far");
    fixtures::ClassDesc foreign = s;
    foreign.name = "Foreign";
    foreign.fields = {{"a", fixtures::T_I4, 16, 0, 0, false, k.b.object_class()}};
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.reader()->layout(k.b.klass(foreign)); }), "Runtime field ownership not verified: Foreign");
}

TEST(ClassFactsTest, ReadersOfOneProcessLearnItsClassesOnceAndAnotherProcessStartsAfresh) {
    MemoryKit k;
    fixtures::ClassDesc s;
    s.name = "Thing";
    s.namespace_ = "Game";
    s.fields = {{"a", fixtures::T_I4, 16}, {"b", fixtures::T_OBJECT, 24}};
    const std::uint64_t thing = k.b.klass(s);
    fixtures::ClassDesc o = s;
    o.name = "Other";
    const std::uint64_t other = k.b.klass(o);
    const auto facts = std::make_shared<ClassFacts>();
    const auto learn = [&](Reader& r) {
        std::vector<std::string> seen = {r.class_name(thing).first, r.layout(thing).name, std::to_string(r.field_count(thing))};
        const FieldEntry b = r.field_entry(thing, 1);
        seen.insert(seen.end(), {b.name, std::to_string(b.offset), std::to_string(r.field_type_code(thing, 1))});
        return seen;
    };
    const std::vector<std::string> expected = {"Thing", "Thing", "2", "b", "24", "28"};

    auto first = k.reader();
    first->share_class_facts(facts);
    EXPECT_EQ(learn(*first), expected);
    // A second reader of the same process reads none of it again.
    auto second = k.reader();
    second->share_class_facts(facts);
    const auto calls = k.fake.read_calls();
    EXPECT_EQ(learn(*second), expected);
    EXPECT_EQ(k.fake.read_calls(), calls);
    // A reader without the facts reads them itself.
    EXPECT_EQ(learn(*k.reader()), expected);
    EXPECT_GT(k.fake.read_calls(), calls);

    // The same id with another start is another process: what the facts
    // held of the old one is dropped, and the class is read as it is now.
    k.b.u64(thing + 16, k.image.read_u64(other + 16));
    k.image.creation += 10'000'000;
    auto later = k.reader();
    later->share_class_facts(facts);
    EXPECT_EQ(later->class_name(thing).first, "Other");
}

TEST(ClassFactsTest, ReadersOfOneProcessFindItsGameModuleOnceAndAFailedLookupIsNotKept) {
    MemoryKit k;
    const auto facts = std::make_shared<ClassFacts>();
    const auto shared_reader = [&] {
        auto r = k.reader();
        r->share_class_facts(facts);
        return r;
    };
    // A failed walk of the module list is not remembered.
    k.fake.fail_module_query(platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(error_text<MemoryOsError>([&] { shared_reader()->module_base(); }), "Read-only game module query failed.");
    k.fake.fail_module_query(platform::ERROR_SUCCESS);
    const auto found = shared_reader()->module_base();
    EXPECT_NE(found.first, 0u);

    // With the module list now refused, a later reader of the same process
    // still has the module; a reader without the facts asks the process.
    k.fake.fail_module_query(platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(shared_reader()->module_base(), found);
    EXPECT_EQ(error_text<MemoryOsError>([&] { k.reader()->module_base(); }), "Read-only game module query failed.");
    // Another start of the same id is another process: it is looked up again.
    k.image.creation += 10'000'000;
    EXPECT_EQ(error_text<MemoryOsError>([&] { shared_reader()->module_base(); }), "Read-only game module query failed.");
}

TEST(ClassFactsTest, AClassFoundInItsSlotIsKeptForItsProcessOnly) {
    MemoryKit k;
    fixtures::ClassDesc s;
    s.name = "Thing";
    s.namespace_ = "Game";
    s.fields = {{"a", fixtures::T_I4, 16}};
    const auto fresh_thing = [&] { return k.b.klass(s); };  // same name, another class record
    constexpr std::uint64_t FIRST = 0x5100, SECOND = 0x5108;
    const std::uint64_t thing = fresh_thing();
    k.b.slot(FIRST, 0);  // not loaded yet
    k.b.slot(SECOND, thing);
    const nlohmann::json entry = k.b.declaration_row(thing, {}, {FIRST, SECOND});
    const auto facts = std::make_shared<ClassFacts>();
    const auto shared_reader = [&] {
        auto r = k.reader();
        r->share_class_facts(facts);
        return r;
    };
    const auto reads_of = [&](Reader& r) {
        const auto calls = k.fake.read_calls();
        const std::uint64_t found = detail::class_of(r, k.b.base(), entry);
        return std::make_pair(found, k.fake.read_calls() - calls);
    };
    EXPECT_EQ(reads_of(*shared_reader()).first, thing);
    // A later session of the same process reads only the slot that was
    // empty; the class found in the other is taken as kept.
    EXPECT_EQ(reads_of(*shared_reader()), std::make_pair(thing, std::size_t{1}));
    // The earlier slot, once loaded, is still asked first, and then kept too.
    const std::uint64_t loaded = fresh_thing();
    k.b.slot(FIRST, loaded);
    EXPECT_EQ(reads_of(*shared_reader()).first, loaded);
    EXPECT_EQ(reads_of(*shared_reader()), std::make_pair(loaded, std::size_t{0}));

    // Another process, whatever part of its identity differs, reads its own
    // slots: the class records of the old one are not taken.
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    for (const Case& c : {Case{"the id reused by another start", [&] { k.image.creation += 10'000'000; }},
                          Case{"another image file", [&] { k.image.image_path = (k.dir / "copy" / "MabinogiMobile.exe").string(); }},
                          Case{"another id", [&] { k.image.pid += 1; }}}) {
        SCOPED_TRACE(c.what);
        const std::uint64_t now = fresh_thing();
        k.b.slot(FIRST, now);
        c.change();
        EXPECT_EQ(detail::class_of(*shared_reader(), k.b.base(), entry), now);
        // A reader without the facts keeps nothing and reads the slot itself.
        const std::uint64_t moved = fresh_thing();
        k.b.slot(FIRST, moved);
        EXPECT_EQ(detail::class_of(*k.reader(), k.b.base(), entry), moved);
        EXPECT_EQ(detail::class_of(*shared_reader(), k.b.base(), entry), now);
    }
}

TEST(ReaderTest, TheGameIsConfirmedByItsImageNameAndAFailedOpenClosesNothingLeft) {
    struct Case {
        std::string image;
        std::string error;
    };
    for (const Case& c : {Case{"C:\\Nexon\\MabinogiMobile\\MABINOGIMOBILE.EXE", fixtures::NOTHING_THROWN},
                          Case{"C:\\Nexon\\MabinogiMobile\\MabinogiMobile_CLI.exe", "Selected process is not the requested game."}}) {
        MemoryKit k;
        k.image.image_path = c.image;
        EXPECT_EQ(error_text([&] { k.reader(); }), c.error);
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
    MemoryKit k;
    k.fake.fail_times(platform::ERROR_ACCESS_DENIED);
    EXPECT_EQ(error_text<MemoryOsError>([&] { k.reader(); }), "Cannot confirm game process creation time.");
    EXPECT_EQ(k.fake.open_handles(), 0u);
    k.fake.fail_open(platform::ERROR_ACCESS_DENIED);
    try {
        k.reader(ReaderVariant::Extended);
        FAIL();
    } catch (const MemoryOsError& e) {
        EXPECT_EQ(e.code(), 5u);
        EXPECT_STREQ(e.what(), "게임 읽기 권한이 없습니다. 관리자 읽기로 다시 불러와 주세요.");
    }
    EXPECT_EQ(error_text<MemoryOsError>([&] { k.reader(); }), "현재 권한으로 게임 자료를 읽을 수 없습니다. 권한 변경/자동 재시도는 하지 않습니다.");
    // The creation time in its text form, microseconds kept.
    MemoryKit t;
    EXPECT_EQ(t.reader()->started_at_text(), "2026-01-02T03:04:05.678901+00:00");
    t.image.creation = platform::FILETIME_UNIX_EPOCH + 17'673'230'450'000'000ull;
    EXPECT_EQ(t.reader()->started_at_text(), "2026-01-02T03:04:05+00:00");
}

TEST(ReaderTest, ModuleBaseFindsGameAssemblyInAnyLetterCase) {
    {
        MemoryKit k;
        auto r = k.reader();
        const auto [base, path] = r->module_base();
        EXPECT_EQ(base, k.b.base());
        EXPECT_EQ(path, k.client.game_assembly().string());
        k.fake.force_module_count(4097);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { r->module_base(); }), "Module query exceeded its bounded buffer.");
        k.fake.fail_module_query(platform::ERROR_ACCESS_DENIED);
        EXPECT_EQ(error_text<MemoryOsError>([&] { r->module_base(); }), "Read-only game module query failed.");
    }
    {
        MemoryKit k;
        const fs::path upper = k.dir / "other" / "GAMEASSEMBLY.DLL";
        fixtures::write_text(upper, "x");
        k.image.add_file_region(0x190000000000ull, upper, 0, 1);
        k.image.add_module(0x190000000000ull, upper);
        // The real one cannot be named; the upper-case one is found.
        auto r = k.reader();
        k.fake.fail_module_name(k.b.base());
        EXPECT_EQ(r->module_base().first, 0x190000000000ull);
    }
    {
        fixtures::TempDir dir;
        fixtures::MemoryImage image;
        image.add_region(SPARE, 0x1000);
        fixtures::FakeProcess fake(image);
        Reader r(image.pid, {}, ReaderVariant::Plain, &fake);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { r.module_base(); }), "GameAssembly module not found in the selected game.");
    }
}

// Dictionary builders with their bound words patched afterwards.
struct DictionaryCase {
    std::string what;
    std::function<void(MemoryKit&, std::uint64_t dict)> patch;
    std::string error;
};

TEST(ReaderTest, DenseDictionariesAtTheirBounds) {
    auto run = [](const DictionaryCase& c, int depth = 1, bool byte_keys = false) {
        MemoryKit k;
        const std::uint64_t item = k.b.object_class();
        const std::uint64_t keys = byte_keys ? k.b.value_class("Boolean") : k.b.value_class("UInt64");
        const std::uint64_t dict = k.b.mm_dictionary(keys, byte_keys ? 1 : 8, item, {{1, 0}, {2, 0}}, depth);
        if (c.patch) c.patch(k, dict);
        return error_text([&] { k.reader()->dictionary(dict); });
    };
    auto set_count = [](std::int32_t n) { return [n](MemoryKit& k, std::uint64_t d) { k.image.write_i32(d + 24, n); }; };
    auto set_lengths = [](std::uint64_t n) {
        return [n](MemoryKit& k, std::uint64_t d) {
            k.image.write_u64(k.image.read_u64(d + 16) + 24, n);
            k.image.write_u64(k.image.read_u64(d + 32) + 24, n);
        };
    };
    auto both = [](auto a, auto b) { return [a, b](MemoryKit& k, std::uint64_t d) { a(k, d); b(k, d); }; };
    auto stride = [](std::uint32_t n) {
        return [n](MemoryKit& k, std::uint64_t d) { k.image.write_u32(k.image.read_u64(k.image.read_u64(d + 16)) + 256, n); };
    };
    const std::vector<DictionaryCase> cases = {
        {"count 20,000", both(set_count(20000), set_lengths(20000)), fixtures::NOTHING_THROWN},
        {"count 20,001", both(set_count(20001), set_lengths(20001)), "Manual quest dictionary count invalid."},
        {"count -1", set_count(-1), "Manual quest dictionary count invalid."},
        {"length 30,000", set_lengths(30000), fixtures::NOTHING_THROWN},
        {"length 30,001", set_lengths(30001), "Manual quest array bounds not verified."},
        {"length below count", set_lengths(1), "Manual quest array bounds not verified."},
        {"stride 4,096", stride(4096), fixtures::NOTHING_THROWN},
        {"stride 4,097", stride(4097), "Manual quest array bounds not verified."},
        {"stride 0", stride(0), "Manual quest array bounds not verified."},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c), c.error) << c.what;
    EXPECT_EQ(run({"stride 1", nullptr, ""}, 1, true), fixtures::NOTHING_THROWN);
    EXPECT_EQ(run({"base five levels up", nullptr, ""}, 5), fixtures::NOTHING_THROWN);
    EXPECT_EQ(run({"base six levels up", nullptr, ""}, 6), "Manual dictionary base not confirmed.");

    MemoryKit k;
    const std::uint64_t dict = k.b.mm_dictionary(k.b.value_class("UInt64"), 8, k.b.object_class(), {{7, 0x1234}});
    const DictionaryDescriptor d = k.reader()->dictionary(dict);
    EXPECT_TRUE(d.manual_dense);
    EXPECT_EQ(d.count, 1);
    EXPECT_EQ(d.count_offset, 24);
    EXPECT_EQ(d.version_offset, 40);
    EXPECT_EQ(d.keys.name, "UInt64[]");
    EXPECT_EQ(d.keys.stride, 8u);
    EXPECT_EQ(d.values.element_layout->name, "Object");
    const auto j = d.to_json();
    EXPECT_EQ(j["kind"], "manual_dense");
    EXPECT_EQ(j["arrays"]["values"]["name"], "Object[]");
}

TEST(ReaderTest, StandardDictionariesAtTheirBounds) {
    auto run = [](std::vector<fixtures::Il2cppBuilder::DictionaryEntry> entries,
                  const std::function<void(MemoryKit&, std::uint64_t)>& patch) {
        MemoryKit k;
        const std::uint64_t dict = k.b.dictionary(entries, 4, 24);
        if (patch) patch(k, dict);
        DictionaryDescriptor d;
        const std::string e = error_text([&] { d = k.reader()->dictionary(dict); });
        return std::make_pair(e, d);
    };
    const auto ok = run({{1, 0x10}, {2, 0, true}, {3, 0x30}}, nullptr);
    EXPECT_EQ(ok.first, fixtures::NOTHING_THROWN);
    EXPECT_EQ(ok.second.used, 3);
    EXPECT_EQ(ok.second.free, 1);
    EXPECT_EQ(ok.second.count, 2);
    EXPECT_EQ(ok.second.stride, 24u);
    auto set = [](std::uint64_t off, std::int32_t v) { return [off, v](MemoryKit& k, std::uint64_t d) { k.image.write_i32(d + off, v); }; };
    EXPECT_EQ(run({{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, set(40, 6)).first, "Quest dictionary count out of bounds.");
    EXPECT_EQ(run({{1, 0}}, set(32, 20001)).first, "Quest dictionary count out of bounds.");
    const auto empty = run({}, nullptr);
    EXPECT_EQ(empty.first, fixtures::NOTHING_THROWN);
    EXPECT_EQ(empty.second.count, 0);
    EXPECT_FALSE(empty.second.length.has_value());
    EXPECT_FALSE(empty.second.to_json().contains("stride"));
    EXPECT_EQ(run({}, set(32, 1)).first, "Nonempty quest dictionary has no entries.");
    EXPECT_EQ(run({{1, 0}}, [](MemoryKit& k, std::uint64_t d) { k.image.write_u64(k.image.read_u64(d + 24) + 24, 30001); }).first,
              "Quest entry array length/stride invalid.");
    EXPECT_EQ(run({{1, 0}}, [](MemoryKit& k, std::uint64_t d) {
                  k.image.write_u32(k.image.read_u64(k.image.read_u64(d + 24)) + 256, 7);
              }).first,
              "Quest entry array length/stride invalid.");
    MemoryKit k;
    const std::uint64_t list = k.b.list(k.b.object_class(), {});
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.reader()->dictionary(list); }), "Quest collection is System.Collections.Generic.List`1");
}

TEST(MetadataPathTest, FollowsEveryImageAskedInTurn) {
    // Asked in this order: repeats, an image changed in one letter, another
    // separator, no folder at all, and an earlier image again.
    const fs::path tail = fs::path("MabinogiMobile_Data") / "il2cpp_data" / "Metadata" / "global-metadata.dat";
    const struct {
        std::string image;
        fs::path folder;
    } asked[] = {
        {"C:\\Game\\Client.exe", "C:\\Game"},
        {"C:\\Game\\Client.exe", "C:\\Game"},
        {"C:\\Gamf\\Client.exe", "C:\\Gamf"},
        {"/opt/game/Client.exe", "/opt/game"},
        {"/opt/game/Client.exe", "/opt/game"},
        {"Client.exe", "."},
        {"C:\\Game\\Client.exe", "C:\\Game"},
        {"C:/Game\\sub/Client.exe", "C:/Game\\sub"},
    };
    for (const auto& row : asked) {
        SCOPED_TRACE(row.image);
        EXPECT_EQ(metadata_path_for(row.image), row.folder / tail);
    }
}

TEST(FileSha256Test, CachesByIdentityAndRefusesAFileChangedWhileHashed) {
    fixtures::TempDir dir;
    const fs::path a = dir / "a.bin";
    fixtures::write_text(a, "alpha");
    const auto start = file_sha256_hash_count();
    EXPECT_EQ(file_sha256(a), base::sha256_hex("alpha"));
    EXPECT_EQ(file_sha256(a), base::sha256_hex("alpha"));
    EXPECT_EQ(file_sha256_hash_count(), start + 1);

    // Replaced by a file of the same size and modification time: a new
    // identity, so it is hashed again.
    const auto before = platform::file_identity(a);
    const fs::path b = dir / "b.bin";
    fixtures::write_text(b, "bravo");
    fs::last_write_time(b, fs::last_write_time(a));
    fs::rename(b, a);
    const auto after = platform::file_identity(a);
    ASSERT_EQ(before->size, after->size);
    ASSERT_EQ(before->modified_ns, after->modified_ns);
    EXPECT_EQ(file_sha256(a), base::sha256_hex("bravo"));
    EXPECT_EQ(file_sha256_hash_count(), start + 2);

    // Changed while hashed: refused and not cached.
    const fs::path c = dir / "c.bin";
    fixtures::write_text(c, "charlie");
    set_file_sha256_observer([&](const fs::path&) { fixtures::write_text(c, "changed"); });
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { file_sha256(c); }), MSG_CLIENT_FILE_CHANGED);
    set_file_sha256_observer({});
    EXPECT_EQ(file_sha256(c), base::sha256_hex("changed"));
    EXPECT_EQ(file_sha256_hash_count(), start + 4);

    // Sixteen entries at most, the oldest dropped first.
    fixtures::TempDir many;
    for (int i = 0; i < 17; ++i) fixtures::write_text(many / std::to_string(i), std::to_string(i));
    for (int i = 0; i < 17; ++i) file_sha256(many / std::to_string(i));
    const auto filled = file_sha256_hash_count();
    file_sha256(many / "16");
    EXPECT_EQ(file_sha256_hash_count(), filled);
    file_sha256(many / "0");
    EXPECT_EQ(file_sha256_hash_count(), filled + 1);
}

// A path asked again is answered for the file it leads to now, whether a
// link to the file or a link to its folder moved in between.
TEST(FileSha256Test, APathAskedAgainAnswersForTheFileItLeadsToNow) {
    fixtures::TempDir dir;
    for (const char* folder : {"one", "two"}) fixtures::write_text(dir / folder / "client.bin", std::string(folder) + "-bytes");
    const fs::path file_link = dir / "file-link";
    const fs::path folder_link = dir / "folder-link";
    const auto point = [](const fs::path& link, const fs::path& target, bool folder) {
        fs::remove(link);
        if (folder) {
            fs::create_directory_symlink(target, link);
        } else {
            fs::create_symlink(target, link);
        }
    };
    struct Case {
        std::string what;
        fs::path asked;
        bool folder;
    };
    const std::vector<Case> cases = {{"a link to the file", file_link, false}, {"a link to its folder", folder_link / "client.bin", true}};
    for (const Case& c : cases) {
        const fs::path link = c.folder ? folder_link : file_link;
        const auto target = [&](const char* folder) { return c.folder ? dir / folder : dir / folder / "client.bin"; };
        point(link, target("one"), c.folder);
        EXPECT_EQ(file_sha256(c.asked), base::sha256_hex("one-bytes")) << c.what;
        const auto hashes = file_sha256_hash_count();
        EXPECT_EQ(file_sha256(c.asked), base::sha256_hex("one-bytes")) << c.what;
        point(link, target("two"), c.folder);
        EXPECT_EQ(file_sha256(c.asked), base::sha256_hex("two-bytes")) << c.what;
        point(link, target("one"), c.folder);
        EXPECT_EQ(file_sha256(c.asked), base::sha256_hex("one-bytes")) << c.what;
        EXPECT_EQ(file_sha256_hash_count(), hashes + (c.folder ? 0 : 1)) << c.what;
    }
}

// A session over a reader that records what it watched.
struct RecordingSession final : WatchedSession {
    Reader& reader;
    nlohmann::json plan_doc;
    std::uint64_t base_address;
    std::vector<std::pair<std::uint64_t, std::size_t>> watched;
    RecordingSession(Reader& r, nlohmann::json plan, std::uint64_t b) : reader(r), plan_doc(std::move(plan)), base_address(b) {}
    const nlohmann::json& plan() const override { return plan_doc; }
    std::uint64_t base() const override { return base_address; }
    std::string watch(std::uint64_t a, std::size_t n) override {
        watched.emplace_back(a, n);
        return reader.read(a, n);
    }
};

TEST(TypeDefinitionIndexTest, ComputesTheIndexFromTheHandleAndWatchesEveryWord) {
    MemoryKit k;
    EXPECT_EQ(fixtures::synthetic_game_assembly_sha256(), PINNED_GAME_ASSEMBLY_SHA256);
    EXPECT_EQ(fixtures::synthetic_metadata_sha256(), PINNED_METADATA_SHA256);
    const std::uint64_t first = k.b.klass({.name = "First", .namespace_ = "Game", .type_index = 0});
    const std::uint64_t last = k.b.klass({.name = "Last", .namespace_ = "Game", .type_index = k.b.layout().table_capacity - 1});
    auto r = k.reader();
    RecordingSession s(*r, fixtures::Il2cppBuilder::pins(), k.b.base());
    EXPECT_EQ(type_definition_index(s, k.b.class_type(first)), 0u);
    EXPECT_EQ(type_definition_index(s, k.b.class_type(last)), k.b.layout().table_capacity - 1);
    const std::vector<std::pair<std::uint64_t, std::size_t>> words = {
        {k.b.class_type(first), 12}, {k.b.base() + METADATA_HEADER_SLOT_RVA, 8}, {k.b.base() + METADATA_DATA_SLOT_RVA, 8},
        {k.b.metadata_start() + 160, 8}};
    EXPECT_EQ(std::vector(s.watched.begin(), s.watched.begin() + 4), words);

    struct Case {
        std::string what;
        std::uint64_t handle;
        std::string error;
    };
    const std::uint64_t int32 = k.b.value_class("Int32");
    const std::vector<Case> cases = {
        {"a value type", k.b.class_type(int32), fixtures::NOTHING_THROWN},
        {"a generic instance", k.b.generic_instance_type(first, last), "Current type is not a definition handle"},
        {"a primitive", k.b.type_record(fixtures::T_I4, k.b.definition_address(3)), "Current type is not a definition handle"},
        {"four bytes off", k.b.type_record(fixtures::T_CLASS, k.b.definition_address(3) + 4), "Current type handle is outside the definition table"},
        {"below the table", k.b.type_record(fixtures::T_CLASS, k.b.metadata_start() + 8), "Current type handle is outside the definition table"},
        {"past the end", k.b.type_record(fixtures::T_CLASS, k.b.definition_address(k.b.layout().table_capacity)),
         "Current type handle is outside the definition table"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { type_definition_index(s, c.handle); }), c.error) << c.what;
    EXPECT_EQ(type_definition_index(s, k.b.class_type(int32)), 136776u);

    // Another revision's pins refuse before any read.
    RecordingSession other(*r, fixtures::Il2cppBuilder::pins(2), k.b.base());
    EXPECT_EQ(error_text<MemoryValueError>([&] { type_definition_index(other, k.b.class_type(first)); }),
              "Current type definition source revision differs");
    EXPECT_TRUE(other.watched.empty());
    // A table whose size is not a whole number of records.
    k.image.write_u32(k.b.metadata_start() + 164, 88 * 10 + 4);
    EXPECT_EQ(error_text<MemoryValueError>([&] { type_definition_index(s, k.b.class_type(first)); }),
              "Current type definition table extent differs");
}

}  // namespace
}  // namespace mini_torvek
