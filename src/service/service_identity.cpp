// The computer's identity file of the service client.
#include <filesystem>
#include <system_error>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/uuid.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "service/service_client.hpp"

namespace quindal::service {
namespace {

// Keeps the computer's identity: reads it from its file, or makes a new one, and derives account
// fingerprints from its key. identity() tries memory first, then the file; a damaged file is moved
// aside and a fresh pair is put in its place. If another file takes the name meanwhile, the loop
// goes round and reads that one. The cached pair is set only after a good read or a successful
// creation, under the lock.
enum class Found { Missing, Damaged };

// Only the exact form the program writes is taken: anything else might be a half-made or edited
// file, and a key the service does not know would lock this computer out anyway.
std::expected<Identity, Found> parse_identity(std::string_view text)
{
    auto value = json::parse(text, json::Duplicates::Refuse);
    if (!value || !value->is_object()) return std::unexpected(Found::Damaged);
    auto computer = value->find("computer");
    auto key = value->find("key");
    if (computer == value->end() || key == value->end() || !computer->is_string() || !key->is_string())
        return std::unexpected(Found::Damaged);
    // The text must equal its own re-written form, so upper-case digits are refused. The bit tests
    // want version 4 and the standard variant: 0x4A in byte 6 passes, as does 0xA7 in byte 8,
    // while 0xC3 there fails.
    auto uuid = Uuid::parse(computer->get<std::string>());
    if (!uuid || uuid->text() != computer->get<std::string>() || (uuid->bytes[6] >> 4) != 4 ||
        (uuid->bytes[8] & 0xC0) != 0x80)
        return std::unexpected(Found::Damaged);
    auto bytes = base64url_decode(key->get<std::string>());
    if (!bytes || bytes->size() != 32) return std::unexpected(Found::Damaged);
    return Identity{computer->get<std::string>(), std::move(*bytes)};
}

} // namespace

// The lock is held through the file work, so threads arriving together wait for one result. Each
// caller gets a copy and may wipe its key.
std::expected<Identity, CommandError> ServiceClient::identity()
{
    std::lock_guard lock(m_identity_lock);
    if (m_identity) return *m_identity;
    if (!m_hooks.data_folder) return std::unexpected(service_error("identity"));
    auto folder = m_hooks.data_folder();
    if (!folder) return std::unexpected(service_error("identity"));
    const auto path = *folder / IDENTITY_FILE;

    // Twice at most: a file another copy of the program made between our look and our link is read.
    for (int round = 0; round < 3; ++round) {
        auto text = platform::read_file(path);
        if (text) {
            auto found = parse_identity(*text);
            crypto::cleanse(*text);
            if (found) {
                m_identity = std::move(*found);
                return *m_identity;
            }
            std::error_code ec;
            // Moving the damaged file frees the name; otherwise the creation below, which does not
            // replace, could not succeed.
            std::filesystem::rename(path, *folder / DAMAGED_IDENTITY_FILE, ec);
            if (ec) return std::unexpected(service_error("identity"));
        } else if (text.error().code != ENOENT) {
            return std::unexpected(service_error("identity"));
        }

        auto computer = Uuid::make_v4();
        std::string key(32, '\0');
        if (!computer ||
            !platform::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size())))
            return std::unexpected(service_error("identity"));
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (ec) return std::unexpected(service_error("identity"));
        nlohmann::json file = {{"computer", computer->text()}, {"key", base64url_encode(key)}};
        std::string bytes = file.dump();
        // The fresh UUID in the name keeps two running copies from writing to the same temporary
        // file.
        auto temporary = *folder / (std::string(IDENTITY_FILE) + "." + computer->text() + ".tmp");
        auto made = platform::create_file_without_replacing(path, temporary, bytes);
        crypto::cleanse(bytes);
        if (!made) {
            crypto::cleanse(key);
            return std::unexpected(service_error("identity"));
        }
        if (*made) {
            m_identity = Identity{computer->text(), std::move(key)};
            return *m_identity;
        }
        // The name was already taken, so this unused key is dropped and the next round reads the
        // file that won.
        crypto::cleanse(key);
    }
    return std::unexpected(service_error("identity"));
}

std::optional<std::string> ServiceClient::account_fingerprint(std::string_view email_hash)
{
    if (email_hash.size() != 64) return std::nullopt;
    std::string lowered(email_hash);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    // Asked for only after the hash has passed its checks, so malformed input never creates an
    // identity file.
    auto own = identity();
    if (!own) return std::nullopt;
    // The MAC covers the 64 lower-case characters, not the 32 bytes they stand for; "AB" and "ab"
    // therefore count as the same.
    auto mac = crypto::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(own->key.data()), own->key.size()),
                                   lowered);
    crypto::cleanse(own->key);
    if (!mac) return std::nullopt;
    // 16 of the MAC's 32 bytes give 32 hexadecimal digits.
    return crypto::hex(std::span<const std::uint8_t>(mac->data(), 16));
}

} // namespace quindal::service
