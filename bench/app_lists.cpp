/*
 * Builds the benches' app lists as hand-made XML text, one dictionary per app, and passes the
 * whole list through libplist, so what comes out has libplist's own layout. Every value is
 * computed from the app's index, with no clock or random source, which is what keeps runs
 * comparable. The shape decides two things for each app: how the store metadata is embedded, and
 * whether the extra attributes follow. Conversions share one helper that parses XML and hands the
 * tree to a chosen libplist writer. The binary converter is also used inside the XML builder,
 * where one shape embeds each app's metadata as a binary plist of its own.
 */
#include "app_lists.hpp"

#include <cstdlib>
#include <string_view>

#include <openssl/evp.h>
#include <plist/plist.h>

namespace quindal::bench {

namespace {

// The text goes between data tags on one line; libplist wraps it when the whole list is written
// again.
std::string base64(std::string_view bytes)
{
    // Base64 gives four characters for every three bytes begun, and EVP_EncodeBlock adds a
    // terminating NUL, hence the extra one. Ten bytes need 4 * 4 + 1 = 17 places; without the
    // last, the NUL would land past the buffer.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this cuts it off: 17 becomes 16, and empty input
    // ends as an empty string.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// `pairs` of small entries stand for what a phone's metadata holds besides; none keeps the one
// long filler text of the ten-attribute lists.
std::string metadata_body(int i, int pairs = 0)
{
    std::string rest;
    // App 2 with two pairs gets k0 = 2000 and k1 = 2001. Values differ between apps as long as
    // there are at most 1000 pairs.
    for (int k = 0; k < pairs; ++k)
        rest += "<key>k" + std::to_string(k) + "</key><integer>" + std::to_string(i * 1000 + k) + "</integer>";
    // The loop above added nothing in this case, so the assignment loses no entries.
    if (pairs == 0) rest = "<key>filler</key><string>" + std::string(2900, 'f') + "</string>";
    // Phones keep more in the metadata than is read; the filler stands for it.
    std::string body = "<dict><key>itemId</key><integer>" + std::to_string(100000000 + i) +
                       "</integer><key>softwareVersionExternalIdentifier</key><integer>" + std::to_string(800000 + i) +
                       "</integer><key>bundleShortVersionString</key><string>1." + std::to_string(i % 50) +
                       "</string><key>storefrontCountryCode</key><string>RU</string><key>s</key><integer>143469</integer>"
                       "<key>DSPersonID</key><integer>" + std::to_string(1000 + i % 3) +
                       "</integer><key>apple-id</key><string>buyer" + std::to_string(i % 3) +
                       "@example.com</string><key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key>"
                       "<dict><key>DSPersonID</key><integer>" + std::to_string(1000 + i % 3) +
                       "</integer><key>AppleID</key><string>buyer" + std::to_string(i % 3) +
                       "@example.com</string></dict></dict>" + rest + "</dict>";
    return body;
}

// The ten-attribute lists carry their metadata as an XML plist inside the data, where FullData
// carries a binary one. No pair count is passed on, which is why pairs has no effect for Ten.
std::string metadata_blob(int i)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + metadata_body(i) + "</plist>";
}

// The attributes a phone adds when asked for all of an app's, about twenty more.
std::string more_attributes(int i, const std::string& id)
{
    const std::string n = std::to_string(i);
    return "\t\t<key>CFBundleExecutable</key>\n\t\t<string>App" + n +
           "</string>\n\t\t<key>CFBundleVersion</key>\n\t\t<string>" + std::to_string(1000 + i) +
           "</string>\n\t\t<key>CFBundlePackageType</key>\n\t\t<string>APPL</string>\n"
           "\t\t<key>CFBundleInfoDictionaryVersion</key>\n\t\t<string>6.0</string>\n"
           "\t\t<key>CFBundleDevelopmentRegion</key>\n\t\t<string>en</string>\n"
           "\t\t<key>CFBundleSupportedPlatforms</key>\n\t\t<array>\n\t\t\t<string>iPhoneOS</string>\n\t\t</array>\n"
           "\t\t<key>MinimumOSVersion</key>\n\t\t<string>15.0</string>\n"
           "\t\t<key>UIDeviceFamily</key>\n\t\t<array>\n\t\t\t<integer>1</integer>\n\t\t\t<integer>2</integer>\n\t\t</array>\n"
           "\t\t<key>DTPlatformVersion</key>\n\t\t<string>17.0</string>\n"
           "\t\t<key>DTSDKName</key>\n\t\t<string>iphoneos17.0</string>\n"
           "\t\t<key>DTXcode</key>\n\t\t<string>1500</string>\n"
           "\t\t<key>Container</key>\n\t\t<string>/private/var/mobile/Containers/Data/Application/" + id +
           "</string>\n\t\t<key>EnvironmentVariables</key>\n\t\t<dict>\n\t\t\t<key>HOME</key>\n\t\t\t"
           "<string>/private/var/mobile/Containers/Data/Application/" + id + "</string>\n\t\t\t<key>TMPDIR</key>\n"
           "\t\t\t<string>/private/var/mobile/Containers/Data/Application/" + id + "/tmp</string>\n\t\t</dict>\n"
           "\t\t<key>Entitlements</key>\n\t\t<dict>\n\t\t\t<key>application-identifier</key>\n\t\t\t<string>ABCDE12345." + id +
           "</string>\n\t\t\t<key>get-task-allow</key>\n\t\t\t<false/>\n\t\t\t<key>keychain-access-groups</key>\n"
           "\t\t\t<array>\n\t\t\t\t<string>ABCDE12345." + id + "</string>\n\t\t\t</array>\n\t\t</dict>\n"
           "\t\t<key>UIRequiredDeviceCapabilities</key>\n\t\t<array>\n\t\t\t<string>arm64</string>\n\t\t</array>\n"
           "\t\t<key>UILaunchStoryboardName</key>\n\t\t<string>LaunchScreen</string>\n"
           "\t\t<key>UIStatusBarStyle</key>\n\t\t<string>UIStatusBarStyleDefault</string>\n"
           "\t\t<key>LSRequiresIPhoneOS</key>\n\t\t<true/>\n"
           "\t\t<key>IsAppClip</key>\n\t\t<false/>\n"
           "\t\t<key>IsUpgradeable</key>\n\t\t<true/>\n"
           "\t\t<key>StaticDiskUsage</key>\n\t\t<integer>" + std::to_string(10000000 + i * 977) +
           "</integer>\n\t\t<key>DynamicDiskUsage</key>\n\t\t<integer>" + std::to_string(200000 + i * 31) +
           "</integer>\n\t\t<key>SequenceNumber</key>\n\t\t<integer>" + n + "</integer>\n";
}

// The hand-made list in the form libplist's writer gives it, as ideviceinstaller prints a phone's
// answer: its DOCTYPE, a tab a level, and data wrapped in indented lines (76 columns less eight a
// tab), which expat would hand over a line at a time (the program's reader takes such text from the
// list itself).
// One list read by libplist and written again by one of its writers.
template <class Write> std::string written_by_libplist(const std::string& xml, Write write)
{
    // The writer allocates its own buffer, so the tree can be freed before the text is copied out.
    // That buffer is the caller's to free once copied.
    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    char* text = nullptr;
    uint32_t length = 0;
    write(node, &text, &length);
    plist_free(node);
    // The length is passed explicitly because a binary plist may contain zero bytes, at which a
    // plain C string copy would stop.
    std::string out(text, length);
    free(text);
    return out;
}

// Since the text is parsed and written afresh, the tabs and line breaks typed in the builders do
// not reach the result; only the keys, values and their nesting matter there.
std::string as_libplist_writes(const std::string& xml)
{
    return written_by_libplist(xml, [](plist_t node, char** text, uint32_t* length) { plist_to_xml(node, text, length); });
}

} // namespace

// Memory and time grow with both apps and pairs, as the whole text is held at once and then parsed
// into a tree. With no apps the result is still a valid plist with an empty dictionary.
std::string app_list_xml(AppListShape shape, int apps, int pairs)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (int i = 0; i < apps; ++i) {
        // The same id serves as the outer key and as CFBundleIdentifier, and the index keeps it
        // unique, so no dictionary key repeats.
        const std::string id = "com.example.app" + std::to_string(i);
        // 7919 shares no factor with 3000, so 3,000 apps get each number from 0 to 2999 once, out
        // of order: app 1 is 1919 and app 2 is 838. The product is an int and overflows past index
        // 271,181, far above the benches' count. One app in ten is a placeholder, starting with
        // app 0. For FullData each app's metadata is wrapped as a plist and converted separately
        // before the base64 step.
        out += "\t<key>" + id + "</key>\n\t<dict>\n\t\t<key>CFBundleIdentifier</key>\n\t\t<string>" + id +
               "</string>\n\t\t<key>CFBundleDisplayName</key>\n\t\t<string>Приложение " + std::to_string(i * 7919 % 3000) +
               "</string>\n\t\t<key>CFBundleName</key>\n\t\t<string>App</string>\n"
               "\t\t<key>CFBundleShortVersionString</key>\n\t\t<string>1." + std::to_string(i % 50) +
               "</string>\n\t\t<key>iTunesMetadata</key>\n\t\t" +
               (shape == AppListShape::FullDict ? metadata_body(i, pairs)
                    : shape == AppListShape::FullData
                        ? "<data>" + base64(binary_of_xml("<plist version=\"1.0\">" + metadata_body(i, pairs) + "</plist>")) + "</data>"
                        : "<data>" + base64(metadata_blob(i)) + "</data>") +
               "\n\t\t<key>IsPlaceholder</key>\n\t\t" + (i % 10 == 0 ? "<true/>" : "<false/>") +
               "\n\t\t<key>IsDemotedApp</key>\n\t\t<false/>\n\t\t<key>ApplicationType</key>\n\t\t<string>User</string>\n"
               "\t\t<key>Path</key>\n\t\t<string>/private/var/containers/Bundle/Application/" + id +
               "</string>\n\t\t<key>SignerIdentity</key>\n\t\t<string>Apple iPhone OS Application Signing</string>\n" +
               (shape == AppListShape::Ten ? "" : more_attributes(i, id)) + "\t</dict>\n";
    }
    return as_libplist_writes(out + "</dict>\n</plist>\n");
}

// Takes a complete plist document, whether a whole list or one app's metadata, and needs no XML
// declaration or DOCTYPE in it.
std::string binary_of_xml(const std::string& xml)
{
    return written_by_libplist(xml, [](plist_t node, char** bytes, uint32_t* length) { plist_to_bin(node, bytes, length); });
}

} // namespace quindal::bench
