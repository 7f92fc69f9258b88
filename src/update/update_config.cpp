#include "update/update_config.hpp"

#include <cstdlib>
#include <string_view>

#include "common/app_config.hpp"

namespace quindal::app_update {

const UpdaterSettings& updater_settings()
{
    // The settings come from the configuration compiled into the executable, so the key and the
    // address are kept in one place. An empty "endpoints" (as shipped) or a configuration that does
    // not read leaves the endpoint empty: no check runs at all.
    static const UpdaterSettings settings = [] {
        UpdaterSettings out;
        out.install_mode = "passive";
        if (auto config = read_app_config()) {
            if (!config->updater.endpoints.empty()) out.endpoint = config->updater.endpoints.front();
            out.pubkey = config->updater.pubkey;
            out.require_signed_version = config->updater.require_signed_version;
            out.install_mode = config->updater.install_mode;
        }
#ifdef TEZMAR_TESTS
        // Only a test build can be pointed at another update server (a loopback stand-in): in the
        // shipped program an environment variable must not choose where updates come from.
        if (const char* url = std::getenv("TEZMAR_UPDATE_URL"); url != nullptr && std::string_view(url).starts_with("https://"))
            out.endpoint = url;
        if (const char* ca = std::getenv("TEZMAR_UPDATE_CA"); ca != nullptr && *ca != '\0') out.ca_file = ca;
#endif
        return out;
    }();
    return settings;
}

} // namespace quindal::app_update
