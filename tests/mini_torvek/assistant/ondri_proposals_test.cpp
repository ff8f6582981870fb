#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"
#include "base/sqlite.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"
#include "mini_torvek/core/paths.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ProposalInboxTest : public ::testing::Test {
protected:
    void SetUp() override { assistant_tests::use_built_resources(); }
    fixtures::TempDir dir;
};

std::string stored_body(const ProposalInbox& inbox, const std::string& id) {
    auto db = inbox.connect();
    auto& select = db->cached("SELECT body FROM proposals WHERE id = ?");
    select.bind(1, id);
    EXPECT_TRUE(select.step());
    return select.text(0);
}

TEST_F(ProposalInboxTest, SubmitStoresTheValidatedBodyWithSourceAndEvidence) {
    const ProposalInbox inbox(dir / "nested/root");
    EXPECT_TRUE(fs::is_regular_file(dir / "nested/root" / std::string(PROPOSALS_FILE_NAME)));
    EXPECT_TRUE(inbox.rows().empty());

    const json evidence = {{"transport", "stdio"}};
    const json row = inbox.submit({{"request", "  가방 정리 <b>해줘</b> "}, {"features", {"gather", "gather", "fishing"}}},
                                  SOURCE_EXTERNAL_MCP, evidence);
    EXPECT_EQ(row.at("id").get<std::string>().size(), 32u);
    EXPECT_EQ(row.at("id").get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(row.at("source"), "external_mcp");
    EXPECT_EQ(row.at("request"), "가방 정리 <b>해줘</b>");
    EXPECT_EQ(row.at("reason"), "");
    EXPECT_EQ(row.at("features"), json({"gather", "fishing"}));
    EXPECT_EQ(row.at("catalog_version"), catalog_version());
    EXPECT_EQ(row.at("evidence"), evidence);
    const std::string at = row.at("at");
    EXPECT_EQ(at.substr(at.size() - 6), "+00:00");

    // Korean text is kept as it is, not escaped.
    EXPECT_NE(stored_body(inbox, row.at("id")).find("가방 정리"), std::string::npos);
    const auto rows = inbox.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], row);
}

TEST_F(ProposalInboxTest, RefusedProposalWritesNothing) {
    const ProposalInbox inbox(dir.path());
    EXPECT_THROW(inbox.submit({{"request", std::string(4001, 'a')}, {"features", {"gather"}}}, SOURCE_EXTERNAL_MCP),
                 std::invalid_argument);
    EXPECT_THROW(inbox.submit({{"request", "x"}, {"features", {"gather"}}, {"execute", true}}, SOURCE_EXTERNAL_MCP),
                 std::invalid_argument);
    EXPECT_TRUE(inbox.rows().empty());
}

TEST_F(ProposalInboxTest, ListsTheNewestHundredAndSkipsDamagedRows) {
    const ProposalInbox inbox(dir.path());
    std::string first;
    for (int i = 0; i < 101; ++i) {
        const json row = inbox.submit({{"request", "r" + std::to_string(i)}, {"features", {"chat"}}}, SOURCE_LOCAL_MODEL);
        if (i == 0) first = row.at("id");
    }
    {
        auto db = inbox.connect();
        db->cached("INSERT INTO proposals (id, at, source, body) VALUES ('bad', '9999-01-01T00:00:00+00:00', 'x', '{oops')")
            .run();
    }
    const ProposalList list = inbox.list();
    EXPECT_EQ(list.skipped, 1u);
    ASSERT_EQ(list.rows.size(), 99u);
    EXPECT_EQ(list.rows.front().at("request"), "r100");
    for (const auto& row : list.rows) EXPECT_NE(row.at("id"), first);
}

TEST_F(ProposalInboxTest, RefusesALinkInThePlaceOfTheFile) {
    fs::create_directories(dir / "root");
    fs::create_symlink(dir / "elsewhere.sqlite", dir / "root" / std::string(PROPOSALS_FILE_NAME));
    try {
        ProposalInbox inbox(dir / "root");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string(MSG_DATA_FILE_LINKED));
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere.sqlite"));
}

}  // namespace
}  // namespace mini_torvek
