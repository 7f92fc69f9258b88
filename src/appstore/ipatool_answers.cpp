// Reading what the App Store tool printed: JSON lines, download failures and check answers.
#include <array>
#include <cctype>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "appstore/ipatool.hpp"

namespace quindal::ipatool {

namespace {

bool contains_any(std::string_view text, std::span<const std::string_view> words)
{
    for (auto word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

// Covers the C0 controls, DEL and the C1 controls, by code point and not by byte.
bool is_control(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// One kind of failure and the result it produces. Words are matched against lower-cased text, so
// they must be written in lower case. Unused slots in the arrays stay empty and are skipped by
// row_holds; a null `refusal` or `code` becomes an absent value in the result.
struct FailureRow {
    std::array<std::string_view, 5> words;
    std::string_view status_code; // tested before the words when `code_first`
    bool code_first;
    std::array<std::string_view, 2> status_codes_after; // tested after the words
    const char* status;
    const char* refusal;
    const char* code;
    const char* message;
};

// Ordered: the first row that holds decides.
const FailureRow download_failure_rows[] = {
    {{"unicorn", "sap signer", "sap runtime"}, {}, false, {}, "stop", nullptr, "apple_prepare",
     "Скачивание не запустилось на этом компьютере: защита системы не дала подготовить подпись запросов "
     "Apple. Переустановите программу; если не поможет — напишите нам."},
    {{"purchased by a different", "bought by a different", "redownload unavailable"}, {}, false, {}, "unavailable",
     "license", nullptr,
     "Apple не разрешила повторное скачивание этому аккаунту: покупка могла быть сделана под другим "
     "аккаунтом либо отменена. Аккаунт прежней покупки определить не удалось."},
    {{"license required", "license is required", "not purchased", "no license"}, {}, false, {}, "unavailable",
     "license", nullptr,
     "Apple не выдаёт приложение этому Apple ID: его скачивали с другого аккаунта. Войдите в Apple ID, с "
     "которого ставили приложение, и повторите. Новая покупка не выполняется."},
    {{"too many"}, "429", true, {}, "stop", nullptr, "apple_rate_limit",
     "Apple ограничила частоту запросов. Очередь остановлена; попробуйте позже."},
    {{"password", "authenticate", "not logged", "account locked", "session expired"}, {}, false, {}, "stop", nullptr,
     "apple_login", "Apple запросила повторный вход или отклонила авторизацию. Очередь остановлена."},
    {{"network", "timeout", "no such host", "connection"}, {}, false, {"500", "503"}, "stop", nullptr, "network",
     "Ошибка соединения с Apple. Очередь остановлена; проверьте интернет и попробуйте позже."},
    {{"platform version lookup returned no"}, {}, false, {}, "unavailable", nullptr, "app_delisted",
     "Приложения нет в App Store, и Apple не выдала его этому Apple ID."},
    {{"no longer available"}, {}, false, {}, "unavailable", nullptr, "version_unavailable",
     "Apple больше не выдаёт эту версию приложения этому Apple ID."},
    {{"temporarily unavailable"}, {}, false, {}, "stop", nullptr, "apple_unavailable",
     "Apple временно не выдаёт приложение. Очередь остановлена; повторите позже."},
    {{"not available", "item is unavailable", "item not found", "response has no package"}, {}, false, {},
     "unavailable", nullptr, "app_not_available",
     "Apple не выдала пакет этому аккаунту. Возможно, приложение недоступно или нет лицензии. Новая лицензия "
     "не запрашивалась."},
};

bool row_holds(const FailureRow& row, std::string_view lowered)
{
    if (row.code_first && mentions_http_status(lowered, row.status_code)) return true;
    // An empty word is found in every text, so without this test any row with a spare slot would
    // always hold.
    for (auto word : row.words)
        if (!word.empty() && lowered.find(word) != std::string_view::npos) return true;
    for (auto code : row.status_codes_after)
        if (!code.empty() && mentions_http_status(lowered, code)) return true;
    return false;
}

// Collects the "error" strings of the objects, in order and lower-cased for the word searches.
// Values that are not objects and errors that are not strings are passed over, so an empty result
// means that no error text was reported.
std::vector<std::string> error_texts(std::span<const json::Value> values)
{
    std::vector<std::string> out;
    for (const auto& value : values) {
        if (!value.is_object()) continue;
        auto error = value.find("error");
        if (error != value.end() && error->is_string()) out.push_back(ascii_lower(error->get_ref<const std::string&>()));
    }
    return out;
}

} // namespace

std::vector<json::Value> json_lines(std::string_view output)
{
    std::string text = to_valid_utf8(output);
    std::vector<json::Value> values;
    // A view into `text`, which has to stay alive and unchanged through the loop.
    std::string_view rest(text);
    while (true) {
        auto end = rest.find('\n');
        // On the last line `end` is npos, and substr then takes all that remains. An output
        // without a closing line feed therefore still has its last line read.
        std::string_view line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Blank lines, including the empty one after a final line feed, never reach the parser.
        if (!trim_unicode_space(line).empty()) {
            auto parsed = json::parse(line, json::Duplicates::KeepLast);
            // Any whole JSON value is kept, even a bare number, so callers must check for an
            // object before looking up a key.
            if (parsed) values.push_back(std::move(*parsed));
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return values;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The prefixes are lower case and the comparison is exact, so the caller passes text that is
// already lower-cased.
bool mentions_http_status(std::string_view text, std::string_view code)
{
    static constexpr std::string_view prefixes[] = {"http ", "status code: ", "status code ", "status: ", "status "};
    for (auto prefix : prefixes) {
        std::string needle = std::string(prefix) + std::string(code);
        // A hit followed by a digit does not end the search. In "status 4290, http 429" the
        // "status " prefix finds only 4290 and is rejected, but the "http " prefix has already
        // matched at the end of the text.
        for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
            auto after = at + needle.size();
            // The end-of-text test must come first, as `after` may be one past the last character.
            // The cast is needed because isdigit is undefined for negative char values.
            if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after]))) return true;
        }
    }
    return false;
}

records::DownloadResult classify_download_failure(std::string_view output)
{
    std::string lowered = ascii_lower(output);
    records::DownloadResult result;
    // These defaults stand when no row holds.
    result.status = "unavailable";
    result.code = "download_failed";
    result.message = "Скачать не удалось. Новая лицензия не запрашивалась. Повторите; если повторится — напишите нам.";
    // Row order settles texts that fit several rows: "status code: 429, connection closed" fits
    // both the rate limit and the network row, and the rate limit wins because it stands earlier.
    // A new row has to be placed with that in mind.
    for (const auto& row : download_failure_rows) {
        if (!row_holds(row, lowered)) continue;
        result.status = row.status;
        result.message = row.message;
        result.refusal = row.refusal ? std::optional<std::string>(row.refusal) : std::nullopt;
        // A row without a code clears the default "download_failed". The licence rows do this, and
        // classify_purchase_refusal supplies their code later.
        result.code = row.code ? std::optional<std::string>(row.code) : std::nullopt;
        break;
    }
    return result;
}

// Works on its own copy of the result. Of the checks below, differing dsids are the only way to
// "other"; missing or inconclusive data ends in "unknown".
records::DownloadResult classify_purchase_refusal(records::DownloadResult result,
                                                  const std::optional<records::ExpectedAccount>& purchase_account,
                                                  const records::AccountStatus& signed_in)
{
    if (result.refusal != "license") return result;
    auto unverified = [&] {
        result.purchase = "unknown";
        result.code = "purchase_unverified";
        result.message = "Apple не выдала приложение этому Apple ID: нет права на скачивание. Сверить вход с аккаунтом "
                         "покупки не удалось. Новая покупка не выполняется.";
        return result;
    };
    auto same = [&] {
        result.purchase = "same";
        result.code = "purchase_refused";
        result.message = "Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.";
        return result;
    };
    if (!purchase_account || !signed_in.available) return unverified();
    // When both sides have a dsid it alone decides, and the e-mail hashes are not looked at.
    if (purchase_account->dsid && signed_in.dsid) {
        if (*purchase_account->dsid == *signed_in.dsid) return same();
        result.purchase = "other";
        result.code = "purchase_account_mismatch";
        // The message from the failure table is kept here; the other two outcomes replace it.
        return result;
    }
    // Equal hashes prove the same account, but different ones lead to "unknown" and not to
    // "other".
    if (purchase_account->emailHash && signed_in.email_hash && *purchase_account->emailHash == *signed_in.email_hash)
        return same();
    return unverified();
}

// The groups are tested in turn, each against all error texts, so the order of the groups outranks
// the order of the lines. With "connection reset" on the first line and "not purchased" on the
// second, the answer is Unavailable and not a network stop.
std::optional<CheckAnswer> classify_check_failure(std::span<const json::Value> values)
{
    auto errors = error_texts(values);
    // The word list lives until the end of the call expression, so the span over it stays valid
    // during the search.
    auto any_contains = [&](std::initializer_list<std::string_view> words) {
        for (const auto& error : errors)
            if (contains_any(error, std::span(words.begin(), words.size()))) return true;
        return false;
    };
    if (any_contains({"unicorn", "sap signer", "sap runtime"}))
        return CheckAnswer::stopped(
            "tool", "Проверка не запустилась на этом компьютере. Переустановите программу; если не поможет — напишите нам.");
    // A licence problem concerns this one app, so it gives an answer about the app; the login,
    // rate and network groups below stop the check.
    if (any_contains({"license is required", "license required", "not purchased", "no license",
                      "purchased by a different", "bought by a different", "redownload unavailable"}))
        return CheckAnswer::unavailable();
    if (any_contains({"password token", "token expired", "authenticate", "not logged", "failed to get account",
                      "keyring", "keychain", "sign in"}))
        return CheckAnswer::stopped("apple_login", "Apple просит войти заново. Войдите в Apple ID и продолжите проверку.");
    const char* rate_message = "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже.";
    if (any_contains({"too many", "rate limit"})) return CheckAnswer::stopped("rate", rate_message);
    // The number counts only behind an HTTP or status prefix, so a 429 inside an app identifier
    // does not look like a rate limit.
    for (const auto& error : errors)
        if (mentions_http_status(error, "429")) return CheckAnswer::stopped("rate", rate_message);
    if (any_contains({"network", "timeout", "no such host", "connection", "dial tcp", "eof"}))
        return CheckAnswer::stopped("network", "Нет связи с Apple. Проверенное сохранено, проверьте интернет и продолжите.");
    // An error was reported but fits no group. This differs from the empty answer below, which
    // lets the caller go on to read the data.
    if (!errors.empty()) return CheckAnswer::unknown();
    return std::nullopt;
}

CheckAnswer parse_version_list(bool success, std::string_view output)
{
    auto values = json_lines(output);
    // Reported errors come before the exit status and the data: a run that exits with 0 but prints
    // an "error" text is not taken as available.
    if (auto failure = classify_check_failure(values)) return *failure;
    if (success) {
        for (const auto& value : values) {
            if (!value.is_object()) continue;
            auto list = value.find("externalVersionIdentifiers");
            // An empty list proves nothing and leaves the answer at Unknown. The version stays
            // empty, since the list holds identifiers and not a display version.
            if (list != value.end() && list->is_array() && !list->empty()) return CheckAnswer::available();
        }
    }
    return CheckAnswer::unknown();
}

CheckAnswer parse_version_metadata(bool /*success*/, std::string_view output)
{
    auto values = json_lines(output);
    // This must come before classify_check_failure, which has no group for these words and would
    // answer Unknown, or a stop if another group matched.
    for (const auto& error : error_texts(values))
        if (error.find("no longer available") != std::string::npos) return CheckAnswer::unavailable();
    if (auto failure = classify_check_failure(values)) return *failure;
    for (const auto& value : values) {
        if (!value.is_object()) continue;
        auto shown = value.find("displayVersion");
        if (shown == value.end() || !shown->is_string()) continue;
        // The first object with a string "displayVersion" decides. If its text is unfit the answer
        // is Unknown, and later objects are not tried.
        std::string_view version = trim_unicode_space(shown->get_ref<const std::string&>());
        std::size_t count = 0;
        bool clean = true;
        for (std::size_t at = 0; at < version.size(); ++count)
            if (is_control(next_utf8_scalar(version, at))) clean = false;
        if (clean && count >= 1 && count <= 64) return CheckAnswer::available(std::string(version));
        return CheckAnswer::unknown();
    }
    return CheckAnswer::unknown();
}

// All three outcomes carry the code "tool"; only the message tells them apart. The first two
// borrow the text of the matching command error, opened with `refused`.
CheckAnswer tool_check_stop(std::string_view code)
{
    constexpr const char* refused = "Проверка недоступна";
    if (code == "missing_tool") return CheckAnswer::stopped("tool", missing_ipatool(refused).message);
    if (code == "unsuitable_tool") return CheckAnswer::stopped("tool", unsuitable_ipatool(refused).message);
    return CheckAnswer::stopped("tool", std::string(refused) +
                                            ": программа ipatool не запустилась. Установите её заново и перезапустите "
                                            "программу.");
}

} // namespace quindal::ipatool
