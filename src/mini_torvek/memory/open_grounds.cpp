#include "mini_torvek/memory/open_grounds.hpp"

namespace mini_torvek {

OpenGrounds::OpenGrounds(std::uint32_t pid, platform::ProcessMemoryApi* api, const std::vector<std::filesystem::path>& files)
    : api_(api != nullptr ? api : &platform::system_process_memory()) {
    for (const auto& file : files) add_file(file);
    const platform::OpenedProcess opened = api_->open_process(pid, platform::SYNCHRONIZE);
    if (opened.error == platform::ERROR_SUCCESS) life_ = opened.handle;
}

OpenGrounds::~OpenGrounds() {
    if (life_ != 0) api_->close_handle(life_);
}

void OpenGrounds::add_file(const std::filesystem::path& file) { files_.emplace_back(file, platform::target_identity_if_inspectable(file)); }

bool OpenGrounds::still_hold() const {
    if (life_ == 0 || api_->wait_for_single_object(life_, 0).result != platform::WAIT_TIMEOUT) return false;
    for (const auto& [file, identity] : files_) {
        if (!identity || platform::target_identity_if_inspectable(file) != identity) return false;
    }
    return true;
}

}  // namespace mini_torvek
