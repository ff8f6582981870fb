// The update file picker: one dialog at a time on its own thread, the
// chosen ZIP imported into the inbox, and what the page polls meanwhile.
#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "fixtures/update_fixtures.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/shell/update_file_picker.hpp"
#include "mini_torvek/shell/update_packages.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

class UpdateFilePickerTest : public ::testing::Test {
protected:
    UpdateFilePickerTest() { fixtures::write_install(install()); }

    fs::path install() const { return dir_.path() / "install"; }

    PackageImporter importer() {
        return [this](const fs::path& path) {
            ++imports_;
            return packages_.import_file(path);
        };
    }

    // Waits for the picker's thread to store its result.
    static json settled(UpdateFilePicker& picker) {
        json state;
        EXPECT_TRUE(fixtures::eventually([&] {
            state = picker.status();
            return state["phase"] != "selecting" && state["phase"] != "importing";
        }));
        return state;
    }

    std::size_t inbox_files() const {
        const fs::path inbox = install() / "updates";
        if (!fs::exists(inbox)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(inbox), fs::directory_iterator()));
    }

    fixtures::TempDir dir_;
    UpdatePackages packages_{dir_.path() / "install", dir_.path() / "install"};
    std::atomic<int> imports_{0};
};

TEST_F(UpdateFilePickerTest, TheChosenFileEndsSelectedCancelledOrRefused) {
    const fs::path good = dir_.path() / "chosen" / "good.zip";
    fixtures::write_package(good, fixtures::PackageDesc{});
    const fs::path bad = dir_.path() / "chosen" / "bad.zip";
    fixtures::write_text(bad, "not a zip");
    struct Row {
        const char* what;
        std::optional<fs::path> chosen;
        std::string phase;
        std::size_t inbox;
    };
    const std::vector<Row> rows = {
        {"closed without a file", std::nullopt, "cancelled", 0},
        {"a damaged ZIP", bad, "error", 0},
        {"a good ZIP", good, "selected", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateFilePicker picker(importer(), [&] { return row.chosen; });
        EXPECT_EQ(picker.status()["phase"], "idle");
        picker.start();
        const json state = settled(picker);
        EXPECT_EQ(state["phase"], row.phase) << state.dump();
        EXPECT_EQ(inbox_files(), row.inbox);
        if (row.phase == "error") {
            EXPECT_FALSE(state["message"].get<std::string>().empty()) << state.dump();
        }
        if (row.phase == "selected") {
            EXPECT_EQ(state["package"]["name"], "good.zip");
            EXPECT_EQ(state["package"]["revision"], "r1");
        }
    }
}

TEST_F(UpdateFilePickerTest, OneDialogAtATimeAndAnUpdateThatBeginsWins) {
    std::promise<std::optional<fs::path>> answer;
    auto answered = answer.get_future().share();
    std::atomic<int> dialogs{0};
    std::atomic<bool> allowed{true};
    const fs::path good = dir_.path() / "chosen" / "good.zip";
    fixtures::write_package(good, fixtures::PackageDesc{});
    UpdateFilePicker picker(
        importer(),
        [&] {
            ++dialogs;
            return answered.get();
        },
        [&] { return allowed.load(); });
    EXPECT_EQ(picker.start()["phase"], "selecting");
    EXPECT_EQ(picker.start()["phase"], "selecting");
    // An update begins while the dialog is open: nothing is imported.
    allowed = false;
    EXPECT_THROW(picker.start(), std::runtime_error);
    answer.set_value(good);
    EXPECT_EQ(settled(picker)["phase"], "cancelled");
    EXPECT_EQ(dialogs, 1);
    EXPECT_EQ(imports_, 0);
    EXPECT_EQ(inbox_files(), 0u);

    // After a result, start opens a new dialog.
    allowed = true;
    EXPECT_EQ(picker.start()["phase"], "selecting");
    EXPECT_EQ(settled(picker)["phase"], "selected");
    EXPECT_EQ(dialogs, 2);
}

TEST_F(UpdateFilePickerTest, ADialogFailureIsReportedWithItsText) {
    UpdateFilePicker picker(importer(), []() -> std::optional<fs::path> {
        throw std::runtime_error(std::string(MSG_PICKER_DIALOG_FAILED) + "0x3002");
    });
    picker.start();
    const json state = settled(picker);
    EXPECT_EQ(state["phase"], "error");
    EXPECT_EQ(state["message"], std::string(MSG_PICKER_DIALOG_FAILED) + "0x3002");
}

}  // namespace
}  // namespace mini_torvek
