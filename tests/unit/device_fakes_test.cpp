// The stand-in device tools are part of what the tests state about the real ones, so their own
// contract is checked here: both ideviceinstaller syntaxes, strictness and call sequences.
#include <gtest/gtest.h>

#include "device_fixture.hpp"
#include "support/ipa_builder.hpp"
#include "devices/device_tools.hpp"

namespace quindal {
namespace {

using json::Json;
using test::DeviceFakes;

// The parentheses matter: they ask for 40 copies of 'a', while braces would make a two-character
// string from the values 40 and 'a'.
const std::string PHONE(40, 'a');

// Adds to DeviceFakes one shared set of apps and a short way to call the installer. A test links
// the tools it needs and writes a scenario before its first call.
class DeviceStandIns : public DeviceFakes {
protected:
    // Goes through run_device_tool_by_name, so what comes back is the output of a run or a
    // CommandError, the same two outcomes for both syntaxes.
    std::expected<std::string, CommandError> installer(std::vector<std::string> args)
    {
        return run_device_tool_by_name("ideviceinstaller", args);
    }

    // Only names the path. The file exists once write_package has run, which lets a test also ask
    // for a package that is not there.
    std::string package() const { return (root() / "App.ipa").string(); }
    void write_package() const { test::write_ipa(package(), test::IpaSpec{}); }

    // The three apps differ in what a listing should do with them: an ordinary user app, a user
    // app that is only a placeholder, and a system app. Listing user apps gives the first two in
    // the current syntax and only the first in the legacy one.
    Json apps_scenario(const char* syntax)
    {
        Json apps = Json::array({
            {{"CFBundleIdentifier", "com.example.user"}, {"CFBundleName", "User"}, {"ApplicationType", "User"},
             {"Path", "/var/containers/User.app"}, {"iTunesMetadata", {{"$plistData", {{"itemId", 42}}}}}},
            {{"CFBundleIdentifier", "com.example.gone"}, {"ApplicationType", "User"}, {"IsPlaceholder", true}},
            {{"CFBundleIdentifier", "com.apple.system"}, {"ApplicationType", "System"}},
        });
        return {{"ideviceinstaller", {{"syntax", syntax}, {"phones", {{PHONE, {{"apps", apps}}}}}}}};
    }
};

// Collects the ids in document order, each followed by ";", so one comparison checks content,
// order and count; no apps gives an empty string. It relies on a string value following every
// CFBundleIdentifier key.
std::string bundle_ids(const std::string& xml)
{
    std::string found;
    std::size_t at = 0;
    const std::string key = "<key>CFBundleIdentifier</key>";
    while ((at = xml.find(key, at)) != std::string::npos) {
        // The 8 is the length of "<string>", so open points at the first character of the id.
        // Continuing from there also moves past the key just found, without which the loop would
        // find it again.
        std::size_t open = xml.find("<string>", at) + 8;
        found += xml.substr(open, xml.find("</string>", open) - open) + ";";
        at = open;
    }
    return found;
}

TEST_F(DeviceStandIns, current_installer_lists_user_apps_with_placeholders_and_only_the_asked_attributes)
{
    tools({"ideviceinstaller"});
    scenario(apps_scenario("current"));
    auto all = installer({"-u", PHONE, "list", "--user", "--xml", "-a", "CFBundleIdentifier", "-a", "iTunesMetadata"});
    ASSERT_TRUE(all) << all.error().code;
    EXPECT_EQ(bundle_ids(*all), "com.example.user;com.example.gone;");
    // The scenario does give this app a Path, but no -a asked for it, so its absence shows that
    // the attributes are filtered.
    EXPECT_EQ(all->find("<key>Path</key>"), std::string::npos);
    EXPECT_NE(all->find("<key>iTunesMetadata</key>"), std::string::npos);
    // The metadata is marked with $plistData in the scenario and has to come out as an embedded
    // data value, not as a nested dictionary.
    EXPECT_NE(all->find("<data>"), std::string::npos);

    auto one = installer({"-u", PHONE, "list", "--user", "--xml", "-b", "com.example.gone"});
    ASSERT_TRUE(one);
    EXPECT_EQ(bundle_ids(*one), "com.example.gone;");

    auto help = installer({"--help"});
    ASSERT_TRUE(help);
    EXPECT_NE(help->find("COMMAND"), std::string::npos);
}

TEST_F(DeviceStandIns, legacy_installer_speaks_only_the_old_syntax_and_never_lists_placeholders)
{
    tools({"ideviceinstaller"});
    scenario(apps_scenario("legacy"));
    // The scenario is the one used for the current syntax, so the missing placeholder is due to
    // the syntax alone.
    auto listed = installer({"-u", PHONE, "-l", "-o", "list_user", "-o", "xml"});
    ASSERT_TRUE(listed) << listed.error().code;
    EXPECT_EQ(bundle_ids(*listed), "com.example.user;");

    auto help = installer({"-h"});
    ASSERT_TRUE(help);
    EXPECT_NE(help->find("-l, --list-apps"), std::string::npos);
    auto version = installer({"-v"});
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, "ideviceinstaller 1.1.1\n");

