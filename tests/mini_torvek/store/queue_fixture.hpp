#pragma once
// A Store on a fresh data root, with helpers to reopen it (a restart), to
// make saves fail, and to read the display-log rows back.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::testing_support {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

class StoreFixture : public ::testing::Test {
protected:
    StoreFixture() { reopen(); }

    Store& store() { return *store_; }
    // A restart: the live document is read again from state.json.
    void reopen() {
        store_.reset();
        store_ = std::make_unique<Store>(dir.path(), clock);
    }
    void set_state(const json& doc) {
        fixtures::write_text(dir.path() / "settings" / "state.json", doc.dump());
        reopen();
    }
    json on_disk() const { return json::parse(fixtures::read_text(dir.path() / "settings" / "state.json")); }
    // Makes every later save fail: a folder stands where the temporary file goes.
    void break_saves() { fs::create_directories(dir.path() / "settings" / "state.tmp"); }
    void mend_saves() { fs::remove(dir.path() / "settings" / "state.tmp"); }
    std::vector<ojson> log_rows() {
        std::vector<ojson> rows;
        const fs::path file = dir.path() / "logs" / "execution-log.jsonl";
        if (!fs::exists(file)) return rows;
        std::istringstream in(fixtures::read_text(file));
        for (std::string line; std::getline(in, line);) rows.push_back(ojson::parse(line));
        return rows;
    }

    fixtures::TempDir dir;
    base::VirtualClock clock;
    std::unique_ptr<Store> store_;
};

// The MiniError message of a call, or "(accepted)".
inline std::string refusal(const std::function<void()>& call) {
    return fixtures::error_text<MiniError>(call, "(accepted)");
}

}  // namespace mini_torvek::testing_support
