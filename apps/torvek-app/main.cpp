// torvek-app: one executable, several roles chosen by the command line.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/shell/engine_child.hpp"
#include "mini_torvek/shell/host_session.hpp"
#include "mini_torvek/shell/launch.hpp"
#include "mini_torvek/shell/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/sleep_prevention.hpp"
#include "platform/message_box.hpp"
#include "platform/process.hpp"

namespace {

int not_in_this_build(const char* role) {
    std::cerr << "torvek-app: the " << role << " role is not part of this build\n";
    return 1;
}

// The window host up to its window: the window itself and its page come with
// the web view; until then the host runs headless until it is asked to end.
int run_window_host() {
    using namespace mini_torvek;
    platform::block_termination_signals();
    try {
        SleepPrevention awake;
        HostSession session([] { assert_no_other_mini(); });
        platform::wait_for_termination_request();
        session.close_engine();
        return 0;
    } catch (const std::exception& ex) {
        const std::string name(product_row(PRODUCT_ID).name);
        platform::show_error_box(name + std::string(STARTUP_FAILURE_CAPTION_TAIL), startup_failure_text(ex.what()));
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mini_torvek;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    switch (choose_role(arguments)) {
        case Role::ui_check:
            return not_in_this_build("UI check");
        case Role::map_reader:
            return not_in_this_build("elevated map reader");
        case Role::quest_reader:
            return not_in_this_build("elevated quest reader");
        case Role::engine_child:
            return run_engine_child(&engine_entry);
        case Role::self_test:
            return not_in_this_build("self-test");
        case Role::window_host:
            if (!configure_launch(arguments, PRODUCT_ID)) return 2;
            return run_window_host();
    }
    return 1;
}
