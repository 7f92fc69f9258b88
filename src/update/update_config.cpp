#include "update/update_config.hpp"

#include "common/app_config.hpp"

namespace quindal::app_update {

const UpdaterSettings& updater_settings()
{
    // The settings come from the configuration compiled into the executable, so the key and the
    // address are kept in one place. A build whose configuration does not read has no usable
    // updater: an empty endpoint and key make every check fail rather than trust anything.
    static const UpdaterSettings settings = [] {
        UpdaterSettings out;
        out.install_mode = "passive";
        if (auto config = read_app_config()) {
            if (!config->updater.endpoints.empty()) out.endpoint = config->updater.endpoints.front();
            out.pubkey = config->updater.pubkey;
            out.require_signed_version = config->updater.require_signed_version;
            out.install_mode = config->updater.install_mode;
        }
        return out;
    }();
    return settings;
}

} // namespace quindal::app_update
