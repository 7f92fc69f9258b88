#include "records/saved.hpp"

namespace quindal {

json::Read<void> read_json(const json::Value& value, Saved& out)
{
    json::ObjectReader in(value);
    in.required("x", out.x)
        .required("y", out.y)
        .required("width", out.width)
        .required("height", out.height)
        .defaulted("maximized", out.maximized);
    return in.finish();
}

json::Json to_json(const Saved& saved)
{
    // nlohmann writes a double in its shortest round-trip form and keeps ".0" on whole values.
    return json::ObjectWriter()
        .put("x", saved.x)
        .put("y", saved.y)
        .put("width", saved.width)
        .put("height", saved.height)
        .put("maximized", saved.maximized)
        .take();
}

std::string Saved::write_json() const
{
    return json::dump(to_json(*this));
}

} // namespace quindal
