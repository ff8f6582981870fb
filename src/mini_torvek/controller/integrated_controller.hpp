#pragma once
// The engine's controller: the one object of the engine child that serves the
// page's actions. It is the page controller (web_controller.hpp) built from
// the options the engine child passes; the operating queue, the assistant
// and the map module join it here.

#include <string>
#include <vector>

#include "mini_torvek/controller/web_controller.hpp"

namespace mini_torvek {

class IntegratedController : public WebController {
public:
    // The page actions this controller serves.
    static const std::vector<std::string>& ACTIONS();

    explicit IntegratedController(const EngineControllerOptions& options);
    // Over collaborators of the caller's (tests and test engines).
    explicit IntegratedController(WebControllerOptions options);
    ~IntegratedController() override;
};

// The options of the page controller that the engine child's options name.
WebControllerOptions controller_options(const EngineControllerOptions& options);

// The one entry function into this program's own engine.
const EngineModule& engine_entry();

}  // namespace mini_torvek
