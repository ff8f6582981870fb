#include "mini_torvek/memory/open_grounds.hpp"

#include <system_error>

namespace mini_torvek {

namespace {

// A file that cannot even be looked at has no identity: it never holds.
std::optional<platform::FileIdentity> ground_identity(const std::filesystem::path& file) {
    try {
        return platform::target_identity(file);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

OpenGrounds::OpenGrounds(std::uint32_t pid, platform::ProcessMemoryApi* api, const std::vector<std::filesystem::path>& files)
    : api_(api != nullptr ? api : &platform::system_process_memory()) {
    for (const auto& file : files) add_file(file);
    const platform::OpenedProcess opened = api_->open_process(pid, platform::SYNCHRONIZE);
    if (opened.error == platform::ERROR_SUCCESS) life_ = opened.handle;
}

OpenGrounds::~OpenGrounds() {
    if (life_ != 0) api_->close_handle(life_);
}

void OpenGrounds::add_file(const std::filesystem::path& file) { files_.emplace_back(file, ground_identity(file)); }

bool OpenGrounds::still_hold() const {
    if (life_ == 0 || api_->wait_for_single_object(life_, 0).result != platform::WAIT_TIMEOUT) return false;
    for (const auto& [file, identity] : files_) {
        if (!identity || ground_identity(file) != identity) return false;
    }
    return true;
}

}  // namespace mini_torvek
