#pragma once
// Structural checks of native code modules (the engine's shared libraries
// and the quest-engine and map components an update ships).
//
// A check reads the file's bytes as data and never loads, maps or runs it:
// it answers whether the bytes are a well-formed shared library of this
// build's kind that exports the named entry function. Loading is the engine
// loader's business, after these checks and a digest comparison.
//
// ELF (this build): 64-bit, little-endian, this build's machine, a shared
// object (ET_DYN), program and section header tables and the dynamic segment
// inside the file, and a defined global function of the given name among the
// dynamic symbols. PE (the Windows build): "MZ" and "PE\0\0" headers, PE32+,
// AMD64, the DLL flag, the section table inside the file, and the name
// exported by the export directory.
//
// Pure functions; any thread.

#include <cstdint>
#include <string_view>

namespace mini_torvek {

// The entry function of the engine's code modules.
inline constexpr std::string_view ENGINE_MODULE_SYMBOL = "torvek_engine_module";
// The entry function of a quest-engine or map component.
inline constexpr std::string_view ENGINE_COMPONENT_SYMBOL = "torvek_engine_component";

inline constexpr std::uint16_t ELF_MACHINE_X86_64 = 62;
inline constexpr std::uint16_t ELF_MACHINE_AARCH64 = 183;
#if defined(__aarch64__)
inline constexpr std::uint16_t ELF_MACHINE_THIS_BUILD = ELF_MACHINE_AARCH64;
#else
inline constexpr std::uint16_t ELF_MACHINE_THIS_BUILD = ELF_MACHINE_X86_64;
#endif

// An empty `symbol` checks the structure alone (program files that are
// shared libraries but no engine entry).
bool valid_elf_module(std::string_view bytes, std::string_view symbol,
                      std::uint16_t machine = ELF_MACHINE_THIS_BUILD);
bool valid_pe_module(std::string_view bytes, std::string_view symbol);

// The check of this build's module format.
bool valid_native_module(std::string_view bytes, std::string_view symbol);

}  // namespace mini_torvek
