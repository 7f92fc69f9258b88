#include "update_config.hpp"

namespace quindal::app_update {

const UpdaterSettings& updater_settings()
{
    static const UpdaterSettings settings{
        .endpoint = "https://updates.quindal.app/downloads/update-{{target}}.json",
        // The project's release key; its secret half is kept by the release tooling, never here.
        .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjZGOEI0QjUyM0ExRjZEQwpSV1RjOXFFanRiVDRaaFBxWFZsQWpJYzFnYy9QUGthRmI0SGZtcGJ5TFg5blkvQjJoVVdLdTA0ZQo=",
        .require_signed_version = true,
        .install_mode = "passive",
        .ca_file = std::nullopt,
        .max_installer_bytes = 512ull << 20,
    };
    return settings;
}

} // namespace quindal::app_update
