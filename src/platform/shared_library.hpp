#pragma once
// A native code library loaded into this process: LoadLibraryExW /
// GetProcAddress / FreeLibrary on Windows; here dlopen with every symbol
// bound at once and kept local to the library (RTLD_NOW | RTLD_LOCAL), dlsym
// and dlclose.
//
// Loading runs the library's own initialisers: callers check the file first.
// Threads: a SharedLibrary may be used from any thread; unloading must not
// race with calls into the library.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform {

class ReadOnlyFile;

class SharedLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SharedLibrary {
public:
    // Throws SharedLibraryError with the loader's text.
    explicit SharedLibrary(const std::filesystem::path& path);
    // Loads exactly the file that `file` has open (not whatever its path
    // names now), so a check of the open file's bytes holds for what runs.
    explicit SharedLibrary(const ReadOnlyFile& file, const std::filesystem::path& path);
    // Unloads (dlclose).
    ~SharedLibrary();
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&&) = delete;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of an exported symbol, or nullptr when the library has none.
    void* symbol(const std::string& name) const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    void* handle_ = nullptr;
};

}  // namespace platform
