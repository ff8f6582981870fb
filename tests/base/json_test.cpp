#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_same.hpp"
#include "base/json_text.hpp"
#include "fixtures/temp_dir.hpp"

namespace {
using nlohmann::json;

struct Refusal {
    const char* name;
    std::string text;
};

TEST(StrictJson, RefusesWhatIsNotStrictJson) {
    const std::vector<Refusal> cases = {
        {"duplicate top-level key", R"({"a":1,"a":2})"},
        {"duplicate nested key", R"({"a":{"b":[{"c":1,"c":1}]}})"},
        {"NaN literal", R"({"a":NaN})"},
        {"Infinity literal", R"([Infinity])"},
        {"negative infinity", R"([-Infinity])"},
        {"float overflow", R"({"a":1e999})"},
        {"negative float overflow", R"([-1e999])"},
        {"integer beyond 64 bits", R"([123456789012345678901234567890])"},
        {"invalid UTF-8 in a string", std::string("[\"\xff\"]")},
        {"overlong UTF-8", std::string("[\"\xc0\xaf\"]")},
        {"encoded surrogate", std::string("[\"\xed\xa0\x80\"]")},
        {"lone escaped surrogate", R"(["\ud800"])"},
        {"byte-order mark", std::string("\xef\xbb\xbf{}")},
        {"trailing comma", R"({"a":1,})"},
        {"trailing text", R"({} x)"},
        {"comment", "{/*x*/}"},
        {"single quotes", "{'a':1}"},
        {"empty document", ""},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(base::parse_strict(c.text), base::JsonError) << c.name;
    }
}

TEST(StrictJson, EachRefusalCarriesItsKindAndTheOffendingText) {
    using base::JsonFault;
    struct Case {
        std::string text;
        JsonFault fault;
        std::string detail;
    };
    base::StrictJsonLimits small;
    small.max_bytes = 64;
    small.max_depth = 2;
    const Case cases[] = {
        {"{\"a\":", JsonFault::syntax, ""},
        {"[\"\xff\"]", JsonFault::invalid_utf8, ""},
        {"[\"\\udc00\"]", JsonFault::invalid_utf8, ""},
        {R"({"k":1,"k":2})", JsonFault::duplicate_key, "k"},
        {"[NaN]", JsonFault::non_finite, "NaN"},
        {"[Infinity]", JsonFault::non_finite, "Infinity"},
        {"[-Infinity]", JsonFault::non_finite, "-Infinity"},
        {"[1e400]", JsonFault::non_finite, "1e400"},
        {"[100000000000000000000]", JsonFault::integer_range, "100000000000000000000"},
        {"[[[1]]]", JsonFault::too_deep, ""},
        {std::string(65, ' ') + "1", JsonFault::too_large, ""},
        {"[1] x", JsonFault::trailing_text, ""},
        {"\xEF\xBB\xBF[]", JsonFault::byte_order_mark, ""},
    };
    for (const auto& c : cases) {
        try {
            base::parse_strict(c.text, small);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const base::JsonError& e) {
            EXPECT_EQ(e.fault(), c.fault) << c.text << ": " << e.what();
            EXPECT_EQ(e.detail(), c.detail) << c.text;
        }
    }
}

TEST(StrictJson, AcceptsOrdinaryDocumentsAndKeepsNumberKinds) {
    const json v = base::parse_strict(R"({"i":-3,"u":18446744073709551615,"f":1.0,"s":"한글","b":true,"n":null,
        "a":[{"x":1},{"x":1}],"big":1e308})");
    EXPECT_TRUE(v["i"].is_number_integer());
    EXPECT_TRUE(v["u"].is_number_unsigned());
    EXPECT_TRUE(v["f"].is_number_float());
    EXPECT_TRUE(v["b"].is_boolean());
    EXPECT_EQ(v["s"], "한글");
    EXPECT_EQ(v["a"].size(), 2u);  // equal keys in sibling objects are not duplicates
}

