/*
 * Joins XML property-list fragments as strings. Builders that take a name return a key followed by
 * its value, ready to be joined into the body for dict(), and document() wraps the finished root.
 * Nothing is escaped or checked, so a name or value holding & or < has to arrive escaped.
 */
#pragma once
// Small builders of XML property-list text for the app-list tests.
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace quindal::test::plist {

inline std::string key(std::string_view name) { return "<key>" + std::string(name) + "</key>"; }
inline std::string str(std::string_view name, std::string_view value)
{
    return key(name) + "<string>" + std::string(value) + "</string>";
}
// The number is text, so digits too many for a C++ integer can be written.
inline std::string integer(std::string_view name, std::string_view value)
{
    return key(name) + "<integer>" + std::string(value) + "</integer>";
}
inline std::string boolean(std::string_view name, bool value) { return key(name) + (value ? "<true/>" : "<false/>"); }
inline std::string dict(std::string_view body) { return "<dict>" + std::string(body) + "</dict>"; }
inline std::string array(std::string_view body) { return "<array>" + std::string(body) + "</array>"; }
inline std::string document(std::string_view body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}
// A data value holding `bytes`.
inline std::string data(std::string_view name, std::string_view bytes)
{
    // Each 3 bytes, or a shorter last group, become 4 characters, and EVP_EncodeBlock adds a NUL:
    // 4 bytes need 4 * 2 + 1 = 9.
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so 9 shrinks to 8; empty input leaves an empty
    // string.
    encoded.resize(static_cast<std::size_t>(length));
    return key(name) + "<data>" + encoded + "</data>";
}
// "iTunesMetadata" as data holding the dictionary `body`, as phones send it.
inline std::string metadata(std::string_view body) { return data("iTunesMetadata", document(dict(body))); }

} // namespace quindal::test::plist
