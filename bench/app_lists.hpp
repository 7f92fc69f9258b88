#pragma once
// Synthetic phone app lists for the benches: the installation proxy's answer, a dictionary keyed by
// bundle identifier, in the XML form ideviceinstaller prints and the binary form the "--read-apps"
// child writes, both through libplist's writers. Every app has the ten attributes the program asks
// for; the "full" lists carry about thirty an app, as a phone answers when asked for all, with the
// store metadata as data or as a dictionary. The same count and shape always give the same bytes.
#include <string>

namespace quindal::bench {

enum class AppListShape { Ten, FullData, FullDict };

// The full lists' metadata counts `pairs` small entries more: 290 make the 600 nodes a phone's
// metadata counts and fit a binary list of 3,000 apps under the child's cap; an XML one holds fewer
// (110 as data, 35 as a dictionary) to stay under the installer listing's. Ignored for Ten.
std::string app_list_xml(AppListShape shape, int apps, int pairs = 0);

// The XML list's binary form, as libplist writes it.
std::string binary_of_xml(const std::string& xml);

} // namespace quindal::bench