TEST(StrictJson, NumbersReadLikeNlohmannsParser) {
    // Beyond the smallest subnormal a float reads as zero; only overflow is refused.
    const std::vector<std::string> texts = {"[1e-400]", "[-2e-324]", "[0.0000000000000000000000000000001e-300]",
                                            "[5e-324]", "[1.7976931348623157e308]", "[-0]", "[0e999999]",
                                            "[-9223372036854775808]", "[12.5E+3]", "[100000000000000000000.0]"};
    for (const auto& text : texts) {
        const json strict = base::parse_strict(text);
        const json plain = json::parse(text);
        EXPECT_EQ(strict, plain) << text;
        EXPECT_EQ(strict[0].type(), plain[0].type()) << text;
        EXPECT_EQ(std::signbit(strict[0].get<double>()), std::signbit(plain[0].get<double>())) << text;
    }
    for (const char* text : {"[1.8e308]", "[1000e306]", "[-1e99999999999]"}) {
        EXPECT_THROW(base::parse_strict(text), base::JsonError) << text;
    }
}

TEST(StrictJson, EnforcesSizeDepthAndBomLimits) {
    base::StrictJsonLimits limits;
    limits.max_bytes = 10;
    EXPECT_NO_THROW(base::parse_strict("[1,2,3,4]", limits));
    EXPECT_THROW(base::parse_strict("[1,2,3,4,5]", limits), base::JsonError);

    limits = {};
    limits.max_depth = 3;
    EXPECT_NO_THROW(base::parse_strict("[[[1]]]", limits));
    EXPECT_THROW(base::parse_strict("[[[[1]]]]", limits), base::JsonError);
    EXPECT_THROW(base::parse_strict(R"({"a":{"b":{"c":{}}}})", limits), base::JsonError);

    limits = {};
    limits.allow_bom = true;
    EXPECT_EQ(base::parse_strict("\xef\xbb\xbf[1]", limits), json::array({1}));
}

TEST(StrictJson, ReadsFilesAndRefusesOversizedOnes) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "a.json", R"({"k":[1,2]})");
    EXPECT_EQ(base::read_json_file_strict(dir / "a.json")["k"][1], 2);
    base::StrictJsonLimits limits;
    limits.max_bytes = 4;
    EXPECT_THROW(base::read_json_file_strict(dir / "a.json", limits), base::JsonError);
    EXPECT_THROW(base::read_json_file_strict(dir / "missing.json"), base::JsonError);
}

// A kept document is shared while the file's bytes stay as they were; any
// change of bytes, even in place at the same size, is parsed again, and a
// file that became unreadable or invalid raises as the plain read does.
TEST(StrictJson, AKeptFileIsParsedAgainOnlyWhenItsBytesChange) {
    fixtures::TempDir dir;
    const auto file = dir / "kept.json";
    fixtures::write_text(file, R"({"k":1})");
    const auto first = base::read_json_file_strict_kept(file);
    EXPECT_EQ((*first)["k"], 1);
    EXPECT_EQ(base::read_json_file_strict_kept(file), first);

    fixtures::write_text(file, R"({"k":2})");
    const auto second = base::read_json_file_strict_kept(file);
    EXPECT_EQ((*second)["k"], 2);
    EXPECT_EQ((*first)["k"], 1);  // a holder of the old document keeps it

    base::StrictJsonLimits limits;
    limits.max_bytes = 4;
    EXPECT_THROW(base::read_json_file_strict_kept(file, limits), base::JsonError);
    fixtures::write_text(file, R"({"k":)");
    EXPECT_THROW(base::read_json_file_strict_kept(file), base::JsonError);
    std::filesystem::remove(file);
    EXPECT_THROW(base::read_json_file_strict_kept(file), base::JsonError);
    fixtures::write_text(file, R"({"k":2})");
    EXPECT_EQ((*base::read_json_file_strict_kept(file))["k"], 2);
}

TEST(CanonicalJson, FloatsAreWrittenInShortestRoundTripForm) {
    const std::vector<std::pair<double, const char*>> cases = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {1.5e16, "1.5e+16"},
        {123.456, "123.456"},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789.125, "123456789.125"},
        {0.000123, "0.000123"},
        {1.2345e-7, "1.2345e-07"},
        // Whole numbers, up to the last ones written in plain digits.
        {2.0, "2.0"},
        {-5.0, "-5.0"},
        {1500.0, "1500.0"},
        {-1e15, "-1000000000000000.0"},
        {123456789012345.0, "123456789012345.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9007199254740994.0, "9007199254740994.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {-9999999999999998.0, "-9999999999999998.0"},
        {-1e16, "-1e+16"},
        {2e16, "2e+16"},
        {1e300, "1e+300"},
        // Halves beside them stay fractions.
        {0.5, "0.5"},
        {-0.5, "-0.5"},
        {1000000000000000.5, "1000000000000000.5"},
        {4503599627370495.5, "4503599627370495.5"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(base::format_float(value), text) << text;
    }
    EXPECT_THROW(base::format_float(std::numeric_limits<double>::infinity()), base::JsonError);
    EXPECT_THROW(base::format_float(std::nan("")), base::JsonError);
}

