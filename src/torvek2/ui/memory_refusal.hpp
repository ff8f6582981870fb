#pragma once
// `MemoryRefusal`: how the quest engine refuses a value it read from the
// game's memory. It is raised as the memory readers' MemoryValueError, the
// kind every reader, retry and record has always taken such a refusal as,
// and carries its reason as a value the way every engine refusal does
// (records/refusal.hpp).
//
// Threads: values; any thread.

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

using MemoryRefusal = RefusalAs<mini_torvek::MemoryValueError>;

}  // namespace torvek2
