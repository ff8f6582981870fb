#pragma once
// Random (version 4) UUIDs from the operating system's cryptographic
// generator, in the two written forms the program uses.

#include <string>

namespace base {

// "8f14e45fceea467a9b4e1c2d3e4f5a6b": 32 lower-case hexadecimal digits.
std::string uuid4_hex();
// "8f14e45f-ceea-467a-9b4e-1c2d3e4f5a6b": the hyphenated form.
std::string uuid4_text();

}  // namespace base
