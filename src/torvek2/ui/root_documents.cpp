#include "torvek2/ui/root_documents.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {

namespace {

std::mutex documents_mutex;
// Keyed by the root's text and the relative path as given: the same root
// named another way is read again, never confused with another one. The
// texts are compared in place, so a lookup copies neither.
std::map<std::pair<std::string, std::string>, RootDocument, base::TextPairOrder> documents;  // guarded by documents_mutex

}  // namespace

RootDocument root_document(const std::filesystem::path& root, std::string_view relative,
                           const std::function<void(const std::string& digest)>& check,
                           const std::function<void(const nlohmann::json& document)>& accept) {
    std::lock_guard lock(documents_mutex);
    if (const auto it = documents.find(std::make_pair(std::string_view(root.native()), relative)); it != documents.end()) return it->second;
    auto key = std::make_pair(root.native(), std::string(relative));
    const std::string bytes = base::read_file(paths::below(root, relative));
    std::string digest = base::sha256_hex(bytes);
    if (check) check(digest);
    RootDocument loaded{std::make_shared<const nlohmann::json>(base::parse_strict(bytes)), std::move(digest)};
    if (accept) accept(*loaded.document);
    return documents.emplace(std::move(key), std::move(loaded)).first->second;
}

}  // namespace torvek2
