/*
 * Reads the terminal text of a sign-in tool, picks the message to show for a failure, hides
 * personal data in diagnostics and checks what may be typed at a prompt. The functions keep no
 * state between calls and meet through text alone. classify_login_failure returns one of the fixed
 * messages, and login_failure_code recognises it later by comparing the whole string.
 * clean_terminal_text goes before detect_login_prompt, whose phase word then selects the rules in
 * acceptable_login_input. mask_tool_output splits its input into lines and hands each to
 * redact_log_text.
 */
#include "signin/login_text.hpp"

#include <array>
#include <initializer_list>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "platform/folders.hpp"

namespace quindal::auth {
namespace {

// Changes only the bytes A to Z, so multi-byte UTF-8 letters pass through untouched and offsets
// stay the same. Search words used on the result have to be in lower case.
std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Finds plain substrings, not whole words: "429" also matches inside a longer number. An empty
// text holds none of the words used here.
bool holds_any(std::string_view text, std::initializer_list<std::string_view> words)
{
    for (auto word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The letters from А to я are contiguous (0x410 to 0x44F), but Ё and ё lie outside that range and
// need their own tests.
bool is_cyrillic(char32_t c) { return c == 0x401 || (c >= 0x410 && c <= 0x44F) || c == 0x451; }

} // namespace

// The wording doubles as a key: login_failure_code compares against a freshly built copy, so these
// functions must return the same text on each call.
std::string message_password_wrong()
{
    return "Apple не приняла Apple ID или пароль. Проверьте адрес и раскладку клавиатуры.";
}
std::string message_not_started()
{
    return "Вход не запустился на этом компьютере: защита системы не дала подготовить подпись запросов Apple. "
           "Переустановите программу; если не поможет — напишите нам.";
}
std::string message_account_locked()
{
    return "Apple ответила, что этот Apple ID заблокирован. Если пароль верный, разблокируйте аккаунт на " +
           std::string(password_reset_host) +
           " или в настройках iPhone, затем войдите снова. Не повторяйте вход много раз подряд.";
}
std::string message_reset_password()
{
    return "Apple просит сбросить пароль или разблокировать Apple ID. Сделайте это на " +
           std::string(password_reset_host) +
           " или в настройках iPhone, затем войдите снова. Не повторяйте вход много раз подряд.";
}
// Chosen for an Apple link whose text does not name the password reset host; the host named here
// is not itself looked for.
std::string message_confirm_account()
{
    return "Apple просит подтвердить Apple ID. Войдите в него на " + std::string(account_host) +
           " или в настройках iPhone, выполните то, что попросит Apple, и попробуйте снова.";
}
std::string message_rate_limited()
{
    return "Apple временно ограничила попытки входа. Подождите 15–30 минут и попробуйте один раз.";
}
std::string message_no_answer()
{
    return "Apple не ответила на вход. Выключите VPN или прокси либо подключитесь к другой сети (например, раздайте "
           "интернет с телефона) и попробуйте ещё раз.";
}
std::string message_code_wrong()
{
    return "Apple не приняла код подтверждения. Запросите новый код на доверенном устройстве и попробуйте снова.";
}
std::string message_keychain_failed()
{
    return "Вход прошёл, но системное хранилище паролей не дало сохранить его. Проверьте, что связка ключей "
           "запущена и разблокирована, и попробуйте снова.";
}
std::string message_not_confirmed()
{
    return "Apple не подтвердила вход. Проверьте пароль и код. Если на устройстве появился запрос, подтвердите его и "
           "попробуйте снова.";
}

// The first matching rule wins, so the order of the tests is part of the result. A tail with both
// "too many" and "connection" gives the rate limit message, because that test comes before the
// network one.
std::string classify_login_failure(std::string_view text)
{
    const std::string copy = lower_ascii(text);
    // Only the text from the last "error=" onwards counts as the reason, so earlier errors that
    // the tool got past do not decide. Without that mark the tail is empty, and only the crash
    // words below or the final fallback can apply. The tail is a view into `copy`, which must
    // outlive it.
    auto last = copy.rfind("error=");
    const std::string_view tail = last == std::string::npos ? std::string_view() : std::string_view(copy).substr(last);

    if (holds_any(tail, {"apple failure -5000"})) return message_password_wrong();
    // Crash words are searched in the whole output, since a crash dump need not follow an "error="
    // mark.
    if (holds_any(copy, {"goroutine ", "sigtrap", "panic:", "signal arrived", "translator buffer"}))
        return message_not_started();
    if (holds_any(tail, {"unicorn", "sap signer", "sap runtime", "dlopen", "code signature"}))
        return message_not_started();
    // Tested before the links, so an error that says the account is locked and also carries a link
    // still gets the locked message.
    if (holds_any(tail, {"account is disabled", "account disabled", "account locked", "is locked", "been locked"}))
        return message_account_locked();
    const bool link = mentions_apple_link(tail);
    if (link && holds_any(tail, {password_reset_host})) return message_reset_password();
    if (link) return message_confirm_account();
    if (holds_any(tail, {"429", "too many", "rate limit"})) return message_rate_limited();
    if (holds_any(tail, {"no usable authentication response", "unexpected response from apple", "http 204", "http 301",
                         "http 503", "network", "timeout", "no such host", "connection", "dial tcp", "tls"}))
        return message_no_answer();
    if (holds_any(tail, {"invalid credentials", "incorrect", "bad login", "wrong password", "invalid apple id"}))
        return message_password_wrong();
    if (holds_any(tail, {"2fa", "verification code", "auth code", "security code"})) return message_code_wrong();
    if (holds_any(tail, {"keychain", "keyring"})) return message_keychain_failed();
    return message_not_confirmed();
}

// Needs the exact text, without trimming or additions. The messages for a sign-in that did not
// start, a password reset, an account confirmation and an unconfirmed sign-in have no code and
// give none.
std::optional<std::string> login_failure_code(std::string_view message)
{
    if (message == message_password_wrong()) return "password_wrong";
    if (message == message_code_wrong()) return "code_wrong";
    if (message == message_rate_limited()) return "apple_limit";
    if (message == message_account_locked()) return "account_locked";
    if (message == message_no_answer()) return "apple_no_answer";
    if (message == message_keychain_failed()) return "keychain_failed";
    return std::nullopt;
}

bool mentions_apple_link(std::string_view text)
{
    auto at = text.find(": https://");
    if (at == std::string_view::npos) return false;
    std::string_view link = text.substr(at + 2);
    link = link.substr(0, link.find(')'));
    if (link.find(apple_domain) == std::string_view::npos) return false;
    // A quoted address anywhere in the text, as in a failed request's error, turns the answer to
    // false, so the classification goes on to the network words instead of asking the user to open
    // a link.
    return text.find("\"https://") == std::string_view::npos;
}

std::string mask_tool_output(std::string_view text)
{
    std::string starred;
    for (std::size_t i = 0; i < text.size();) {
        // A run of stars of any length becomes exactly three, so "*" and "********" look alike and
        // the length of a hidden value does not show.
        if (text[i] == '*') {
            while (i < text.size() && text[i] == '*') ++i;
            starred += "***";
        } else {
            starred += text[i++];
        }
    }
    std::string out;
    std::string_view rest(starred);
    // Redaction works line by line because its digits rule judges a whole line. Line breaks are
    // put back as they were: "a\n" gives "a", the break and an empty last piece.
    while (true) {
        auto end = rest.find('\n');
        out += redact_log_text(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        out += '\n';
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string redact_log_text(std::string_view line)
{
    // A line of more than three digits with only number signs around them is hidden whole: "123
    // 456" has six digits and goes, "404" stays. The carriage return counts as a number sign
    // because splitting at LF leaves it at the end of a CRLF line.
    std::size_t digits = 0;
    bool only_number_signs = true;
    for (char c : line) {
        if (is_ascii_digit(c))
            ++digits;
        else if (std::string_view(" +-()\r\t").find(c) == std::string_view::npos)
            only_number_signs = false;
    }
    if (digits > 3 && only_number_signs) return "[цифры скрыты]";

    std::string text(line);
    if (auto profile = platform::profile_folder()) {
        std::string home = profile->string();
        // A one-character folder such as "/" would turn each slash into "~", and an empty one
        // would match without moving `from` forward, so the loop would not end.
        if (home.size() > 1) {
            std::string replaced;
            std::size_t from = 0;
            for (auto at = text.find(home); at != std::string::npos; at = text.find(home, from)) {
                replaced.append(text, from, at - from).append("~");
                from = at + home.size();
            }
            replaced.append(text, from, std::string::npos);
            text = std::move(replaced);
        }
    }

    auto local_char = [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || std::string_view("%+-._").find(c) != std::string_view::npos;
    };
    auto domain_char = [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.'; };
    auto token_char = [](char c) {
        return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '_';
    };

    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '@') {
            std::size_t local = 0;
            while (local < out.size() && local_char(out[out.size() - 1 - local])) ++local;
            std::size_t end = i + 1;
            while (end < text.size() && domain_char(text[end])) ++end;
            std::string_view domain(text.data() + i + 1, end - i - 1);
            if (local > 0 && domain.find('.') != std::string_view::npos) {
                out.erase(out.size() - local + 1);
                out += "***@";
                out += domain;
                // Jumps over the domain, so it is not examined again as a token.
                i = end;
                continue;
            }
            out += c;
            ++i;
            continue;
        }
        // Starts only at the beginning of a token. Otherwise the rest of a token that was let
        // through would be measured again from each of its characters.
        if (token_char(c) && (i == 0 || !token_char(text[i - 1]))) {
            std::size_t end = i;
            bool marked = false;
            while (end < text.size() && token_char(text[end])) {
                if (is_ascii_digit(text[end]) || (text[end] >= 'A' && text[end] <= 'Z')) marked = true;
                ++end;
            }
            // Hides tokens of 24 characters or more only if they hold a digit or a capital, so
            // long lower-case words stay readable. A dot or slash ends a token, so the parts of a
            // path are measured separately.
            if (end - i >= 24 && marked) {
                out += "[" + std::to_string(end - i) + " симв.]";
                i = end;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

std::string clean_terminal_text(std::string_view text)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = at;
        char32_t c = next_utf8_scalar(text, at);
        // Escape sequences are dropped whole: "ESC[31mHi" leaves "Hi", because the skip ends just
        // after the first letter. A sequence that the text breaks off takes the remainder with it.
        if (c == 0x1B) {
            if (at >= text.size()) break;
            char next = text[at];
            if (next == '[') {
                ++at;
                while (at < text.size() && !is_ascii_letter(text[at])) ++at;
                if (at < text.size()) ++at;
            } else if (next == ']') {
                ++at;
                while (at < text.size()) {
                    if (text[at] == '\a') {
                        ++at;
                        break;
                    }
                    // An ESC here begins the two-byte terminator, so both bytes are skipped; the
                    // bound keeps `at` inside the text if the second is missing.
                    if (text[at] == 0x1B) {
                        at = std::min(at + 2, text.size());
                        break;
                    }
                    ++at;
                }
            } else {
                // Reads a whole character rather than a byte, so a multi-byte one after ESC is not
                // split.
                next_utf8_scalar(text, at);
            }
            continue;
        }
        if (is_control(c) && c != '\t' && c != '\n') continue;
        // A replacement character read from a single byte marks a malformed byte and is written
        // out as U+FFFD. A real U+FFFD in the input takes three bytes and is copied like other
        // text.
        if (c == 0xFFFD && at - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80)
            append_utf8(out, c);
        else
            out.append(text.substr(start, at - start));
    }
    auto is_space = [](char ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    };
    std::size_t first = 0;
    while (first < out.size() && is_space(out[first])) ++first;
    std::size_t last = out.size();
    while (last > first && is_space(out[last - 1])) --last;
    return out.substr(first, last - first);
}

std::optional<std::string> detect_login_prompt(std::string_view text)
{
    const std::string copy = lower_ascii(text);
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> needles{{
        {"enter apple id", "email"},
        {"enter password:", "password"},
        {"enter 2fa code:", "code"},
    }};
    std::optional<std::string> phase;
    std::size_t latest = 0;
    for (const auto& [needle, word] : needles) {
        // The last occurrence of each prompt is compared, so a finished prompt still on screen
        // loses to a newer one: an e-mail prompt at 0 and a password prompt at 30 give "password".
        auto at = copy.rfind(needle);
        if (at == std::string::npos) continue;
        if (!phase || at >= latest) {
            phase = std::string(word);
            latest = at;
        }
    }
    return phase;
}

// Expects cleaned text, since an escape sequence inside the phrase would break the match.
bool asks_keychain_passphrase(std::string_view cleaned)
{
    return lower_ascii(cleaned).find("enter passphrase to unlock") != std::string::npos;
}

// Lengths are in bytes, not characters. Control characters are refused, line breaks included, so a
// value cannot end the input line early. An unknown phase accepts nothing.
bool acceptable_login_input(std::string_view phase, std::string_view value)
{
    if (value.empty() || value.size() > 1024) return false;
    bool cyrillic = false;
    for (char32_t c : decode_utf8(value)) {
        if (is_control(c)) return false;
        if (is_cyrillic(c)) cyrillic = true;
    }
    if (phase == "code") {
        if (value.size() != 6) return false;
        for (char c : value)
            if (!is_ascii_digit(c)) return false;
        return true;
    }
    if (phase == "password") return !cyrillic;
    // Trimming is only a test for a blank value; spaces around an address are not removed here.
    if (phase == "email") return !cyrillic && value.size() <= 254 && !trim_unicode_space(value).empty();
    return false;
}

} // namespace quindal::auth
