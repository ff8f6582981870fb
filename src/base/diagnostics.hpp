#pragma once
// The one sink for diagnostics that go to no window: a failed reply, a log
// upkeep error, a helper that could not start. Standard error unless a host
// or a test puts its own sink in place.

#include <functional>
#include <string_view>

namespace base {

// Writes `line` and a line break to the sink, whole even when several
// threads write at once.
void diagnostic(std::string_view line);

using DiagnosticSink = std::function<void(std::string_view line)>;

// Puts `sink` in place (empty: standard error again); answers the one it
// replaces.
DiagnosticSink set_diagnostic_sink(DiagnosticSink sink);

}  // namespace base
