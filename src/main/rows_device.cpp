#include "main/commands.hpp"

#include "devices.hpp"
#include "preview.hpp"

namespace quindal {

std::vector<CommandRow> device_command_rows()
{
    return {
        {"connected_device_ids", CommandKind::Async,
         [](Call&) -> Answer { return answer(devices::connected_device_ids()); }},
        {"list_devices", CommandKind::Async, [](Call&) -> Answer { return answer(devices::list_devices()); }},
        {"device_preview", CommandKind::Async,
         [](Call& call) -> Answer {
             auto udid = call.arg<std::string>("udid");
             if (!udid) return std::unexpected(udid.error());
             auto picture = preview::device_preview(*udid);
             if (!picture) return std::unexpected(to_json(picture.error()));
             if (!*picture) return nullptr;
             return json::Json(std::move(**picture));
         }},
    };
}

} // namespace quindal
