#include "records/journal.hpp"

namespace quindal::records {
namespace {

template <class T>
std::string compact(const T& value)
{
    return json::dump(to_json(value));
}

template <class T>
json::Read<T> read_from_value(const json::Value& value)
{
    T out;
    if (auto ok = read_json(value, out); !ok) return std::unexpected(ok.error());
    return out;
}

// The keys of a live state file that hold records of their own.
void serialize_target_entry(json::ObjectWriter& out, const DeviceRef& target)
{
    out.put("target", target);
}

void serialize_source_entry(json::ObjectWriter& out, const std::optional<DeviceRef>& source)
{
    out.put_or_null("source", source);
}

void serialize_items_entry(json::ObjectWriter& out, const std::vector<Item>& items)
{
    out.put("items", items);
}

void serialize_login_trail_entry(json::ObjectWriter& out, const std::vector<LoginEvent>& trail)
{
    out.put("loginTrail", trail);
}

void serialize_stop_entry(json::ObjectWriter& out, const std::optional<Stop>& stop)
{
    out.put_or_null("stop", stop);
}

} // namespace

// ---- Step ------------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Step& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("step", out.step).required("at", out.at).required("ok", out.ok).defaulted("stopped", out.stopped);
    return in.finish();
}

json::Json to_json(const Step& step)
{
    json::ObjectWriter out;
    out.put("step", step.step).put("at", step.at).put("ok", step.ok);
    if (step.stopped) out.put("stopped", true);
    return out.take();
}

std::string Step::serialize() const { return compact(*this); }
json::Read<Step> Step::from_value(const json::Value& value) { return read_from_value<Step>(value); }

// ---- Account ---------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Account& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("mask", out.mask).optional("fp", out.fp);
    return in.finish();
}

json::Json to_json(const Account& account)
{
    return json::ObjectWriter().put("mask", account.mask).put_if("fp", account.fp).take();
}

std::string Account::serialize() const { return compact(*this); }

// ---- Item ------------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Item& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId)
        .required("name", out.name)
        .optional("appStoreId", out.appStoreId)
        .defaulted("version", out.version)
        .required("status", out.status)
        .optional("reason", out.reason)
        .optional("account", out.account)
        .defaulted("fromFile", out.fromFile)
        .optional("icon", out.icon)
        .optional("from", out.from)
        .defaulted("size", out.size)
        .optional("sha256", out.sha256)
        .optional("buy", out.buy)
        .optional("use", out.use)
        .optional("errorCode", out.errorCode)
        .defaulted("steps", out.steps)
        .optional("store", out.store)
        .optional("storeIn", out.storeIn)
        .optional("storefront", out.storefront)
        .optional("versionFrom", out.versionFrom)
        .optional("latestCode", out.latestCode)
        .optional("detail", out.detail);
    return in.finish();
}

json::Json to_json(const Item& item)
{
    json::ObjectWriter out;
    out.put("bundleId", item.bundleId)
        .put("name", item.name)
        .put_or_null("appStoreId", item.appStoreId)
        .put("version", item.version)
        .put("status", item.status)
        .put_or_null("reason", item.reason)
        .put_or_null("account", item.account)
        .put("fromFile", item.fromFile)
        .put_or_null("icon", item.icon)
        .put_if("from", item.from);
    if (item.size != 0) out.put("size", item.size);
    out.put_if("sha256", item.sha256).put_if("buy", item.buy).put_if("use", item.use).put_if("errorCode", item.errorCode);
    if (!item.steps.empty()) out.put("steps", item.steps);
    out.put_if("store", item.store)
        .put_if("storeIn", item.storeIn)
        .put_if("storefront", item.storefront)
        .put_if("versionFrom", item.versionFrom)
        .put_if("latestCode", item.latestCode)
        .put_if("detail", item.detail);
    return out.take();
}

std::string Item::serialize() const { return compact(*this); }

// ---- Device, DeviceRef -----------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Device& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("model", out.model).defaulted("name", out.name).defaulted("ios", out.ios);
    return in.finish();
}

json::Json to_json(const Device& device)
{
    return json::ObjectWriter().put("model", device.model).put("name", device.name).put("ios", device.ios).take();
}

std::string Device::serialize() const { return compact(*this); }

json::Read<void> read_json(const json::Value& value, DeviceRef& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("model", out.model).defaulted("label", out.label);
    return in.finish();
}

json::Json to_json(const DeviceRef& ref)
{
    return json::ObjectWriter().put("model", ref.model).put("label", ref.label).take();
}

std::string DeviceRef::serialize() const { return compact(*this); }

// ---- Stop ------------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Stop& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("code", out.code).optional("detail", out.detail).optional("phase", out.phase).optional("at", out.at);
    return in.finish();
}

json::Json to_json(const Stop& stop)
{
    return json::ObjectWriter()
        .put("code", stop.code)
        .put_if("detail", stop.detail)
        .put_if("phase", stop.phase)
        .put_if("at", stop.at)
        .take();
}

std::string Stop::serialize() const { return compact(*this); }
json::Json Stop::to_value() const { return to_json(*this); }
json::Read<Stop> Stop::from_value(const json::Value& value) { return read_from_value<Stop>(value); }

