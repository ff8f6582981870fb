#pragma once
// Proof that the client installed on disk carries an MMML container the
// program's layout rules were made from. verify_mmml_source finds
// "MMML/compiled.mmml.bin" through the client's package index
// (ResourcesPackage/Starter/index), reads its record from the package blob
// and accepts it when the stored bytes, the decoded bytes or, failing both,
// the semantic signature match the compatibility contract shipped in
// ui-rules/mmml-compatibility.json. Files are only read: no process memory,
// no client code, no writes.
//
// Stored records are scrambled with a keystream of the client's own. The
// program has none, so it accepts a record through the contract's stored
// record digests only; a keystream can be handed in to unscramble, inflate
// and compare the decoded container.
//
// Threads: stateless apart from the shipped contract, which is loaded once
// (thread-safe first load) and read-only afterwards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/fs.hpp"

namespace mini_torvek {

inline constexpr const char* MMML_ASSET = "MMML/compiled.mmml.bin";
inline constexpr const char* MMML_CONTRACT_FILE = "mmml-compatibility.json";
inline constexpr std::uint64_t MMML_DEFAULT_DECODED_LIMIT = 67'108'864;
inline constexpr std::string_view MSG_MMML_UNVERIFIED = "검증되지 않은 MMML 내용입니다: ";

// XORs a stored record in place with the words for its byte offset in the
// blob and its length (`record.size()`).
using MmmlRecordKeystream = std::function<void(std::string& record, std::uint64_t offset)>;

// The shipped contract, loaded and checked at the first call.
// Throws MemoryValueError "MMML compatibility contract is invalid".
const nlohmann::json& source_contract();

// Checks a contract's shape; throws as source_contract does.
void check_source_contract(const nlohmann::json& contract);

// The proof record (asset, index_sha256, relative_path, record, offset,
// bytes, raw_sha256, decoded_sha256, canonical_sha256,
// compatibility_verified, automatic_semantic_match, semantic_signature,
// blob_identity, process_reads, client_writes). `contract` null means the
// shipped one. `after_record_read` runs once the record bytes are read and
// before the blob and index are looked at again (tests change files there).
// Refusals are MemoryValueError; file system failures are MemoryOsError.
nlohmann::json verify_mmml_source(const std::filesystem::path& client_root, const std::string& expected_canonical,
                                  const nlohmann::json* contract = nullptr, const MmmlRecordKeystream& keystream = {},
                                  const std::function<void()>& after_record_read = {});

// The proofs of one reader that checks the same client again and again (the
// sessions of one factory): a proof is made afresh, as verify_mmml_source
// makes it with the shipped contract, unless the last one was made for the
// same folder and canonical digest and the package index and blob it read
// are still the very files it read (same identity: file, size, write and
// change times), which then hold the same bytes. A refusal or failure keeps
// nothing. Threads: any (one lock over the kept proof).
class MmmlSourceProofs {
public:
    MmmlSourceProofs();
    ~MmmlSourceProofs();
    MmmlSourceProofs(const MmmlSourceProofs&) = delete;
    MmmlSourceProofs& operator=(const MmmlSourceProofs&) = delete;

    nlohmann::json verify(const std::filesystem::path& client_root, const std::string& expected_canonical);

    struct Files;  // what a proof rests on

private:
    struct Kept;
    std::mutex mutex_;
    std::shared_ptr<const Kept> kept_;
};

// A blob's identity as the proof reports it: volume, file_index, size,
// last_write_ns and change_ns.
nlohmann::json blob_identity_record(const platform::FileIdentity& identity);

// The record reference of the one entry of a package index (the bytes of
// ResourcesPackage/Starter/index) whose path is `asset`. Throws
// MemoryValueError for an index it cannot read or an absent or ambiguous asset.
std::uint32_t package_asset_reference(std::string_view index, const std::string& asset);

// "ResourcesPackage/[Starter/]NNNN.blob" of a record reference.
std::string package_blob_path(std::uint32_t reference);

}  // namespace mini_torvek
