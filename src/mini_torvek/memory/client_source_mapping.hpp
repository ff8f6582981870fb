#pragma once
// The check the coordinate runtime makes before and after preparing
// coordinates: is the installed client one whose UI engine files and MMML UI
// asset the program knows? ClientSourceMapping hashes the client files the
// MMML compatibility contract lists (native_sources), verifies the MMML
// asset through the package index, and answers a signature of the verified
// client source that the runtime folds into its cache version. The costly
// checks run only when the identity of one of those files changed, and the
// client folder is resolved again only when the path given for it, or the
// folder that path leads to, changed; while nothing changed a read costs the
// identity queries alone.
//
// Threads: no lock of its own; the coordinate runtime calls read() from its
// preparation only, one preparation at a time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/mmml_source.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_CLIENT_PATH_UNKNOWN = "좌표 자동 재매핑: 현재 게임 실행 경로를 확인할 수 없습니다.";

// The client folder of the game process `pid`.
using ClientRootReader = std::function<std::filesystem::path(std::uint32_t pid)>;

// The default client folder: the folder of the process's image path.
// Throws MemoryValueError MSG_CLIENT_PATH_UNKNOWN when it cannot be had.
std::filesystem::path game_client_root(std::uint32_t pid);

class ClientSourceMapping {
public:
    // Every argument may be empty: the default client folder and the shipped
    // contract. `keystream` unscrambles stored records when the contract does
    // not list them (none in the program).
    explicit ClientSourceMapping(ClientRootReader root_reader = {}, const nlohmann::json* contract = nullptr,
                                 MmmlRecordKeystream keystream = {});
    ~ClientSourceMapping();
    ClientSourceMapping(const ClientSourceMapping&) = delete;
    ClientSourceMapping& operator=(const ClientSourceMapping&) = delete;

    // The result record (available, state, signature, client_root,
    // mmml_source, source_functions, remapping_scope, unsupported_policy),
    // shared with the cache and never changed once handed out: a later read
    // that finds something changed makes a new record. Refusals are
    // MemoryValueError (also those of the MMML verification); a missing file
    // is MemoryOsError. A failed read leaves the cached state as it was.
    // `pid` is the game process whose client folder is read.
    std::shared_ptr<const nlohmann::json> read(std::uint32_t pid);

private:
    using Key = std::vector<std::pair<std::string, platform::FileIdentity>>;
    struct Cache;

    ClientRootReader root_reader_;
    std::shared_ptr<const nlohmann::json> contract_;
    MmmlRecordKeystream keystream_;
    std::unique_ptr<Cache> cache_;  // absent until the first successful read
};

}  // namespace mini_torvek
