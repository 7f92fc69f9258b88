#!/usr/bin/env python3
"""Phone answers for bench/read_apps_child.sh, written to standard output.

    app_answers.py amp N        one app whose display name is N '&' (binary)
    app_answers.py apps N       N apps with the ten attributes the program asks for (binary)
    app_answers.py full N       N apps with every attribute, as ideviceinstaller 1.1.1 prints
                                them (XML)
    app_answers.py dicts N      N apps with the ten attributes, the store metadata a dictionary of
                                about 600 nodes (keys counted) in place of data (binary)
    app_answers.py doubling L   L arrays each holding the next twice (binary, a few bytes a level)

The app dictionaries follow what phones give: the store metadata as a binary property list in
data (about 3 KB, most of it what the program does not read), and, with every attribute, the
bundle's Info.plist keys, entitlements, containers and usage texts of a large store app.
"""
import plistlib
import sys


def metadata_fields(i):
    return {
        "itemId": 100000000 + i,
        "itemName": f"Приложение {i}",
        "softwareVersionExternalIdentifier": 800000 + i,
        "bundleShortVersionString": f"1.{i % 50}",
        "bundleVersion": f"{i % 50}.0.1",
        "storefrontCountryCode": "RU",
        "s": 143469,
        "DSPersonID": 1000 + i % 3,
        "apple-id": f"buyer{i % 3}@example.com",
        "artistName": "Example Studio LLC",
        "genre": "Utilities",
        "releaseDate": "2024-05-01T07:00:00Z",
        "purchaseDate": "2025-01-02T10:11:12Z",
        "com.apple.iTunesStore.downloadInfo": {
            "accountInfo": {"DSPersonID": 1000 + i % 3, "AppleID": f"buyer{i % 3}@example.com",
                            "FirstName": "Анна", "LastName": "Покупатель"},
            "purchaseDate": "2025-01-02T10:11:12Z",
        },
        "rating": {"label": "12+", "rank": 300, "system": "itunes-games"},
        "subgenres": [{"genre": "Tools", "genreId": 7000 + k} for k in range(4)],
        "filler": "f" * 1800,
    }


def metadata(i):
    return plistlib.dumps(metadata_fields(i), fmt=plistlib.FMT_BINARY)


def metadata_dictionary(i):
    """About 600 nodes: the fields above and 280 small entries more, as a phone's metadata holds."""
    fields = metadata_fields(i)
    fields.update({f"k{k}": i * 1000 + k for k in range(280)})
    return fields


def asked_attributes(i):
    bundle = f"com.example.app{i}"
    return {
        "CFBundleIdentifier": bundle,
        "CFBundleDisplayName": f"Приложение {i * 7919 % 5000}",
        "CFBundleName": "App",
        "CFBundleShortVersionString": f"1.{i % 50}",
        "iTunesMetadata": metadata(i),
        "IsPlaceholder": i % 10 == 0,
        "IsDemotedApp": False,
        "ApplicationType": "User",
        "Path": f"/private/var/containers/Bundle/Application/{i:08X}-0000-4000-8000-000000000000/App.app",
        "SignerIdentity": "Apple iPhone OS Application Signing",
    }