// ---- LoginEvent ------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, LoginEvent& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("e", out.e).required("at", out.at);
    return in.finish();
}

json::Json to_json(const LoginEvent& event)
{
    return json::ObjectWriter().put("e", event.e).put("at", event.at).take();
}

std::string LoginEvent::serialize() const { return compact(*this); }
json::Json LoginEvent::to_value() const { return to_json(*this); }

// ---- SyncEntry, SyncState --------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, SyncEntry& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("origin", out.origin)
        .required("computer", out.computer)
        .required("sent", out.sent)
        .required("restored", out.restored)
        .defaulted("head", out.head);
    return in.finish();
}

json::Json to_json(const SyncEntry& entry)
{
    return json::ObjectWriter()
        .put("origin", entry.origin)
        .put("computer", entry.computer)
        .put("sent", entry.sent)
        .put("restored", entry.restored)
        .put("head", entry.head)
        .take();
}

std::string SyncEntry::serialize() const { return compact(*this); }

json::Read<void> read_json(const json::Value& value, SyncState& out)
{
    out = {};
    json::ObjectReader in(value);
    in.defaulted("servers", out.servers);
    return in.finish();
}

json::Json to_json(const SyncState& state)
{
    return json::ObjectWriter().put("servers", state.servers).take();
}

json::Read<SyncState> SyncState::deserialize(std::string_view text) { return json::read_file_text<SyncState>(text); }
std::string SyncState::serialize() const { return compact(*this); }

// ---- Live ------------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Live& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("id", out.id)
        .required("startedAt", out.startedAt)
        .required("rev", out.rev)
        .defaulted("sentRev", out.sentRev)
        .defaulted("sentAt", out.sentAt)
        .required("target", out.target)
        .optional("source", out.source)
        .required("placeholders", out.placeholders)
        .required("udidHash", out.udidHash)
        .required("stage", out.stage)
        .required("items", out.items)
        .defaulted("loginTrail", out.loginTrail)
        .optional("stop", out.stop);
    return in.finish();
}

json::Json to_json(const Live& live)
{
    json::ObjectWriter out;
    out.put("id", live.id)
        .put("startedAt", live.startedAt)
        .put("rev", live.rev)
        .put("sentRev", live.sentRev)
        .put("sentAt", live.sentAt);
    serialize_target_entry(out, live.target);
    serialize_source_entry(out, live.source);
    out.put("placeholders", live.placeholders).put("udidHash", live.udidHash).put("stage", live.stage);
    serialize_items_entry(out, live.items);
    serialize_login_trail_entry(out, live.loginTrail);
    serialize_stop_entry(out, live.stop);
    return out.take();
}

json::Read<Live> Live::deserialize(std::string_view text) { return json::read_file_text<Live>(text); }
std::string Live::serialize() const { return compact(*this); }

// ---- Run -------------------------------------------------------------------------------------

json::Read<void> read_json(const json::Value& value, Run& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("id", out.id)
        .required("startedAt", out.startedAt)
        .required("finishedAt", out.finishedAt)
        .required("outcome", out.outcome)
        .required("device", out.device)
        .required("placeholders", out.placeholders)
        .defaulted("accounts", out.accounts)
        .required("items", out.items)
        .defaulted("restored", out.restored)
        .optional("kind", out.kind)
        .optional("stage", out.stage)
        .optional("reasonCode", out.reasonCode)
        .optional("reason", out.reason)
        .optional("deviceLabel", out.deviceLabel)
        .optional("source", out.source)
        .optional("appVersion", out.appVersion)
        .defaulted("rev", out.rev)
        .defaulted("loginTrail", out.loginTrail)
        .optional("phoneKey", out.phoneKey)
        .optional("stop", out.stop);
    return in.finish();
}

json::Json to_json(const Run& run)
{
    json::ObjectWriter out;
    out.put("id", run.id)
        .put("startedAt", run.startedAt)
        .put("finishedAt", run.finishedAt)
        .put("outcome", run.outcome)
        .put("device", run.device)
        .put("placeholders", run.placeholders)
        .put("accounts", run.accounts)
        .put("items", run.items);
    if (run.restored) out.put("restored", true);
    out.put_if("kind", run.kind)
        .put_if("stage", run.stage)
        .put_if("reasonCode", run.reasonCode)
        .put_if("reason", run.reason)
        .put_if("deviceLabel", run.deviceLabel)
        .put_if("source", run.source)
        .put_if("appVersion", run.appVersion);
    if (run.rev != 0) out.put("rev", run.rev);
    if (!run.loginTrail.empty()) out.put("loginTrail", run.loginTrail);
    out.put_if("phoneKey", run.phoneKey).put_if("stop", run.stop);
    return out.take();
}

json::Json to_json(const RunResult& result)
{
    json::Json out = to_json(result.run);
    out["running"] = result.running;
    return out;
}

json::Read<Run> Run::deserialize(std::string_view text) { return json::read_file_text<Run>(text); }
std::string Run::serialize_file() const { return compact(*this); }

std::string Run::serialize(bool running) const
{
    json::Json out = to_json(*this);
    out["running"] = running;
    return json::dump(out);
}

} // namespace quindal::records
