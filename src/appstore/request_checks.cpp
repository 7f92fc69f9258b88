/*
 * Tests a request's fields by length and character set, and reads results and account records
 * without changing its inputs. The three public functions share no state and do not call each
 * other; the validator rests on the file-local byte tests. An optional field that is absent passes
 * the validator, while the account lookup gives nothing without a binding token.
 */
#include "appstore/request_checks.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quindal::downloads {

namespace {

// True for an empty string, so both uses test for emptiness first.
bool all_digits(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_control_character(std::string_view text)
{
    // Valid UTF-8 (JSON texts are): C0 controls are single bytes, C1 controls are C2 80 to C2 9F.
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // The lead byte alone decides nothing: C2 85 is refused, C2 A0 (no-break space) passes.
        if (byte == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_bundle_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

bool validate_download_request(const records::DownloadRequest& request)
{
    if (const auto& external = request.externalVersionId) {
        // "000" is refused because verify_ipa_metadata strips leading zeros before comparing,
        // which would leave nothing; "007" passes.
        if (external->empty() || external->size() > 20 || !all_digits(*external) ||
            external->find_first_not_of('0') == std::string::npos)
            return false;
    }
    if (const auto& version = request.version) {
        // The UTF-8 test comes first because has_control_character relies on well-formed
        // sequences.
        if (!is_valid_utf8(*version) || utf8_length(*version) > 64 || has_control_character(*version)) return false;
    }
    const auto& id = request.appStoreId;
    if (id.empty() || id.size() > 20 || !all_digits(id) || id == "0") return false;
    const auto& bundle = request.bundleId;
    if (bundle.empty() || bundle.size() > 255 || !std::all_of(bundle.begin(), bundle.end(), is_bundle_character))
        return false;
    return true;
}

bool is_unavailability_code(const records::DownloadResult& result, bool versioned)
{
    return !versioned && result.status == "unavailable" && !result.refusal &&
           (result.code == "version_unavailable" || result.code == "app_not_available" || result.code == "app_delisted");
}

std::optional<SnapshotAccount> snapshot_expected_account(const std::optional<records::ExpectedAccount>& expected,
                                                         const SnapshotApp& app)
{
    if (!expected || !expected->bindingToken) return std::nullopt;
    auto found = check_account_snapshot_entry(*expected->bindingToken, app);
    if (!found || !*found) return std::nullopt;
    SnapshotAccount entry = **found;
    const bool same_hash = entry.emailHash && expected->emailHash && *entry.emailHash == *expected->emailHash;
    if (entry.dsid && expected->dsid && *entry.dsid == *expected->dsid) {
        // A matching dsid is enough to keep the account, but an e-mail hash that differs or cannot
        // be compared is dropped, so a returned hash has been confirmed.
        if (!same_hash) entry.emailHash.reset();
        return entry;
    }
    if (same_hash) return entry;
    return std::nullopt;
}

} // namespace quindal::downloads
