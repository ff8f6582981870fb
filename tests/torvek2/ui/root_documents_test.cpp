// The documents of the quest engine's data root: parsed once per root and
// kept, each root's own, and nothing kept from a load that failed.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(RootDocuments, EachRootKeepsItsOwnDocumentOnceLoaded) {
    fixtures::TempDir dir;
    const fs::path first = dir / "first";
    const fs::path second = dir / "second";
    fixtures::write_text(first / "data/doc.json", R"({"root": "first"})");
    fixtures::write_text(second / "data/doc.json", R"({"root": "second"})");
    fixtures::write_text(first / "data/other.json", R"({"other": true})");
    const auto load = [](const fs::path& root, const char* relative) { return root_document(root, relative); };

    const RootDocument kept = load(first, "data/doc.json");
    EXPECT_EQ(*kept.document, json({{"root", "first"}}));
    // Kept: a later change of the file is not read again for that root.
    fixtures::write_text(first / "data/doc.json", R"({"root": "changed"})");
    const RootDocument again = load(first, "data/doc.json");
    EXPECT_EQ(again.document, kept.document);
    EXPECT_EQ(again.source_hash, kept.source_hash);
    struct Case {
        const char* name;
        fs::path root;
        const char* relative;
        json document;
    };
    const Case cases[] = {
        {"another root", second, "data/doc.json", {{"root", "second"}}},
        {"another file of the root", first, "data/other.json", {{"other", true}}},
        // The root named another way is read again, never taken for another root.
        {"the root with a doubled separator", fs::path(dir.path().string() + "//first"), "data/doc.json", {{"root", "changed"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RootDocument loaded = load(c.root, c.relative);
        EXPECT_EQ(*loaded.document, c.document);
        EXPECT_NE(loaded.document, kept.document);
    }
}

TEST(RootDocuments, ARefusedLoadKeepsNothing) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "data/doc.json", R"({"n": 1})");
    EXPECT_THROW(root_document(dir.path(), "data/doc.json", [](const std::string&) { throw std::runtime_error("refused"); }), std::runtime_error);
    fixtures::write_text(dir / "data/doc.json", R"({"n": 2})");
    EXPECT_EQ(*root_document(dir.path(), "data/doc.json").document, json({{"n", 2}}));
}

}  // namespace
}  // namespace torvek2
