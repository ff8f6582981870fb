// torvek-app: one executable, several roles chosen by the command line.
#include <exception>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "mini_torvek/shell/engine_child.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/launch.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/self_test_role.hpp"
#include "mini_torvek/shell/sleep_prevention.hpp"
#include "mini_torvek/shell/web/ui_check.hpp"
#include "mini_torvek/shell/web/web_host.hpp"
#include "platform/message_box.hpp"
#include "platform/webview/web_view.hpp"

namespace {

// The window host: its whole life inside the sleep prevention. A
// termination signal asks the window to close as its close button does, so
// the close sequence runs in full. One that came while the start failed is
// not made to wait on the failure box: its text goes to standard error.
int run_window_host(std::optional<std::filesystem::path> data_root) {
    using namespace mini_torvek;
    // Both touched by the handler, which runs on this (the GUI) thread only.
    WebHost* running = nullptr;
    bool termination_requested = false;
    platform::webview::set_termination_request_handler([&] {
        termination_requested = true;
        if (running != nullptr) running->request_close();
    });
    struct Unhook {
        ~Unhook() { platform::webview::set_termination_request_handler({}); }
    } unhook;
    try {
        SleepPrevention awake;
        LaunchOptions options;
        options.location = std::move(data_root);
        WebHost host(std::move(options));
        running = &host;
        struct Forget {
            WebHost*& host;
            ~Forget() { host = nullptr; }
        } forget{running};
        host.run();
        return 0;
    } catch (const std::exception& ex) {
        const std::string caption = std::string(product_row(PRODUCT_ID).name) + std::string(STARTUP_FAILURE_CAPTION_TAIL);
        const std::string text = startup_failure_text(ex.what());
        if (termination_requested) {
            std::cerr << caption << '\n' << text << std::endl;
        } else {
            platform::show_error_box(caption, text);
        }
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mini_torvek;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    switch (choose_role(arguments)) {
        case Role::ui_check:
            return ui_check_main();
        case Role::map_reader:
            return map_readonly_broker::main(arguments);
        case Role::quest_reader:
            return quest_readonly_helper::main(arguments);
        case Role::engine_child:
            return run_engine_child(&engine_child_entry);
        case Role::self_test:
            return self_test_main();
        case Role::window_host: {
            std::optional<std::filesystem::path> data_root;
            if (!configure_launch(arguments, PRODUCT_ID, data_root)) return 2;
            return run_window_host(std::move(data_root));
        }
    }
    return 1;
}
