#pragma once
// The written form of a record's enum, read in both directions by the
// record's codec: the shared table of base/enum_texts.hpp.
//
// Threads: pure functions.

#include "base/enum_texts.hpp"

namespace torvek2 {

using base::EnumTexts;
using base::text_of;
using base::value_named;

}  // namespace torvek2
