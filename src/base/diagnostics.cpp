#include "base/diagnostics.hpp"

#include <iostream>
#include <mutex>
#include <string>
#include <utility>

namespace base {
namespace {

std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

DiagnosticSink& current_sink() {
    static DiagnosticSink sink;
    return sink;
}

}  // namespace

void diagnostic(std::string_view line) {
    std::lock_guard lock(sink_mutex());
    if (current_sink()) {
        current_sink()(line);
        return;
    }
    std::string whole(line);
    whole += '\n';
    std::cerr << whole << std::flush;
}

DiagnosticSink set_diagnostic_sink(DiagnosticSink sink) {
    std::lock_guard lock(sink_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

}  // namespace base