// An ordered document keeps its members where they were written; its
// numbers are written as the canonical writer writes them.
TEST(CanonicalJson, InOrderKeepsTheMembersOrder) {
    const nlohmann::ordered_json doc = base::parse_strict_ordered(R"({"b":1e15,"a":[0.5,{"z":1,"y":"가"}]})");
    EXPECT_EQ(base::dump_in_order(doc, {true, false, -1}), R"({"b":1000000000000000.0,"a":[0.5,{"z":1,"y":"가"}]})");
    std::string indented = doc.dump(2);  // the library's own layout, with its float form replaced
    indented.replace(indented.find("1e+15"), 5, "1000000000000000.0");
    EXPECT_EQ(base::dump_in_order(doc, {false, false, 2}), indented);
}

TEST(CanonicalJson, MatchesExpectedBytes) {
    const json doc = base::parse_strict(R"({"b":[1,2.0,true,null],"a":"é\n\"x\u007f","c":{"z":1,"y":-0.5},"가":"나😀"})");
    struct Case {
        base::CanonicalStyle style;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{true, true, -1},
         R"({"a":"\u00e9\n\"x\u007f","b":[1,2.0,true,null],"c":{"y":-0.5,"z":1},"\uac00":"\ub098\ud83d\ude00"})"},
        {{false, true, -1},
         R"({"a": "\u00e9\n\"x\u007f", "b": [1, 2.0, true, null], "c": {"y": -0.5, "z": 1}, "\uac00": "\ub098\ud83d\ude00"})"},
        {{true, false, -1},
         "{\"a\":\"é\\n\\\"x\x7f\",\"b\":[1,2.0,true,null],\"c\":{\"y\":-0.5,\"z\":1},\"가\":\"나😀\"}"},
        {{false, false, 2},
         "{\n  \"a\": \"é\\n\\\"x\x7f\",\n  \"b\": [\n    1,\n    2.0,\n    true,\n    null\n  ],\n"
         "  \"c\": {\n    \"y\": -0.5,\n    \"z\": 1\n  },\n  \"가\": \"나😀\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::dump_canonical(doc, c.style), c.expected);
    }
    EXPECT_EQ(base::dump_canonical(json::object()), "{}");
    EXPECT_EQ(base::dump_canonical(json::array(), {true, true, 2}), "[]");
    EXPECT_EQ(base::dump_canonical(json("\x01\x1f")), R"("\u0001\u001f")");
}

// The page's ASCII form is made from the UTF-8 form's text without reading
// the value again, byte for byte what the writer makes of the value.
TEST(CanonicalJson, AsciiEscapingTheUtf8TextMatchesTheAsciiWriter) {
    const json doc = base::parse_strict(R"({"b":[1,2.0,true,null],"a":"é\n\"x\u007f","c":{"z":1,"y":-0.5},"가":"나😀"})");
    for (const bool compact : {true, false}) {
        EXPECT_EQ(base::ascii_escaped(base::dump_canonical(doc, {compact, false, -1})),
                  base::dump_canonical(doc, {compact, true, -1}));
    }
    EXPECT_EQ(base::ascii_escaped(""), "");
    // A cut sequence, a lone continuation byte, an encoded surrogate.
    for (const std::string bad : {"\"\xed\x95\"", "\"\x80\"", "\"\xed\xa0\x80\""}) {
        EXPECT_THROW(base::ascii_escaped(bad), base::JsonError) << bad;
    }
}

