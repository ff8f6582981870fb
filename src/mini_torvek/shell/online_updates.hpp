#pragma once
// Online updates: asks the update server for the signed online catalog,
// refuses any catalog older than one already accepted (the sequence record
// runtime/online-update-state.json of the install folder), tells the page
// whether a newer app update exists, and on the user's request downloads
// it, checks it against the catalog, imports it into the update inbox and
// hands it to the engine host, which applies it by replacing the engine.
// A failed check or download changes nothing of the running program, the
// update state or the active engine; a task is never resumed.
//
// The status record lives in memory only; the sequence record never moves
// backward and survives restarts. Downloads go to a fresh temporary folder
// runtime/online-downloads/.online-<random> that never outlives them.
//
// Threads: the page's request threads (status, check, download_and_apply),
// the one worker thread torvek-online-update, and the host's update thread
// (application_result, eligible). `mutex_` guards the status, the target,
// the worker and the automatic-check mark. close() only asks the worker to
// stop; it checks between steps and between download blocks.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "platform/https.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {

inline constexpr std::string_view ONLINE_IDLE_MESSAGE = "온라인 업데이트를 확인할 수 있습니다.";
inline constexpr std::string_view ONLINE_CHECKING_MESSAGE = "새 업데이트를 확인하고 있습니다.";
inline constexpr std::string_view ONLINE_AVAILABLE_MESSAGE = "새 업데이트가 있습니다.";
inline constexpr std::string_view ONLINE_HOST_REQUIRED_MESSAGE =
    "프로그램 기반 구성요소를 먼저 갱신해야 합니다. 배포 페이지의 수동 프로그램 업데이트를 사용해 주세요.";
inline constexpr std::string_view ONLINE_CURRENT_MESSAGE = "현재 최신 버전을 사용하고 있습니다.";
inline constexpr std::string_view ONLINE_DOWNLOADING_MESSAGE = "업데이트 파일을 내려받고 있습니다. 현재 작업은 유지합니다.";
inline constexpr std::string_view ONLINE_VERIFYING_MESSAGE = "전자서명·제품·파일을 확인하고 있습니다.";
inline constexpr std::string_view ONLINE_APPLYING_MESSAGE = "다운로드 검증 완료 · 작업 취소·초기화 후 적용 중";
inline constexpr std::string_view ONLINE_APPLIED_MESSAGE = "업데이트를 적용했습니다. 작업은 새로 시작해 주세요.";
inline constexpr std::string_view ONLINE_ERROR_MESSAGE = "온라인 업데이트를 완료하지 못했습니다. 기존 프로그램은 유지합니다.";
inline constexpr std::string_view ONLINE_APPLY_FAILED_MESSAGE = "업데이트 적용을 완료하지 못했습니다.";
inline constexpr std::string_view ONLINE_CANCELLED_MESSAGE = "온라인 업데이트를 취소했습니다. 기존 프로그램은 유지합니다.";

