/*
 * Finds out which Apple Account the App Store tool is signed in to and holds a transfer to it.
 * read_apple_account runs the tool and passes its JSON lines to parse_apple_account; a tool that
 * reports nobody signed in is an ordinary result, other failures are errors.
 * check_account_unchanged compares a fresh reading with the e-mail stored in the transfer context.
 * account_email_from_metadata stands apart and only summarises address counts it is given.
 */
#include "appstore/apple_account.hpp"

#include "common/apple_id.hpp"
#include "appstore/ipatool.hpp"
#include "signin/login_prepare.hpp"

namespace quindal::account {

namespace {

// Compared as a whole after trimming, so it must match the tool's wording exactly; with any other
// text a signed-out tool is reported as an account_status error.
constexpr std::string_view signed_out_text =
    "failed to get account: failed to get item: The specified item could not be found in the keyring";

struct Storefront {
    std::string_view number;
    const char* country;
};

// Numbers are kept as text because they are compared with a piece of the tool's answer. One that
// isn't listed yields no country.
constexpr Storefront storefronts[] = {
    {"143441", "us"}, {"143442", "fr"}, {"143443", "de"}, {"143444", "gb"}, {"143445", "at"}, {"143446", "be"},
    {"143447", "fi"}, {"143450", "it"}, {"143454", "es"}, {"143455", "ca"}, {"143456", "se"}, {"143457", "no"},
    {"143458", "dk"}, {"143459", "ch"}, {"143460", "au"}, {"143462", "jp"}, {"143465", "cn"}, {"143466", "kr"},
    {"143468", "nl"}, {"143469", "ru"}, {"143478", "pl"}, {"143480", "tr"}, {"143481", "ae"}, {"143489", "cz"},
    {"143491", "il"}, {"143492", "ua"}, {"143503", "br"}, {"143517", "kz"}, {"143518", "ee"}, {"143519", "lv"},
    {"143520", "lt"}, {"143523", "md"}, {"143524", "am"}, {"143565", "by"}, {"143566", "uz"}, {"143568", "az"},
    {"143586", "kg"}, {"143603", "tj"}, {"143615", "ge"},
};

// 1 to 20 ASCII digits, not all "0"; leading zeros removed.
std::optional<std::string> dsid_text(const json::Value& value)
{
    // Both JSON forms are brought to text first, so the number 42 and the string "0042" both give
    // "42". A negative or fractional number gives nothing.
    std::string text;
    if (value.is_string())
        text = value.get<std::string>();
    else if (value.is_number_unsigned())
        text = std::to_string(value.get<std::uint64_t>());
    else if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        text = std::to_string(value.get<std::int64_t>());
    else
        return std::nullopt;
    // The length is checked before the zeros are removed, so 21 characters are refused even when
    // most of them are leading zeros.
    if (text.empty() || text.size() > 20) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    auto first = text.find_first_not_of('0');
    if (first == std::string::npos) return std::nullopt;
    return text.substr(first);
}

// Equal after trimming Unicode white space, ASCII letters compared without regard to case.
bool same_email(std::string_view a, std::string_view b)
{
    return ipatool::ascii_lower(trim_unicode_space(a)) == ipatool::ascii_lower(trim_unicode_space(b));
}

} // namespace

std::optional<std::string> storefront_country(std::string_view store_front)
{
    std::string_view text = trim_unicode_space(store_front);
    // Keeps what stands before the first "-" or ",": "143469-16,29" becomes "143469" and then
    // "ru". Without a separator the whole text is kept.
    text = text.substr(0, text.find_first_of("-,"));
    if (text.size() != 6) return std::nullopt;
    for (const auto& known : storefronts)
        if (known.number == text) return std::string(known.country);
    return std::nullopt;
}

records::AccountStatus parse_apple_account(bool success, std::string_view output)
{
    auto values = ipatool::json_lines(output);
    records::AccountStatus status;
    // Goes from the last value to the first and stops at the first usable e-mail, so the latest
    // answer wins. The other fields come from that same object and are never mixed from several.
    for (auto value = values.rbegin(); value != values.rend(); ++value) {
        if (!value->is_object()) continue;
        auto email = value->find("email");
        // The tool may answer success with an empty e-mail; that names nobody, and taking it for an
        // account would let an empty transfer e-mail match it.
        if (email == value->end() || !email->is_string() ||
            trim_unicode_space(email->get_ref<const std::string&>()).empty())
            continue;
        status.email = email->get<std::string>();
        if (auto dsid = value->find("directoryServicesIdentifier"); dsid != value->end())
            status.dsid = dsid_text(*dsid);
        if (auto store = value->find("storeFront"); store != value->end() && store->is_string())
            status.storefront = storefront_country(store->get_ref<const std::string&>());
        status.email_hash = normalize_apple_id(*status.email);
        // An e-mail may be filled in although the tool failed, so callers have to test available
        // as well as email.
        status.available = success;
        break;
    }
    return status;
}

bool is_signed_out_output(std::string_view output)
{
    // One matching object is enough, wherever it stands in the output.
    for (const auto& value : ipatool::json_lines(output)) {
        if (!value.is_object()) continue;
        auto error = value.find("error");
        if (error != value.end() && error->is_string() &&
            trim_unicode_space(error->get_ref<const std::string&>()) == signed_out_text)
            return true;
    }
    return false;
}

std::expected<records::AccountStatus, CommandError> read_apple_account()
{
    static const std::vector<std::string> args = {"auth", "info"};
    auto run = ipatool::run_ipatool(args);
    if (!run) return std::unexpected(run.error());
    // A failure with the known signed-out text passes through and is parsed with success false, so
    // available is not set to true for it.
    if (!run->success && !is_signed_out_output(run->output)) {
        // A tool that takes no "auth info" at all is not a credential store the user could unlock.
        if (auto unsuitable = ipatool::unsuitable_refusal(*run, login_prepare::sign_in_refused))
            return std::unexpected(*unsuitable);
        return std::unexpected(CommandError::make(
            "account_status", "Не удалось проверить Apple Account. Проверьте доступ к системному хранилищу и повторите."));
    }
    return parse_apple_account(run->success, run->output);
}

std::expected<records::AccountStatus, CommandError> apple_account()
{
    return read_apple_account();
}

std::expected<downloads::TransferContext, CommandError> check_account_unchanged(downloads::DownloadControl& control)
{
    // Copied once, so the context returned is the very one that was compared, even if the control
    // receives another while the tool runs.
    auto context = control.transfer_context.copy();
    if (!context)
        return std::unexpected(
            CommandError::make("account", "Начните перенос заново, чтобы проверить аккаунт копии."));
    auto signed_in = read_apple_account();
    if (!signed_in) return std::unexpected(signed_in.error());
    // With a stored e-mail the same account must be signed in now; case and outer space don't
    // matter. Without one the check passes only while nobody is signed in and the transfer uses
    // saved copies, so signing in midway fails it.
    bool passed = context->account_email
                      ? signed_in->available && signed_in->email && same_email(*context->account_email, *signed_in->email)
                      : !signed_in->available && context->use_saved;
    if (!passed)
        return std::unexpected(CommandError::make(
            "account_changed",
            "Аккаунт изменился. Начните перенос заново: копии другого аккаунта автоматически не используются."));
    return *context;
}

// Gives one row per account, in input order. Two addresses with counts 3 and 2 give withAddress 5,
// addresses 2 and "several_emails"; an account without addresses gives 0, 0 and
// "no_email_in_metadata". The address texts themselves are not put into the row.
std::vector<json::Json> account_email_from_metadata(std::span<const AccountAddresses> accounts)
{
    std::vector<json::Json> rows;
    rows.reserve(accounts.size());
    for (const auto& account : accounts) {
        std::uint64_t with_address = 0;
        for (const auto& [address, count] : account.addresses) with_address += count;
        std::size_t addresses = account.addresses.size();
        const char* reason = addresses == 1 ? "email" : addresses > 1 ? "several_emails" : "no_email_in_metadata";
        rows.push_back(json::ObjectWriter()
                           .put("apps", account.apps)
                           .put("withAddress", with_address)
                           .put("addresses", static_cast<std::uint64_t>(addresses))
                           .put("reason", reason)
                           .take());
    }
    return rows;
}

} // namespace quindal::account
