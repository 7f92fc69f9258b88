/*
 * Runs both ends of one icon request. get_app_icons, in the parent, validates the request, passes
 * the UDID and identifiers as child arguments and checks the JSON that comes back entry by entry.
 * read_icons_from_phone, in the child, validates those arguments again, keeps one service
 * connection open for all fetches and serializes one record per identifier. Both ends share
 * valid_request, so they accept the same requests.
 */
#include "devices/app_icons.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "devices/device_library.hpp"
#include "devices/device_tools.hpp"

namespace quindal {
namespace {

using namespace device_library;

// The caller must ensure that at + 4 does not pass the end of `bytes`. The cast to an unsigned
// byte stops values from 0x80 up from sign-extending into the higher bits. Bytes 00 00 00 78 give
// 120.
std::uint32_t big_endian_at(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

struct IconFailure {};

// The bytes of a valid icon, nothing for none; a failure only for an identifier holding NUL.
std::expected<std::optional<std::string>, IconFailure> read_icon_png(IconPngDataFn fetch, ClientObject* client,
                                                                     std::string_view bundle_id)
{
    // c_str() would end at the NUL, so the library would be asked about a shorter, different
    // identifier.
    if (bundle_id.find('\0') != std::string_view::npos) return std::unexpected(IconFailure{});
    const std::string id(bundle_id);
    char* buffer = nullptr;
    std::uint64_t size = 0;
    const std::int32_t code = fetch(client, id.c_str(), &buffer, &size);
    // The library allocates with the C heap; the caller frees.
    std::unique_ptr<char, decltype(&std::free)> owned(buffer, &std::free);
    // An error code, a null buffer or an oversized answer counts as "no icon", so one app without
    // an icon does not fail the whole batch. The size is tested before the copy below, and `owned`
    // frees the buffer on every path.
    if (code != 0 || !owned || size > icon_size_limit) return std::optional<std::string>{};
    std::string bytes(owned.get(), static_cast<std::size_t>(size));
    if (!is_valid_icon_png(bytes)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(bytes));
}

bool valid_request(std::string_view udid, std::span<const std::string_view> bundle_ids)
{
    if (!is_udid_text(udid) || bundle_ids.empty() || bundle_ids.size() > icon_request_limit) return false;
    for (auto id : bundle_ids)
        if (!is_bundle_id_text(id)) return false;
    return true;
}

} // namespace

bool is_bundle_id_text(std::string_view text)
{
    return is_bundle_id(text);
}

bool is_valid_icon_png(std::string_view bytes)
{
    static constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // 33 bytes hold the 8-byte signature and a whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. This bound keeps the fixed offsets below, up to byte 23, inside the text.
    if (bytes.size() < 33 || bytes.size() > icon_size_limit) return false;
    if (!bytes.starts_with(signature) || bytes.substr(12, 4) != "IHDR") return false;
    const std::uint32_t width = big_endian_at(bytes, 16);
    const std::uint32_t height = big_endian_at(bytes, 20);
    return width >= 1 && width <= 1024 && height >= 1 && height <= 1024;
}

std::expected<std::string, ReadIconsFailure> read_icons_from_phone(std::span<const std::string_view> args)
{
    if (args.size() < 2 || !valid_request(args[0], args.subspan(1))) return std::unexpected(ReadIconsFailure::BadArguments);
    std::vector<records::AppIcon> icons;
    {
        auto service = open_device_service(args[0], "sbservices_client_start_service", "sbservices_client_free");
        if (!service) return std::unexpected(ReadIconsFailure::Unavailable);
        auto fetch = service->library().symbol<IconPngDataFn>("sbservices_get_icon_pngdata");
        if (fetch == nullptr) return std::unexpected(ReadIconsFailure::Unavailable);

        // Fetched over the same connection as the real icons. If the phone gives no valid image
        // for the probe, `*blank` is empty and every valid icon below differs from it, so none is
        // dropped.
        auto blank = read_icon_png(fetch, service->client(), blank_icon_probe);
        if (!blank) return std::unexpected(ReadIconsFailure::Unavailable);
        for (auto id : args.subspan(1)) {
            auto icon = read_icon_png(fetch, service->client(), id);
            if (!icon) return std::unexpected(ReadIconsFailure::Unavailable);
            records::AppIcon out{std::string(id), std::nullopt};
            if (*icon && *icon != *blank) out.dataUrl = png_data_url(**icon);
            icons.push_back(std::move(out));
        }
    } // the service is released before anything is written
    return records::write_app_icon_list(icons);
}

std::expected<std::vector<records::AppIcon>, CommandError> get_app_icons(std::string_view udid,
                                                                const std::vector<std::string>& bundle_ids)
{
    // These views borrow the strings of `bundle_ids`, which outlive them.
    std::vector<std::string_view> ids(bundle_ids.begin(), bundle_ids.end());
    if (!valid_request(udid, ids))
        return std::unexpected(CommandError::make("invalid_request", "Некорректный запрос иконок."));
    auto program = child_program();
    if (!program) return std::unexpected(CommandError::make("icons_unavailable", "Не удалось запустить чтение иконок."));

    // After the flag comes the order read_icons_from_phone expects: UDID first, then the
    // identifiers.
    std::vector<std::string> args{"--read-icons", std::string(udid)};
    args.insert(args.end(), bundle_ids.begin(), bundle_ids.end());
    auto output = run_device_tool(*program, args);
    if (!output)
        return std::unexpected(CommandError::make(
            "icons_unavailable",
            "Не удалось получить иконки с iPhone. Проверьте кабель и разблокировку телефона, затем повторите."));
    auto icons = records::read_app_icon_list(*output);
    if (!icons) return std::unexpected(CommandError::make("icons_unavailable", "Не удалось прочитать ответ с иконками."));
    // The sizes must match before the loop indexes `icons`. Comparing by position also handles a
    // repeated identifier, since the child answers each occurrence separately.
    if (icons->size() != bundle_ids.size())
        return std::unexpected(CommandError::make("icons_unavailable", "Неожиданный ответ при чтении иконок."));
    for (std::size_t i = 0; i < bundle_ids.size(); ++i)
        if ((*icons)[i].bundleId != bundle_ids[i])
            return std::unexpected(CommandError::make("icons_unavailable", "Неожиданный ответ при чтении иконок."));
    return std::move(*icons);
}

} // namespace quindal
