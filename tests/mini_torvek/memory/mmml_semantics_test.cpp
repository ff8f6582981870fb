// The compiled MMML container's parse and its semantic signature: structural
// failures, the other messages, and what the signature ignores and notices.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/mmml_builder.hpp"
#include "mini_torvek/memory/mmml_semantics.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::MmmlContainer;
using fixtures::MmmlEncoding;
using nlohmann::json;

json opcodes() { return json(fixtures::mmml_opcodes()); }

SemanticProjection project(const MmmlContainer& c, const MmmlEncoding& e = {}) {
    return semantic_projection(fixtures::encode_mmml(c, e), opcodes());
}

std::string refusal(const std::string& bytes) {
    return error_text<std::exception>([&] { semantic_projection(bytes, opcodes()); });
}

const std::string STRUCTURE(MSG_MMML_STRUCTURE);

TEST(MmmlSemanticsTest, TheMinimalContainerProjects) {
    const auto p = project(fixtures::minimal_mmml());
    EXPECT_EQ(p.function_count, fixtures::minimal_mmml().functions.size());
    EXPECT_EQ(p.functions.size(), p.function_count);
    EXPECT_TRUE(p.functions.contains("Crafting.CraftingUI_Altering | Layout | Crafting/CraftingUI_Altering.mmml"));
    EXPECT_TRUE(p.functions.contains(".GlobalSettings | Init | Global.mmml"));
    EXPECT_EQ(p.signature.size(), 64u);
    EXPECT_EQ(p.signature, canonical_digest(json{{"tables_sha256", p.tables_sha256}, {"functions", p.functions}}));
}

