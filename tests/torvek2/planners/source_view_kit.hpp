#pragma once
// The typed quest UI kit for the views that read game objects through a
// bundled source document (the Escape receiver, the popup dimmer, the
// recipe list's wheel receiver): the kit's engine root holds the quest UI
// sources and, for each view, its source document as shipped, byte for
// byte, or a replacement a test gives.

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "torvek2/ui/quest_ui_kit.hpp"

namespace torvek2::testing {

// The shipped document at `ref` below the engine root.
inline nlohmann::json shipped_source(std::string_view ref) {
    return nlohmann::json::parse(base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(ref)));
}

// The shipped document at `ref` says it is synthetic and is, apart from that
// note, the kit's own document.
inline void expect_shipped_is_kit_document(std::string_view ref, const nlohmann::json& kit) {
    nlohmann::json rest = shipped_source(ref);
    ASSERT_TRUE(rest.contains("provenance"));
    EXPECT_NE(rest["provenance"].get<std::string>().find("synthetic"), std::string::npos);
    rest.erase("provenance");
    EXPECT_EQ(rest, kit);
}

struct SourceViewKit : UiMapKit {
    // The shipped document at `ref` into the kit's engine root, or `source`.
    void ship(std::string_view ref, const nlohmann::json* source = nullptr) {
        fixtures::write_text(dir / std::string(ref),
                             source ? source->dump() : base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(ref)));
    }
};

}  // namespace torvek2::testing