    struct Case {
        std::vector<std::string> args;
        const char* why;
    };
    const Case refused[] = {
        {{"-u", PHONE, "list", "--user", "--xml"}, "the current syntax's list command"},
        {{"-u", PHONE, "-l", "-o", "xml", "-a", "CFBundleIdentifier"}, "-a means archive in the old syntax"},
        {{"-u", PHONE, "install", "/tmp/x.ipa"}, "the current syntax's install command"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(installer(c.args)) << c.why;
    }
    auto logged = calls();
    ASSERT_FALSE(logged.empty());
}

TEST_F(DeviceStandIns, installer_installs_an_existing_package_with_progress_lines_in_both_syntaxes)
{
    tools({"ideviceinstaller"});
    // Written once ahead of the loop, since both syntaxes install the same file.
    write_package();
    for (const char* syntax : {"current", "legacy"}) {
        scenario(apps_scenario(syntax));
        // The package path comes last in both forms, and the replacement through args.back()
        // further down depends on that.
        std::vector<std::string> args = std::string(syntax) == "current"
                                            ? std::vector<std::string>{"-u", PHONE, "install", package()}
                                            : std::vector<std::string>{"-u", PHONE, "-i", package()};
        auto out = installer(args);
        ASSERT_TRUE(out) << syntax;
        EXPECT_NE(out->find("Install: Complete"), std::string::npos) << syntax;
        // The id comes from inside the package: com.example.demo is not among the apps of the
        // scenario.
        EXPECT_NE(out->find("Installing 'com.example.demo'\n"), std::string::npos) << syntax << ": the package's own id";
        args.back() = package() + ".missing";
        EXPECT_FALSE(installer(args)) << syntax << ": a package that is not there";
    }
}

TEST_F(DeviceStandIns, a_sequence_answers_each_call_in_turn_and_repeats_its_last_entry)
{
    tools({"ideviceinstaller"});
    Json scenario_value = apps_scenario("current");
    // Placed beside the phone's own apps, this entry takes over the answers to list: the first
    // call succeeds with no apps, although the phone still has three.
    scenario_value["ideviceinstaller"]["phones"][PHONE]["list"] = {
        {"sequence", Json::array({{{"apps", Json::array()}}, {{"exit", 1}}})}};
    scenario(scenario_value);
    std::vector<std::string> args = {"-u", PHONE, "list", "--user", "--xml"};
    auto first = installer(args);
    ASSERT_TRUE(first);
    EXPECT_EQ(bundle_ids(*first), "");
    // This second call takes the entry with exit code 1, and the third finds the sequence used up
    // and gets that same entry again.
    EXPECT_FALSE(installer(args));
    EXPECT_FALSE(installer(args));
}

TEST_F(DeviceStandIns, unknown_phones_fail_and_unknown_arguments_fail_loudly)
{
    tools({"idevice_id", "ideviceinfo", "idevicescreenshot", "ideviceinstaller"});
    scenario(apps_scenario("current"));
    // Has the same length as PHONE but appears in no scenario, so it stands for a phone that is
    // not connected.
    const std::string other(40, 'b');
    EXPECT_EQ(run_device_tool_by_name("ideviceinfo", {"-u", other, "-x"}).error().code, "device_unavailable");
    EXPECT_EQ(run_device_tool_by_name("idevicescreenshot", {"-u", other, (root() / "s.png").string()}).error().code,
              "device_unavailable");
    EXPECT_FALSE(run_device_tool_by_name("idevice_id", {"-n"}));
    EXPECT_FALSE(run_device_tool_by_name("ideviceinfo", {"-u", PHONE, "-q", "x"}));
    // The phone and the list command are both valid for this scenario, so the unknown flag alone
    // causes the failure.
    EXPECT_FALSE(installer({"-u", PHONE, "list", "--bogus"}));
}

TEST_F(DeviceStandIns, ideviceinfo_prints_properties_as_xml_and_single_keys_as_text)
{
    tools({"ideviceinfo"});
    // The $date marker makes the value a date in the property list; the other properties are plain
    // strings.
    scenario({{"ideviceinfo",
               {{"phones",
                 {{PHONE,
                   {{"properties",
                     {{"DeviceName", "Phone"}, {"DeviceClass", "iPhone"},
                      {"ActivationDate", {{"$date", "2023-04-05T06:07:08Z"}}}}}}}}}}}});
    auto xml = run_device_tool_by_name("ideviceinfo", {"-u", PHONE, "-x"});
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("<date>2023-04-05T06:07:08Z</date>"), std::string::npos) << *xml;
    auto key = run_device_tool_by_name("ideviceinfo", {"-u", PHONE, "-k", "DeviceClass"});
    ASSERT_TRUE(key);
    // A single key is printed as its bare value and a line end, without any XML, so a reader has
    // to strip the newline.
    EXPECT_EQ(*key, "iPhone\n");
}

} // namespace
} // namespace quindal
