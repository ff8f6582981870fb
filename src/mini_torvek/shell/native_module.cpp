#include "mini_torvek/shell/native_module.hpp"

#include <algorithm>
#include <optional>

namespace mini_torvek {
namespace {

// Little-endian fields read with every offset checked against the file.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}

    std::uint64_t size() const { return data_.size(); }

    // True when [offset, offset + length) lies inside the file.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= data_.size() && length <= data_.size() - offset;
    }
    // True when `count` records of `width` bytes from `offset` lie inside.
    bool holds_table(std::uint64_t offset, std::uint64_t count, std::uint64_t width) const {
        return width == 0 || (count <= data_.size() / width && holds(offset, count * width));
    }

    std::optional<std::uint64_t> le(std::uint64_t offset, unsigned width) const {
        if (!holds(offset, width)) return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = width; i-- > 0;) {
            value = value << 8 | static_cast<unsigned char>(data_[static_cast<std::size_t>(offset + i)]);
        }
        return value;
    }
    std::uint64_t u8(std::uint64_t offset) const { return le(offset, 1).value_or(0); }
    std::uint64_t u16(std::uint64_t offset) const { return le(offset, 2).value_or(0); }
    std::uint64_t u32(std::uint64_t offset) const { return le(offset, 4).value_or(0); }
    std::uint64_t u64(std::uint64_t offset) const { return le(offset, 8).value_or(0); }

    // The NUL-terminated text at `offset`, which must end before `limit`.
    std::optional<std::string_view> text(std::uint64_t offset, std::uint64_t limit) const {
        if (limit > data_.size() || offset >= limit) return std::nullopt;
        const std::string_view rest = data_.substr(static_cast<std::size_t>(offset),
                                                   static_cast<std::size_t>(limit - offset));
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        return rest.substr(0, end);
    }

private:
    std::string_view data_;
};

// ELF constants (System V ABI).
constexpr std::uint64_t ELF_HEADER = 64, ELF_PHENT = 56, ELF_SHENT = 64, ELF_SYMENT = 24;
constexpr std::uint64_t ET_DYN = 3, PT_DYNAMIC = 2, SHT_STRTAB = 3, SHT_DYNSYM = 11;
constexpr std::uint64_t STT_FUNC = 2, STB_GLOBAL = 1, STV_DEFAULT = 0, STV_PROTECTED = 3;
constexpr std::uint64_t SHN_UNDEF = 0, SHN_LORESERVE = 0xff00;

bool elf_exports(const Bytes& f, std::uint64_t shoff, std::uint64_t shnum, std::string_view symbol) {
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + i * ELF_SHENT;
        if (f.u32(sh + 4) != SHT_DYNSYM) continue;
        const std::uint64_t offset = f.u64(sh + 24), size = f.u64(sh + 32), link = f.u32(sh + 40);
        if (f.u64(sh + 56) != ELF_SYMENT || size % ELF_SYMENT != 0 || !f.holds(offset, size)) return false;
        if (link == 0 || link >= shnum) return false;
        const std::uint64_t strsh = shoff + link * ELF_SHENT;
        const std::uint64_t stroff = f.u64(strsh + 24), strsize = f.u64(strsh + 32);
        if (f.u32(strsh + 4) != SHT_STRTAB || !f.holds(stroff, strsize)) return false;
        for (std::uint64_t k = 1; k < size / ELF_SYMENT; ++k) {
            const std::uint64_t sym = offset + k * ELF_SYMENT;
            const std::uint64_t name = f.u32(sym);
            if (name >= strsize) return false;
            const auto text = f.text(stroff + name, stroff + strsize);
            if (!text) return false;
            if (*text != symbol) continue;
            const std::uint64_t info = f.u8(sym + 4), other = f.u8(sym + 5), shndx = f.u16(sym + 6);
            const std::uint64_t visibility = other & 3;
            return (info & 0xf) == STT_FUNC && (info >> 4) == STB_GLOBAL &&
                   (visibility == STV_DEFAULT || visibility == STV_PROTECTED) && shndx != SHN_UNDEF &&
                   shndx < shnum;
        }
        return false;
    }
    return false;
}

// PE constants (Microsoft PE/COFF).
constexpr std::uint64_t PE_MACHINE_AMD64 = 0x8664, PE32_PLUS = 0x20b;
constexpr std::uint64_t PE_EXECUTABLE_IMAGE = 0x0002, PE_DLL = 0x2000;
constexpr std::uint64_t PE_SECTION = 40, PE_COFF = 20, PE_DIRECTORIES_AT = 112;

// The file offset of a relative virtual address, or nothing when no
// section's raw data holds it.
std::optional<std::uint64_t> pe_offset(const Bytes& f, std::uint64_t sections, std::uint64_t count,
                                       std::uint64_t rva) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t s = sections + i * PE_SECTION;
        const std::uint64_t address = f.u32(s + 12), raw_size = f.u32(s + 16), raw = f.u32(s + 20);
        if (rva >= address && rva - address < raw_size) {
            const std::uint64_t offset = raw + (rva - address);
            if (!f.holds(offset, 1)) return std::nullopt;
            return offset;
        }
    }
    return std::nullopt;
}

}  // namespace

