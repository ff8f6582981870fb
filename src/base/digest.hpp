#pragma once
// Digests, message authentication, signature checks and random values
// (OpenSSL underneath).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);
    Sha256Digest finish();
    std::string finish_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, read in
// pieces. Throws std::system_error: `no_such_file_or_directory` when the file
// cannot be opened, `io_error` when reading it fails part way.
std::string file_sha256(const std::filesystem::path& path);

// MD5, for layouts that the game seeds from it; never for integrity.
using Md5Digest = std::array<std::uint8_t, 16>;
Md5Digest md5(std::string_view data);

Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message`
// under the raw 32-byte `public_key`. Wrong sizes answer false.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Bytes from the operating system's cryptographic generator.
std::vector<std::uint8_t> random_bytes(std::size_t count);
// `digits` lowercase hexadecimal digits of cryptographic randomness.
std::string random_hex(std::size_t digits);

std::string to_hex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& bytes) {
    return to_hex(bytes.data(), N);
}
inline std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// Decodes hexadecimal text (either case); throws std::invalid_argument otherwise.
std::string from_hex(std::string_view hex);

// Compares in time that depends only on the length, never on where bytes differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base