def every_attribute(i):
    app = asked_attributes(i)
    bundle = app["CFBundleIdentifier"]
    team = "ABCDE12345"
    container = f"/private/var/mobile/Containers/Data/Application/{i:08X}-1111-4000-8000-000000000000"
    app.update({
        "ApplicationDSID": 1000 + i % 3,
        "BuildMachineOSBuild": "23F79",
        "CFBundleDevelopmentRegion": "en",
        "CFBundleExecutable": "App",
        "CFBundleIcons": {"CFBundlePrimaryIcon": {"CFBundleIconFiles": ["AppIcon60x60"], "CFBundleIconName": "AppIcon"}},
        "CFBundleIcons~ipad": {"CFBundlePrimaryIcon": {"CFBundleIconFiles": ["AppIcon60x60", "AppIcon76x76"],
                                                       "CFBundleIconName": "AppIcon"}},
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleNumericVersion": 0,
        "CFBundlePackageType": "APPL",
        "CFBundleSupportedPlatforms": ["iPhoneOS"],
        "CFBundleURLTypes": [{"CFBundleURLName": f"{bundle}.{k}", "CFBundleURLSchemes": [f"app{i}x{k}", f"fb{i}{k}"]}
                             for k in range(4)],
        "CFBundleVersion": f"{i % 50}.0.1",
        "Container": container,
        "DTCompiler": "com.apple.compilers.llvm.clang.1_0",
        "DTPlatformBuild": "21F77",
        "DTPlatformName": "iphoneos",
        "DTPlatformVersion": "17.5",
        "DTSDKBuild": "21F77",
        "DTSDKName": "iphoneos17.5",
        "DTXcode": "1540",
        "DTXcodeBuild": "15F31d",
        "Entitlements": {
            "application-identifier": f"{team}.{bundle}",
            "aps-environment": "production",
            "com.apple.developer.associated-domains": [f"applinks:www{k}.example.com" for k in range(6)],
            "com.apple.developer.team-identifier": team,
            "com.apple.security.application-groups": [f"group.{bundle}.{k}" for k in range(3)],
            "keychain-access-groups": [f"{team}.{bundle}", f"{team}.com.example.shared"],
            "com.apple.developer.in-app-payments": [f"merchant.{bundle}"],
        },
        "EnvironmentVariables": {"CFFIXED_USER_HOME": container, "HOME": container, "TMPDIR": container + "/tmp"},
        "GroupContainers": {f"group.{bundle}.{k}": f"/private/var/mobile/Containers/Shared/AppGroup/{i:08X}-{k:04X}"
                            for k in range(3)},
        "IsAppClip": False,
        "IsUpgradeable": True,
        "LSApplicationQueriesSchemes": [f"scheme{k}" for k in range(40)],
        "LSRequiresIPhoneOS": True,
        "MinimumOSVersion": "15.0",
        "NSAppTransportSecurity": {"NSAllowsArbitraryLoads": False,
                                   "NSExceptionDomains": {f"cdn{k}.example.com": {"NSIncludesSubdomains": True}
                                                          for k in range(3)}},
        "NSCameraUsageDescription": "Приложению нужна камера, чтобы сканировать коды и делать фотографии профиля.",
        "NSContactsUsageDescription": "Контакты помогают найти друзей, которые уже пользуются приложением.",
        "NSLocationWhenInUseUsageDescription": "Геопозиция нужна, чтобы показать ближайшие к вам места.",
        "NSMicrophoneUsageDescription": "Микрофон нужен для голосовых сообщений и видеозвонков.",
        "NSPhotoLibraryUsageDescription": "Доступ к фото нужен, чтобы прикреплять изображения к сообщениям.",
        "NSUserTrackingUsageDescription": "Разрешение позволяет показывать более подходящую рекламу.",
        "SequenceNumber": 1000 + i,
        "UIApplicationSceneManifest": {"UIApplicationSupportsMultipleScenes": False, "UISceneConfigurations": {
            "UIWindowSceneSessionRoleApplication": [{"UISceneConfigurationName": "Default Configuration",
                                                     "UISceneDelegateClassName": "App.SceneDelegate"}]}},
        "UIBackgroundModes": ["audio", "fetch", "remote-notification", "processing"],
        "UIDeviceFamily": [1, 2],
        "UILaunchStoryboardName": "LaunchScreen",
        "UIRequiredDeviceCapabilities": ["arm64"],
        "UISupportedInterfaceOrientations": ["UIInterfaceOrientationPortrait"],
        "UISupportedInterfaceOrientations~ipad": ["UIInterfaceOrientationPortrait",
                                                  "UIInterfaceOrientationPortraitUpsideDown",
                                                  "UIInterfaceOrientationLandscapeLeft",
                                                  "UIInterfaceOrientationLandscapeRight"],
    })
    return app


def doubling(levels):
    """Binary bytes laid out by hand: object k is an array referring twice to object k + 1."""
    objects = [bytes([0xA2, k + 1, k + 1]) for k in range(levels)] + [bytes([0x51]) + b"x"]
    body, offsets = b"bplist00", []
    for obj in objects:
        offsets.append(len(body))
        body += obj
    table = len(body)
    body += b"".join(o.to_bytes(2, "big") for o in offsets)
    return body + bytes(6) + bytes([2, 1]) + len(objects).to_bytes(8, "big") + bytes(8) + table.to_bytes(8, "big")


def main():
    kind, count = sys.argv[1], int(sys.argv[2])
    out = sys.stdout.buffer
    if kind == "amp":
        out.write(plistlib.dumps({"com.example.amp": {"CFBundleIdentifier": "com.example.amp",
                                                      "CFBundleDisplayName": "&" * count}}, fmt=plistlib.FMT_BINARY))
    elif kind == "apps":
        out.write(plistlib.dumps({f"com.example.app{i}": asked_attributes(i) for i in range(count)},
                                 fmt=plistlib.FMT_BINARY))
    elif kind == "dicts":
        apps = {}
        for i in range(count):
            app = asked_attributes(i)
            app["iTunesMetadata"] = metadata_dictionary(i)
            apps[app["CFBundleIdentifier"]] = app
        out.write(plistlib.dumps(apps, fmt=plistlib.FMT_BINARY))
    elif kind == "full":
        out.write(plistlib.dumps([every_attribute(i) for i in range(count)], fmt=plistlib.FMT_XML))
    elif kind == "doubling":
        out.write(doubling(count))
    else:
        sys.exit("unknown kind " + kind)


if __name__ == "__main__":
    main()
