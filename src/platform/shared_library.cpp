#include "platform/shared_library.hpp"

#include "platform/fs.hpp"

#include <dlfcn.h>

#include <utility>

namespace platform {

SharedLibrary::SharedLibrary(const std::filesystem::path& path) : path_(path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        throw SharedLibraryError(why ? why : ("cannot load " + path.string()));
    }
}

SharedLibrary::SharedLibrary(const ReadOnlyFile& file, const std::filesystem::path& path) : path_(path) {
    const std::string by_handle = "/proc/self/fd/" + std::to_string(file.native_handle());
    handle_ = ::dlopen(by_handle.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        throw SharedLibraryError(why ? why : ("cannot load " + path.string()));
    }
}

SharedLibrary::~SharedLibrary() {
    if (handle_) ::dlclose(handle_);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

void* SharedLibrary::symbol(const std::string& name) const {
    ::dlerror();
    return ::dlsym(handle_, name.c_str());
}

}  // namespace platform
