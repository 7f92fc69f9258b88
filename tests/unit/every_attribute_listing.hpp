/*
 * Builds the XML of a big app listing as text, app by app, and then passes it through libplist so
 * that the layout is the one that library prints. Each app is made from its index alone, which
 * keeps the listing the same on every run and lets a test work out the ids it expects. The helpers
 * that write single keys and values come from plist_text.hpp. A listing that cannot be parsed or
 * printed comes back as an empty string.
 */
#pragma once
// A large phone's app listing as Debian's ideviceinstaller 1.1.1 prints it: that tool can neither
// name the attributes nor ask for one app, so every attribute of every app comes out.
#include <cstdint>
#include <string>

#include <plist/plist.h>

#include "plist_text.hpp"

namespace quindal::test {

// One app as ideviceinstaller 1.1.1 lists it, with every attribute: the bundle's Info.plist keys,
// entitlements, containers and usage texts of a large store app beside its store metadata.
inline std::string app_with_every_attribute(int i)
{
    using namespace plist;
    // The index runs through the ids: app 7 is com.example.app7 with itemId 100000007, external
    // version 800007 and SequenceNumber 1007, so no two apps of a listing share them.
    const std::string n = std::to_string(i);
    const std::string id = "com.example.app" + n;
    const std::string team = "ABCDE12345";
    const std::string container = "/private/var/mobile/Containers/Data/Application/" + n + "-1111-4000-8000-000000000000";
    // Makes an array of strings numbered from 0: stem "mode" with count 4 gives mode0 to mode3. A
    // count of 1 still adds the number, so "arm64" comes out as arm640.
    auto strings = [](const std::string& stem, int count) {
        std::string out;
        for (int k = 0; k < count; ++k) out += "<string>" + stem + std::to_string(k) + "</string>";
        return array(out);
    };
    // Four entries with names of their own but the same two schemes, app7x0 and app7x1 for app 7.
    std::string url_types;
    for (int k = 0; k < 4; ++k)
        url_types += dict(str("CFBundleURLName", id + "." + std::to_string(k)) + key("CFBundleURLSchemes") +
                          strings("app" + n + "x", 2));
    // The keys run from group.com.example.app7.0 to .2 and match the application groups listed
    // under Entitlements below, which are built from the same stem and count. Change both
    // together.
    std::string groups;
    for (int k = 0; k < 3; ++k)
        groups += str("group." + id + "." + std::to_string(k), "/private/var/mobile/Containers/Shared/AppGroup/" + n + "-" +
                                                                   std::to_string(k));
    // Store fields kept apart from the bundle's own and joined into the app further down. The
    // filler alone adds 1800 characters, so even a moderate count of apps makes a large listing.
    const std::string store = metadata(
        integer("itemId", std::to_string(100000000 + i)) + str("itemName", "Приложение " + n) +
        integer("softwareVersionExternalIdentifier", std::to_string(800000 + i)) + str("bundleShortVersionString", "1.0") +
        str("bundleVersion", "1.0.1") + str("storefrontCountryCode", "RU") + integer("s", "143469") +
        integer("DSPersonID", "1000") + str("apple-id", "buyer@example.com") + str("artistName", "Example Studio LLC") +
        str("genre", "Utilities") + str("releaseDate", "2024-05-01T07:00:00Z") +
        key("com.apple.iTunesStore.downloadInfo") +
        dict(key("accountInfo") + dict(integer("DSPersonID", "1000") + str("AppleID", "buyer@example.com") +
                                       str("FirstName", "Анна") + str("LastName", "Покупатель"))) +
        key("subgenres") + strings("Tools ", 4) + str("filler", std::string(1800, 'f')));
    // A property list dictionary is a flat run of keys and values, so each key() must be followed
    // at once by the piece that is its value. Moving or inserting a line between the two would
    // pair the key with the wrong value.
    return dict(
        str("CFBundleIdentifier", id) + str("CFBundleDisplayName", "Приложение " + n) + str("CFBundleName", "App") +
        str("CFBundleShortVersionString", "1.0") + store + boolean("IsPlaceholder", false) +
        boolean("IsDemotedApp", false) + str("ApplicationType", "User") +
        str("Path", "/private/var/containers/Bundle/Application/" + n + "-0000-4000-8000-000000000000/App.app") +
        str("SignerIdentity", "Apple iPhone OS Application Signing") + integer("ApplicationDSID", "1000") +
        str("BuildMachineOSBuild", "23F79") + str("CFBundleDevelopmentRegion", "en") + str("CFBundleExecutable", "App") +
        key("CFBundleIcons") +
        dict(key("CFBundlePrimaryIcon") + dict(key("CFBundleIconFiles") + strings("AppIcon60x", 2) +
                                               str("CFBundleIconName", "AppIcon"))) +
        str("CFBundleInfoDictionaryVersion", "6.0") + integer("CFBundleNumericVersion", "0") +
        str("CFBundlePackageType", "APPL") + key("CFBundleSupportedPlatforms") + strings("iPhoneOS", 1) +
        key("CFBundleURLTypes") + array(url_types) + str("CFBundleVersion", "1.0.1") + str("Container", container) +
        str("DTCompiler", "com.apple.compilers.llvm.clang.1_0") + str("DTPlatformBuild", "21F77") +
        str("DTPlatformName", "iphoneos") + str("DTPlatformVersion", "17.5") + str("DTSDKBuild", "21F77") +
        str("DTSDKName", "iphoneos17.5") + str("DTXcode", "1540") + str("DTXcodeBuild", "15F31d") +
        key("Entitlements") +
        dict(str("application-identifier", team + "." + id) + str("aps-environment", "production") +
             key("com.apple.developer.associated-domains") + strings("applinks:www.example.com/", 6) +
             str("com.apple.developer.team-identifier", team) + key("com.apple.security.application-groups") +
             strings("group." + id + ".", 3) + key("keychain-access-groups") + strings(team + "." + id + ".", 2)) +
        key("EnvironmentVariables") +
        dict(str("CFFIXED_USER_HOME", container) + str("HOME", container) + str("TMPDIR", container + "/tmp")) +
        key("GroupContainers") + dict(groups) + boolean("IsAppClip", false) + boolean("IsUpgradeable", true) +
        key("LSApplicationQueriesSchemes") + strings("scheme", 40) + boolean("LSRequiresIPhoneOS", true) +
        str("MinimumOSVersion", "15.0") +
        str("NSCameraUsageDescription", "Приложению нужна камера, чтобы сканировать коды и делать фотографии профиля.") +
        str("NSContactsUsageDescription", "Контакты помогают найти друзей, которые уже пользуются приложением.") +
        str("NSLocationWhenInUseUsageDescription", "Геопозиция нужна, чтобы показать ближайшие к вам места.") +
        str("NSMicrophoneUsageDescription", "Микрофон нужен для голосовых сообщений и видеозвонков.") +
        str("NSPhotoLibraryUsageDescription", "Доступ к фото нужен, чтобы прикреплять изображения к сообщениям.") +
        integer("SequenceNumber", std::to_string(1000 + i)) + key("UIBackgroundModes") + strings("mode", 4) +
        key("UIDeviceFamily") + array("<integer>1</integer><integer>2</integer>") +
        str("UILaunchStoryboardName", "LaunchScreen") + key("UIRequiredDeviceCapabilities") + strings("arm64", 1) +
        key("UISupportedInterfaceOrientations") + strings("UIInterfaceOrientation", 4));
}

// `count` such apps, then the app dictionaries of `extra`, printed as the tool prints its XML, by
// libplist. Written here rather than by the stand-in: the tool's run has a time limit, and a loaded
// machine is no reason to fail.
inline std::string every_attribute_listing(int count, const std::string& extra = {})
{
    // Both parts are joined as raw XML, so `extra` must hold whole dictionaries, not an array or a
    // document. It lands after the generated apps; with a count of 0 it is the whole list.
    std::string apps;
    for (int i = 0; i < count; ++i) apps += app_with_every_attribute(i);
    const std::string answer = plist::document(plist::array(apps + extra));
    plist_t parsed = nullptr;
    // Reports failure by leaving `parsed` null, which is why it starts as null and is tested next.
    plist_from_xml(answer.data(), static_cast<std::uint32_t>(answer.size()), &parsed);
    if (parsed == nullptr) return {};
    char* printed = nullptr;
    std::uint32_t length = 0;
    // The printed text has a buffer of its own, so the parsed tree can be freed before the text is
    // used.
    plist_to_xml(parsed, &printed, &length);
    plist_free(parsed);
    if (printed == nullptr) return {};
    // Copied by length while the buffer still exists. The buffer belongs to libplist and goes back
    // through that library's own free function.
    std::string out(printed, length);
    plist_to_xml_free(printed);
    return out;
}

} // namespace quindal::test