inline constexpr std::string_view MSG_ONLINE_NETWORK = "HTTPS 서버 연결을 확인해 주세요.";
inline constexpr std::string_view MSG_ONLINE_RESPONSE = "업데이트 서버 응답 주소 또는 상태가 다릅니다.";
inline constexpr std::string_view MSG_ONLINE_ENCODING = "업데이트 응답 압축 형식이 다릅니다.";
inline constexpr std::string_view MSG_ONLINE_REDIRECT = "업데이트 서버의 다른 주소로 이동 요청을 거부했습니다.";
inline constexpr std::string_view MSG_ONLINE_CLOSING = texts::MSG_PROGRAM_CLOSING;
inline constexpr std::string_view MSG_ONLINE_BUSY_WORKER = "이미 온라인 업데이트 처리 중입니다.";
inline constexpr std::string_view MSG_ONLINE_OTHER_PRODUCT = "현재 제품과 배포 제품이 다릅니다.";
inline constexpr std::string_view MSG_ONLINE_SAME_VERSION = "같은 소프트웨어 버전에 다른 배포 내용이 있습니다.";
inline constexpr std::string_view MSG_ONLINE_CHECK_CANCELLED = "온라인 확인이 취소되었습니다.";
inline constexpr std::string_view MSG_ONLINE_OLDER_CATALOG = "이미 확인한 목록보다 오래된 배포 목록입니다.";
inline constexpr std::string_view MSG_ONLINE_CATALOG_CHANGED = "동일 순서의 배포 목록 내용이 변경되었습니다.";
inline constexpr std::string_view MSG_ONLINE_RECORD_UNREADABLE = "온라인 업데이트 확인 기록을 읽지 못했습니다.";
inline constexpr std::string_view MSG_ONLINE_RECORD_INVALID = "온라인 업데이트 확인 기록이 올바르지 않습니다.";
inline constexpr std::string_view MSG_ONLINE_CHOOSE = "확인한 새 업데이트를 선택해 주세요.";
inline constexpr std::string_view MSG_ONLINE_NOT_NEWER = "이미 적용했거나 더 오래된 업데이트입니다.";
inline constexpr std::string_view MSG_ONLINE_HOST_FIRST = "프로그램 기반 구성요소를 먼저 갱신해 주세요.";
inline constexpr std::string_view MSG_ONLINE_EXPIRED = "배포 목록이 만료되었습니다. 업데이트를 다시 확인해 주세요.";
inline constexpr std::string_view MSG_ONLINE_LENGTH = "다운로드 파일 크기 응답이 다릅니다.";
inline constexpr std::string_view MSG_ONLINE_CANCELLED = "온라인 업데이트가 취소되었습니다.";
inline constexpr std::string_view MSG_ONLINE_DEADLINE = "다운로드 시간이 초과되었습니다. 다시 확인해 주세요.";
inline constexpr std::string_view MSG_ONLINE_OVERSIZE = "다운로드 파일이 서명된 크기를 초과했습니다.";
inline constexpr std::string_view MSG_ONLINE_DIGEST = "다운로드 파일 크기 또는 SHA-256 검증에 실패했습니다.";
inline constexpr std::string_view MSG_ONLINE_EXPIRED_DURING = "다운로드 중 배포 목록이 만료되었습니다. 다시 확인해 주세요.";
inline constexpr std::string_view MSG_ONLINE_VERSION_CHANGED = "현재 버전이 변경되어 이 업데이트를 적용하지 않습니다.";
inline constexpr std::string_view MSG_ONLINE_TEMP_SCOPE = "임시 다운로드 경로가 다릅니다.";
inline constexpr std::string_view MSG_PACKAGE_DOC_TOO_LARGE = "패키지 식별 문서가 너무 큽니다.";
inline constexpr std::string_view MSG_PACKAGE_ENGINE_DIFFERS = "서명 목록과 ZIP 엔진이 다릅니다.";
inline constexpr std::string_view MSG_PACKAGE_VERSION_DIFFERS = "서명 목록과 ZIP 제품·버전이 다릅니다.";
inline constexpr std::string_view MSG_PACKAGE_IDS_DIFFER = "ZIP 배포 식별자가 다릅니다.";
inline constexpr std::string_view MSG_PACKAGE_HOST_DIFFERS = "ZIP 호스트 호환 조건이 다릅니다.";

// Opens one HTTPS GET; by default platform::https_get with the service's
// transport options.
using HttpsOpener = std::function<std::unique_ptr<platform::HttpsResponse>(const std::string& url)>;

struct OnlineUpdatesOptions {
    std::filesystem::path install_root;
    // The validated trust document (update_format::Document).
    std::shared_ptr<const nlohmann::ordered_json> trust;
    // The identity of the engine that runs now: product, version_epoch,
    // version and revision at least.
    std::function<nlohmann::json()> current_info;
    std::string host_version;
    std::function<nlohmann::json(const std::filesystem::path&)> import_file;
    // Starts applying the inbox package for this verified catalog; returns
    // at once.
    std::function<void(const std::string& name, const nlohmann::ordered_json& catalog)> apply;
    HttpsOpener opener;
    platform::HttpsOptions https;  // used by the default opener
    base::Clock* clock = nullptr;  // the system clock when unset
    std::chrono::seconds download_deadline{600};
};

class OnlineUpdates {
public:
    // Raises UpdatePackageError when the trust document is broken.
    explicit OnlineUpdates(OnlineUpdatesOptions options);
    ~OnlineUpdates();  // closes and waits for the worker
    OnlineUpdates(const OnlineUpdates&) = delete;
    OnlineUpdates& operator=(const OnlineUpdates&) = delete;

    nlohmann::json status() const;
    nlohmann::json check(bool automatic = false);
    nlohmann::json download_and_apply(const std::string& revision);
    // The host's report once an update this service handed over has ended.
    void application_result(const std::string& revision, const std::string& error = {});
    void close();
    // Whether the catalog's version is newer than the running engine's.
    bool eligible(const nlohmann::ordered_json& catalog) const;
    // Waits until no worker runs; false when `limit` passed first (tests).
    bool wait_idle(std::chrono::milliseconds limit) const;

    // The package identity check of a downloaded ZIP against its catalog.
    static void verify_package(const std::filesystem::path& zip, const nlohmann::ordered_json& catalog);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mini_torvek