TEST(CanonicalJson, RefusesNonFiniteValues) {
    json doc = {{"x", std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_THROW(base::dump_canonical(doc), base::JsonError);
}

TEST(CanonicalJson, RoundTripsThroughTheStrictReader) {
    const std::string text = R"({"a":[0.1,1e-05,1e+16,-7,18446744073709551615],"b":{"c":"\ud55c"}})";
    EXPECT_EQ(base::dump_canonical(base::parse_strict(text)), text);
}

// Values the JSON library calls equal can still be written differently; the
// comparison agrees with the written text in both directions.
TEST(CanonicalJson, SameTextComparesAsTheWrittenTextDoes) {
    const json pairs[][2] = {
        {json(1), json(1.0)},
        {json(0.0), json(-0.0)},
        {json(1), json(1u)},
        {json(-1), json(18446744073709551615u)},
        {json::array({1, "a"}), json::array({1.0, "a"})},
        {json::array({1, "a"}), json::array({1, "a"})},
        {json::array({1}), json::array({1, 1})},
        {json{{"a", 1}}, json{{"b", 1}}},
        {json{{"a", {{"b", 2.5}}}}, json{{"a", {{"b", 2.5}}}}},
        {json{{"a", json::array()}}, json{{"a", json::object()}}},
        {json("x"), json("x ")},
        {json(nullptr), json(false)},
        {json(true), json(true)},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(base::same_canonical_text(a, b), base::dump_canonical(a) == base::dump_canonical(b))
            << a.dump() << " / " << b.dump();
        EXPECT_EQ(base::same_canonical_text(b, a), base::same_canonical_text(a, b)) << a.dump();
    }
}

// Strings are scanned many bytes at a time: a byte that needs attention is
// found wherever it falls in a block, and at either end of the string.
TEST(StrictJson, StringsWithAnOddByteAtEveryOffsetReadAndWriteAsOneByOne) {
    const std::vector<std::string> odd = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f",
                                          "\xc3\xa9", "\xed\x95\x9c", "\xf0\x9f\x98\x80"};
    for (const auto& piece : odd) {
        for (std::size_t at = 0; at <= 40; ++at) {
            std::string value(40, 'a');
            value.insert(at, piece);
            SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(piece[0])) << " at " << at);
            const std::string written = base::dump_canonical(json(value));
            EXPECT_EQ(base::parse_strict(written), json(value));
            EXPECT_EQ(base::parse_strict(json(value).dump()), json(value));
            // Raw in the text, a control character is refused; any other passes.
            const std::string raw = "\"" + value + "\"";
            if (static_cast<unsigned char>(piece[0]) < 0x20) {
                EXPECT_THROW(base::parse_strict(raw), base::JsonError);
            } else if (piece != "\"" && piece != "\\") {
                EXPECT_EQ(base::parse_strict(raw), json(value));
            }
            // A byte that is not UTF-8 is refused both ways.
            std::string broken(40, 'a');
            broken.insert(at, "\xff");
            EXPECT_THROW(base::dump_canonical(json(broken)), base::JsonError);
            EXPECT_THROW(base::parse_strict("\"" + broken + "\""), base::JsonError);
        }
    }
}

}  // namespace

namespace cursor_walk {

// Rebuilds a document through the cursor alone: containers opened and
// walked, numbers read by number() and count() where they can be, every
// other value read whole.
json walk(base::StrictJsonCursor& c, int level) {
    const char first = c.peek();
    if (first == '{' && level % 2 == 0) {
        json out = json::object();
        c.open_object();
        std::string key;
        while (c.next_key(key)) out[key] = walk(c, level + 1);
        return out;
    }
    if (first == '[' && level % 3 != 2) {
        json out = json::array();
        c.open_array();
        while (c.next_item()) out.push_back(walk(c, level + 1));
        return out;
    }
    if (first == 't' || first == 'f') return c.boolean();
    return c.value();
}

json walk(std::string_view text, const base::StrictJsonLimits& limits = {}) {
    base::StrictJsonCursor c(text, limits);
    json out = walk(c, 0);
    c.end();
    return out;
}

}  // namespace cursor_walk

TEST(StrictJsonCursor, AWalkReadsWhatTheWholeDocumentReaderReads) {
    // Objects of more keys than a cursor keeps in a list, nested at several
    // depths, walked and read whole by turns.
    json wide = json::object();
    for (int i = 0; i < 40; ++i) wide["k" + std::to_string(i)] = json::array({i, {{"x", i}}, "t"});
    const std::vector<std::string> texts = {
        R"({"a":[1,2.5,-0,1e3,{"b":[true,false,null]}],"c":"한글\n","d":{},"e":[]})",
        " [ { \"z\" : [ [ 1 ] , { } ] } , 3 ] ",
        wide.dump(),
        R"([[[[{"deep":[[["x"]]]}]]]])",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(cursor_walk::walk(text), base::parse_strict(text));
    }
}

