#pragma once
// Read-only JSON documents of the quest engine's data root, parsed once per
// root and kept for the life of the process, with the SHA-256 of their
// bytes. Threads: any (one lock over the cache).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

struct RootDocument {
    std::shared_ptr<const nlohmann::json> document;
    std::string source_hash;
};

// The document at `relative` below `root` (an empty root is refused, as
// paths::below refuses it). `check` sees the
// digest of the bytes before anything is parsed or kept; whatever it (or the
// read or the parse) throws leaves nothing cached, so the next call tries
// again. `accept` sees the parsed document before it is kept, under the
// same rule; it runs under the cache lock and must not load root
// documents itself.
RootDocument root_document(const std::filesystem::path& root, std::string_view relative,
                           const std::function<void(const std::string& digest)>& check = {},
                           const std::function<void(const nlohmann::json& document)>& accept = {});

}  // namespace torvek2
