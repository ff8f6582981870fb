// The engine's native modules as the linker left them: each exports its
// entry alone, the controller's module carries every area and each
// process-wide state, and the automation module carries none, so the state a
// job uses exists once per engine.
#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;

const fs::path MODULES = fs::path(TORVEK_BIN_DIR) / "mini_torvek";

// What `nm <options> <module>` prints.
std::string symbol_listing(const std::string& options, const std::string& module) {
    const std::string command = "nm " + options + " '" + (MODULES / (module + ".so")).string() + "' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run nm");
    std::string out;
    std::array<char, 4096> buffer;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    if (::pclose(pipe) != 0) throw std::runtime_error("nm failed: " + out);
    return out;
}

// The names of the dynamic symbols a module defines.
std::set<std::string> exported(const std::string& module) {
    std::set<std::string> names;
    std::istringstream lines(symbol_listing("-D --defined-only", module));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        names.insert(line.substr(line.rfind(' ') + 1));
    }
    return names;
}

TEST(EngineModules, EachExportsOnlyItsEntry) {
    for (const char* module : {"automation", "web_controller"}) {
        EXPECT_EQ(exported(module), std::set<std::string>{"torvek_engine_module"}) << module;
    }
}

TEST(EngineModules, OnlyTheControllersModuleCarriesTheAreasAndTheProcessWideState) {
    const std::string controller = symbol_listing("-C --defined-only", "web_controller");
    const std::string automation = symbol_listing("-C --defined-only", "automation");
    // The holders of the input lock, the rules snapshot, the installed
    // desktop, the connector's thread bindings and the popup drain.
    for (const char* holder : {"mini_torvek::game_input_lock()", "mini_torvek::execution_rules::configure(",
                               "platform::install_desktop(", "mini_torvek::Connector::bind_observation(",
                               "mini_torvek::install_fullscreen_popup_drain(", "mini_torvek::ServiceFactory::ServiceFactory("}) {
        EXPECT_NE(controller.find(holder), std::string::npos) << holder;
        EXPECT_EQ(automation.find(holder), std::string::npos) << holder;
    }
    // Of the program's own code the automation module holds its table alone.
    std::istringstream lines(automation);
    for (std::string line; std::getline(lines, line);) {
        const bool own = line.find("mini_torvek::") != std::string::npos || line.find("platform::") != std::string::npos ||
                         line.find("base::") != std::string::npos;
        if (own) {
            EXPECT_NE(line.find("mini_torvek::plain_table("), std::string::npos) << line;
        }
    }
}

}  // namespace
