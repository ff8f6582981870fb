#include "mini_torvek/memory/client_source_mapping.hpp"

#include <cstddef>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const PACKAGE_INDEX = "ResourcesPackage/Starter/index";
constexpr std::string_view MSG_CLIENT_CHANGED = "좌표 자동 재매핑 중 클라이언트 파일이 변경됐습니다.";
constexpr std::string_view MSG_MMML_CHANGED = "좌표 자동 재매핑 중 MMML 파일이 변경됐습니다.";
constexpr std::string_view MSG_NATIVE_UNSUPPORTED = "자동 재매핑 미지원: 클라이언트 형식·UI 엔진 변경 · ";
constexpr std::string_view REMAPPING_SCOPE = "검증된 UI 구조의 패키지·이름 번호 변경";
constexpr std::string_view UNSUPPORTED_POLICY = "UI 구조·클라이언트 형식 변경은 항목 표시 후 기존 좌표 사용 금지";

platform::FileIdentity mapped_file_identity(const fs::path& path) {
    const auto id = platform::file_identity(path);
    if (!id || !id->is_regular) throw MemoryOsError(2, "Cannot read client file: " + path.string());
    return *id;
}

std::vector<std::pair<std::string, platform::FileIdentity>> identities_of(const std::vector<fs::path>& files) {
    std::vector<std::pair<std::string, platform::FileIdentity>> out;
    out.reserve(files.size());
    for (const fs::path& f : files) out.emplace_back(f.string(), mapped_file_identity(f));
    return out;
}

}  // namespace

struct ClientSourceMapping::Cache {
    // The folder path as given (made absolute) and the folder it led to when
    // it was resolved to `root`: while both are the same, `root` is reused
    // instead of resolving the path again component by component.
    std::string given;
    std::optional<platform::FileIdentity> given_folder;
    std::string root;
    Key native_key;
    Key full_key;
    std::vector<fs::path> full_paths;  // the paths of full_key, ready to query
    std::shared_ptr<const json> result;

    // True when `given` still leads to the cached folder and no listed file
    // changed, so that the cached result stands as it is.
    bool unchanged(const fs::path& absolute_given, const std::optional<platform::FileIdentity>& folder) const {
        if (!folder || !given_folder || !folder->same_file(*given_folder) || absolute_given.native() != given) return false;
        for (std::size_t i = 0; i < full_paths.size(); ++i) {
            const auto id = platform::file_identity(full_paths[i]);
            if (!id || *id != full_key[i].second) return false;
        }
        return true;
    }
};

fs::path game_client_root(std::uint32_t pid) {
    const std::string image = platform::process_image_path(pid);
    const auto cut = image.find_last_of("\\/");
    if (image.empty() || cut == std::string::npos) throw MemoryValueError(MSG_CLIENT_PATH_UNKNOWN);
    return fs::path(image.substr(0, cut == 0 ? 1 : cut));
}

ClientSourceMapping::ClientSourceMapping(ClientRootReader root_reader, const json* contract, MmmlRecordKeystream keystream)
    : root_reader_(std::move(root_reader)),
      keystream_(std::move(keystream)) {
    if (contract != nullptr) {
        check_source_contract(*contract);
        contract_ = std::make_shared<const json>(*contract);
    }
}

ClientSourceMapping::~ClientSourceMapping() = default;

std::shared_ptr<const json> ClientSourceMapping::read(std::uint32_t pid) {
    const fs::path given = root_reader_ ? root_reader_(pid) : game_client_root(pid);
    const fs::path absolute_given = fs::absolute(given);
    // Taken before resolving, so that a change in between shows on the next read.
    const auto given_folder = platform::target_identity(absolute_given);
    if (cache_ && cache_->unchanged(absolute_given, given_folder)) return cache_->result;

    std::error_code ec;
    const fs::path root = fs::weakly_canonical(absolute_given, ec);
    if (ec) throw MemoryOsError(2, "Cannot read client file: " + given.string());
    const json& contract = contract_ ? *contract_ : source_contract();

    std::vector<fs::path> native_files;
    std::vector<std::string> native_names;
    for (const auto& [name, entry] : contract["native_sources"].items()) {
        native_names.push_back(name);
        native_files.push_back(root / name);
    }
    std::vector<fs::path> key_files{root / PACKAGE_INDEX};
    key_files.insert(key_files.end(), native_files.begin(), native_files.end());
    const bool same_root = cache_ && cache_->root == root.string();
    if (same_root) key_files.push_back(root / (*cache_->result)["mmml_source"]["relative_path"].get<std::string>());

    const Key key = identities_of(key_files);
    const Key native_key(key.begin() + 1, key.begin() + 1 + static_cast<std::ptrdiff_t>(native_files.size()));
    if (cache_ && key == cache_->full_key) {
        // The path led to the cached folder: later reads take the short way from it.
        cache_->given = absolute_given.native();
        cache_->given_folder = given_folder;
        return cache_->result;
    }

    if (!cache_ || native_key != cache_->native_key) {
        for (std::size_t i = 0; i < native_files.size(); ++i) {
            std::string digest;
            try {
                digest = file_sha256(native_files[i]);
            } catch (const MemoryRuntimeError&) {
                throw MemoryValueError(MSG_CLIENT_CHANGED);
            }
            if (digest != contract["native_sources"][native_names[i]]["sha256"].get<std::string>()) {
                throw MemoryValueError(base::concat({MSG_NATIVE_UNSUPPORTED, native_names[i]}));
            }
        }
        if (identities_of(native_files) != native_key) throw MemoryValueError(MSG_CLIENT_CHANGED);
    }

    json proof = verify_mmml_source(root, contract["canonical_sha256"].get<std::string>(), &contract, keystream_);

    // The index and the native files, as taken before the verification.
    const Key before(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(1 + native_files.size()));
    Key full_key = identities_of(std::vector<fs::path>(key_files.begin(), key_files.begin() + static_cast<std::ptrdiff_t>(1 + native_files.size())));
    if (full_key != before) throw MemoryValueError(MSG_CLIENT_CHANGED);
    const fs::path blob = root / proof["relative_path"].get<std::string>();
    const auto blob_identity = platform::file_identity(blob);
    if (!blob_identity || blob_identity_record(*blob_identity) != proof["blob_identity"]) throw MemoryValueError(MSG_MMML_CHANGED);
    full_key.emplace_back(blob.string(), *blob_identity);

    json signed_record = {{"mmml", proof}, {"native", contract["native_sources"]}};
    const std::string signature = base::sha256_hex(base::dump_canonical(signed_record, base::CanonicalStyle{false, true, -1}));
    std::uint64_t functions = 0;
    if (contract.contains("semantic_contract")) functions = contract["semantic_contract"]["function_count"].get<std::uint64_t>();
    auto result = std::make_shared<const json>(json{{"available", true},
                   {"state", "verified"},
                   {"signature", signature},
                   {"client_root", root.string()},
                   {"mmml_source", std::move(proof)},
                   {"source_functions", functions},
                   {"remapping_scope", REMAPPING_SCOPE},
                   {"unsupported_policy", UNSUPPORTED_POLICY}});
    auto fresh = std::make_unique<Cache>();
    fresh->given = absolute_given.native();
    fresh->given_folder = given_folder;
    fresh->root = root.string();
    fresh->native_key = native_key;
    for (const auto& [path, identity] : full_key) fresh->full_paths.emplace_back(path);
    fresh->full_key = std::move(full_key);
    fresh->result = result;
    cache_ = std::move(fresh);
    return result;
}

}  // namespace mini_torvek