TEST(StrictJsonCursor, ItRefusesWhatTheWholeDocumentReaderRefuses) {
    using base::JsonFault;
    std::string many_then_repeat = "{";
    for (int i = 0; i < 20; ++i) many_then_repeat += "\"k" + std::to_string(i) + "\":1,";
    many_then_repeat += "\"k3\":2}";
    base::StrictJsonLimits shallow;
    shallow.max_depth = 3;
    const std::vector<std::pair<std::string, base::StrictJsonLimits>> cases = {
        {R"({"a":1,"a":2})", {}},
        {many_then_repeat, {}},
        {R"({"a":{"b":1,"b":2}})", {}},
        {R"([1,2,])", {}},
        {R"({"a":1,})", {}},
        {R"({"a" 1})", {}},
        {R"([1 2])", {}},
        {R"([tru])", {}},
        {"[\"\xff\"]", {}},
        {"[NaN]", {}},
        {"[1e999]", {}},
        {"[01]", {}},
        {"[1.]", {}},
        {"[-]", {}},
        {"[[[[1]]]]", shallow},
        {R"({"a":{"b":{"c":{}}}})", shallow},
        {"[1] x", {}},
        {"\xEF\xBB\xBF[]", {}},
        {"", {}},
    };
    for (const auto& [text, limits] : cases) {
        SCOPED_TRACE(text);
        JsonFault whole = JsonFault::unreadable;
        try {
            base::parse_strict(text, limits);
            ADD_FAILURE() << "the whole-document reader accepted it";
        } catch (const base::JsonError& e) {
            whole = e.fault();
        }
        try {
            cursor_walk::walk(text, limits);
            ADD_FAILURE() << "the cursor accepted it";
        } catch (const base::JsonError& e) {
            EXPECT_EQ(e.fault(), whole) << e.what();
        }
    }
}

TEST(StrictJsonCursor, NumbersReadAsTheWholeReaderReadsThem) {
    const std::vector<std::string> numbers = {"0",     "-0",         "7",          "-12",       "961.5",
                                              "0.1",   "-0.0",       "81.19999999999999", "1e-07", "12.5E+3",
                                              "123456789012345", "1234567890123456", "1234567890123456789012.5",
                                              "0.000001", "4294967295", "18446744073709551615"};
    for (const std::string& n : numbers) {
        SCOPED_TRACE(n);
        const std::string text = "[" + n + "]";
        const json whole = base::parse_strict(text);
        base::StrictJsonCursor a(text);
        a.open_array();
        ASSERT_TRUE(a.next_item());
        const double read = a.number();
        EXPECT_EQ(read, whole[0].get<double>());
        EXPECT_EQ(std::signbit(read), std::signbit(whole[0].get<double>()));
        EXPECT_FALSE(a.next_item());
        a.end();

        base::StrictJsonCursor b(text);
        b.open_array();
        ASSERT_TRUE(b.next_item());
        std::uint64_t counted = 0;
        if (b.count(counted)) {
            EXPECT_TRUE(whole[0].is_number_unsigned() || (whole[0].is_number_integer() && whole[0] >= 0));
            EXPECT_EQ(counted, whole[0].get<std::uint64_t>());
        } else {
            EXPECT_EQ(b.value(), whole[0]);  // nothing was read
        }
    }
}

TEST(StrictJsonCursor, ARewindReadsTheValueWholeAfterAll) {
    base::StrictJsonCursor c(R"({"rows":[{"a":1,"b":[2,3]},{"a":4}]})");
    c.open_object();
    std::string key;
    ASSERT_TRUE(c.next_key(key));
    c.open_array();
    ASSERT_TRUE(c.next_item());
    const base::StrictJsonCursor::Mark before = c.mark();
    c.open_object();
    ASSERT_TRUE(c.next_key(key));
    EXPECT_EQ(c.number(), 1.0);
    ASSERT_TRUE(c.next_key(key));
    c.open_array();  // given up here
    c.rewind(before);
    EXPECT_EQ(c.value(), json({{"a", 1}, {"b", {2, 3}}}));
    ASSERT_TRUE(c.next_item());
    EXPECT_EQ(c.value(), json({{"a", 4}}));
    EXPECT_FALSE(c.next_item());
    ASSERT_FALSE(c.next_key(key));
    c.end();
}