bool valid_elf_module(std::string_view bytes, std::string_view symbol, std::uint16_t machine) {
    const Bytes f(bytes);
    if (!f.holds(0, ELF_HEADER) || bytes.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return false;
    if (f.u8(4) != 2 || f.u8(5) != 1 || f.u8(6) != 1) return false;  // 64-bit, little-endian, version 1
    if (f.u16(16) != ET_DYN || f.u16(18) != machine || f.u32(20) != 1) return false;
    const std::uint64_t phoff = f.u64(32), shoff = f.u64(40);
    const std::uint64_t phnum = f.u16(56), shnum = f.u16(60), shstrndx = f.u16(62);
    if (f.u16(52) != ELF_HEADER || f.u16(54) != ELF_PHENT || f.u16(58) != ELF_SHENT) return false;
    if (phnum == 0 || !f.holds_table(phoff, phnum, ELF_PHENT)) return false;
    if (shnum == 0 || shnum >= SHN_LORESERVE || shstrndx >= shnum || !f.holds_table(shoff, shnum, ELF_SHENT)) {
        return false;
    }
    bool dynamic = false;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + i * ELF_PHENT;
        if (f.u32(ph) != PT_DYNAMIC) continue;
        if (!f.holds(f.u64(ph + 8), f.u64(ph + 32))) return false;
        dynamic = true;
    }
    return dynamic && (symbol.empty() || elf_exports(f, shoff, shnum, symbol));
}

bool valid_pe_module(std::string_view bytes, std::string_view symbol) {
    const Bytes f(bytes);
    if (!f.holds(0, 64) || bytes.substr(0, 2) != "MZ") return false;
    const std::uint64_t pe = f.u32(0x3c);
    if (!f.holds(pe, 4 + PE_COFF) || bytes.substr(static_cast<std::size_t>(pe), 4) != std::string_view("PE\0\0", 4)) {
        return false;
    }
    const std::uint64_t coff = pe + 4;
    const std::uint64_t sections = f.u16(coff + 2), optional_size = f.u16(coff + 16), flags = f.u16(coff + 18);
    if (f.u16(coff) != PE_MACHINE_AMD64 || sections == 0) return false;
    if ((flags & PE_DLL) == 0 || (flags & PE_EXECUTABLE_IMAGE) == 0) return false;
    const std::uint64_t opt = coff + PE_COFF;
    if (optional_size < PE_DIRECTORIES_AT + 8 || !f.holds(opt, optional_size) || f.u16(opt) != PE32_PLUS) {
        return false;
    }
    const std::uint64_t directories = f.u32(opt + 108);
    if (directories == 0 || PE_DIRECTORIES_AT + 8 * std::min<std::uint64_t>(directories, 16) > optional_size) {
        return false;
    }
    const std::uint64_t table = opt + optional_size;
    if (!f.holds_table(table, sections, PE_SECTION)) return false;

    if (symbol.empty()) return true;
    const std::uint64_t export_rva = f.u32(opt + PE_DIRECTORIES_AT), export_size = f.u32(opt + PE_DIRECTORIES_AT + 4);
    if (export_rva == 0) return false;
    const auto dir = pe_offset(f, table, sections, export_rva);
    if (!dir || !f.holds(*dir, 40)) return false;
    const std::uint64_t functions = f.u32(*dir + 20), names = f.u32(*dir + 24);
    const auto function_table = pe_offset(f, table, sections, f.u32(*dir + 28));
    const auto name_table = pe_offset(f, table, sections, f.u32(*dir + 32));
    const auto ordinal_table = pe_offset(f, table, sections, f.u32(*dir + 36));
    if (names == 0 || !function_table || !name_table || !ordinal_table) return false;
    if (!f.holds_table(*function_table, functions, 4) || !f.holds_table(*name_table, names, 4) ||
        !f.holds_table(*ordinal_table, names, 2)) {
        return false;
    }
    for (std::uint64_t i = 0; i < names; ++i) {
        const auto at = pe_offset(f, table, sections, f.u32(*name_table + 4 * i));
        if (!at) return false;
        const auto name = f.text(*at, f.size());
        if (!name) return false;
        if (*name != symbol) continue;
        const std::uint64_t ordinal = f.u16(*ordinal_table + 2 * i);
        if (ordinal >= functions) return false;
        const std::uint64_t rva = f.u32(*function_table + 4 * ordinal);
        // A forwarder points back into the export directory: no code here.
        const bool forwarded = rva >= export_rva && rva - export_rva < export_size;
        return rva != 0 && !forwarded;
    }
    return false;
}

bool valid_native_module(std::string_view bytes, std::string_view symbol) {
#if defined(_WIN32)
    return valid_pe_module(bytes, symbol);
#else
    return valid_elf_module(bytes, symbol);
#endif
}

}  // namespace mini_torvek