TEST(MmmlSemanticsTest, StructuralFailuresAndTheOtherMessages) {
    using fixtures::MmmlInsn;
    using fixtures::MmmlValue;
    const auto op = [](const char* n) { return fixtures::mmml_op(n); };
    const std::string bytes = fixtures::encode_mmml(fixtures::minimal_mmml());
    std::vector<std::uint32_t> lengths;
    for (int i = 0; i < 6; ++i) lengths.push_back(static_cast<std::uint32_t>(little_endian(bytes, 4 + 4 * i, 4)));
    struct Case {
        std::string what;
        std::function<std::string()> bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"lengths one byte short", [&] {
             auto l = lengths;
             l[5] -= 1;
             return fixtures::encode_mmml(fixtures::minimal_mmml(), {}, l);
         }, STRUCTURE + "section lengths differ from the file size"},
        {"function index used twice", [] {
             auto c = fixtures::minimal_mmml();
             c.namespaces[0].objects[0].functions.push_back({"Again", 1});
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "function index used twice"},
        {"requirement naming no object", [] {
             auto c = fixtures::minimal_mmml();
             c.requirements.push_back({"Nowhere.Object", {}, {}});
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "template requirement names no object"},
        {"required crafting object missing", [] {
             auto c = fixtures::minimal_mmml();
             for (auto& ns : c.namespaces) {
                 if (ns.name == "Crafting") ns.objects.back().name = "CraftingUI_Other";
             }
             for (auto& r : c.requirements) {
                 if (r.name == "Crafting.CraftingUI_Altering") r.name = "Crafting.CraftingUI_Other";
             }
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "required object missing"},
        {"operand running past the code", [&] {
             auto c = fixtures::minimal_mmml();
             c.functions[0].raw_code = std::string{static_cast<char>(op("Nop")), static_cast<char>(6), static_cast<char>(1)};
             c.functions[0].descriptors.clear();
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "operand runs past the code"},
        {"constant before any operand", [&] {
             auto c = fixtures::minimal_mmml();
             c.functions[0].code.insert(c.functions[0].code.begin(), MmmlInsn{{}, op("PushConst"), 1});
             c.functions[0].descriptors.clear();
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "constant without operand"},
        {"unknown opcode", [&] {
             auto c = fixtures::minimal_mmml();
             c.functions[0].raw_code = std::string(1, static_cast<char>(99));
             c.functions[0].descriptors.clear();
             return fixtures::encode_mmml(c);
         }, STRUCTURE + "unknown opcode"},
        {"source map length", [] {
             auto c = fixtures::minimal_mmml();
             c.functions[0].h6_override = 1;
             return fixtures::encode_mmml(c);
         }, "MMML source map length changed"},
        {"branch table size", [] {
             auto c = fixtures::minimal_mmml();
             c.functions[1].h5_override = 6;
             return fixtures::encode_mmml(c);
         }, "MMML branch table size changed"},
        {"unresolved name id", [] {
             MmmlEncoding e;
             e.unresolved_name = "GlobalSettings";
             return fixtures::encode_mmml(fixtures::minimal_mmml(), e);
         }, STRUCTURE + "unresolved name id"},
        {"function count beyond its section", [&] {
             // Sections follow the magic and the six lengths; the functions section opens with its count.
             std::string b = bytes;
             const std::size_t at = 28 + lengths[0] + lengths[1] + lengths[2];
             for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(i == 3 ? 0x7f : 0xff);
             return b;
         }, STRUCTURE + "function count exceeds its section"},
        {"owner named twice", [] {
             auto c = fixtures::minimal_mmml();
             c.namespaces[0].objects[0].functions.push_back({"Init", static_cast<std::uint32_t>(c.functions.size())});
             c.functions.push_back(c.functions[0]);
             return fixtures::encode_mmml(c);
         }, "MMML function owner is ambiguous"},
    };
    for (const auto& c : cases) {
        std::string text;
        try {
            text = refusal(c.bytes());
        } catch (const std::exception& e) {
            text = std::string("building: ") + e.what();
        }
        EXPECT_EQ(text, c.error) << c.what;
    }
}

TEST(MmmlSemanticsTest, ValueTagsAndRecordsOutsideTheirSections) {
    using fixtures::MmmlValue;
    const auto starts = [](const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; };
    auto table = fixtures::minimal_mmml();
    table.namespaces[0].objects[0].attributes.push_back({"Odd", MmmlValue::raw_tag("\x70")});
    EXPECT_TRUE(starts(refusal(fixtures::encode_mmml(table)), "Unknown value tag 0x70 at ")) << refusal(fixtures::encode_mmml(table));
    auto constant = fixtures::minimal_mmml();
    constant.functions[0].constants.push_back(MmmlValue::raw_tag("\x70"));
    EXPECT_TRUE(starts(refusal(fixtures::encode_mmml(constant)), "Unmapped value tag 112 at ")) << refusal(fixtures::encode_mmml(constant));
    // A branch table that claims more bytes than the Functions section holds.
    auto long_table = fixtures::minimal_mmml();
    long_table.functions.back().h5_override = 4000;
    const std::string cut = refusal(fixtures::encode_mmml(long_table));
    EXPECT_TRUE(starts(cut, "Out-of-bounds record at ")) << cut;
}

TEST(MmmlSemanticsTest, AHeldOperandServesLaterInstructions) {
    using fixtures::MmmlInsn;
    const auto op = [](const char* n) { return fixtures::mmml_op(n); };
    // Once held, then used twice; or given again before the second use.
    auto held = fixtures::minimal_mmml();
    held.functions[0].descriptors.clear();
    held.functions[0].code = {MmmlInsn{{std::int64_t{5}}, op("LoadVar_V"), 1}, MmmlInsn{{}, op("PushOperandAsInt"), 2},
                              MmmlInsn{{}, op("Return"), 3}};
    auto repeated = held;
    repeated.functions[0].code[1].prefixes = {std::int64_t{5}};
    auto other = held;
    other.functions[0].code[1].prefixes = {std::int64_t{6}};
    EXPECT_EQ(project(held).signature, project(repeated).signature);
    EXPECT_NE(project(held).signature, project(other).signature);
}

TEST(MmmlSemanticsTest, TheSignatureIgnoresNameIdsAndOperandWidths) {
    // SetAttr_C would carry the held name id itself: give it its own operand.
    auto container = fixtures::minimal_mmml();
    container.functions[0].code[3].prefixes = {std::int64_t{7}};
    const auto base = project(container);
    // Ids renumbered within the same byte widths (a wider id changes the
    // width bits of a value's tag, which the tables keep).
    std::vector<MmmlEncoding> encodings(3);
    encodings[0].first_id = 3;
    encodings[0].stride = 2;
    encodings[1].reverse = true;
    encodings[2].extra_operand_bytes = 2;
    for (const MmmlEncoding& e : encodings) {
        const auto p = project(container, e);
        EXPECT_EQ(p.signature, base.signature);
        EXPECT_EQ(p.tables_sha256, base.tables_sha256);
    }
}

TEST(MmmlSemanticsTest, TheSignatureNoticesConstantsBranchesInstructionsAndSchemes) {
    const auto base = project(fixtures::minimal_mmml()).signature;
    const auto op = [](const char* n) { return fixtures::mmml_op(n); };
    std::vector<std::pair<std::string, std::function<void(MmmlContainer&)>>> changes = {
        {"constant", [](MmmlContainer& c) { c.functions[0].constants[0] = fixtures::MmmlValue::inline_text("steady"); }},
        {"branch target", [](MmmlContainer& c) {
             auto& b = c.functions[1].branches;
             ASSERT_FALSE(b.empty());
             b[0].n = b[0].n == 0 ? 1 : 0;
         }},
        {"instruction", [&](MmmlContainer& c) { c.functions[0].code.back().opcode = op("Nop"); }},
        {"scheme field", [](MmmlContainer& c) {
             ASSERT_FALSE(c.schemes.empty());
             c.schemes[0].fields[0].kind += 1;
         }},
    };
    for (auto& [what, change] : changes) {
        auto c = fixtures::minimal_mmml();
        change(c);
        EXPECT_NE(project(c).signature, base) << what;
    }
}

}  // namespace
}  // namespace mini_torvek
