/*
 * Turns parsed JSON arguments into the plain records the journal commands work on. Each reader
 * empties its target, binds keys to fields on one json::ObjectReader and hands back the verdict of
 * finish(), so a caller must look at that result before using the record. A refusal inside a
 * nested object or list refuses the parent too. TransferQuery alone has a second, positional form,
 * which is first rebuilt as an object and then read by the same code.
 */
#include "records/journal_inputs.hpp"

namespace quindal::records {

json::Read<void> read_json(const json::Value& value, AccountInput& out)
{
    // Clears a reused target first, so nothing from an earlier read can pass for a value of this
    // argument.
    out = {};
    json::ObjectReader in(value);
    in.optional("email", out.email).optional("hash", out.hash);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, StopInput& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("code", out.code).optional("detail", out.detail).optional("at", out.at);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, ItemInput& out)
{
    out = {};
    json::ObjectReader in(value);
    // A missing `version` reads as empty and a missing `fromFile` as false, but null for either
    // refuses the item.
    in.required("bundleId", out.bundleId)
        .required("name", out.name)
        .optional("appStoreId", out.appStoreId)
        .defaulted("version", out.version)
        .required("status", out.status)
        .optional("reason", out.reason)
        .optional("account", out.account)
        .defaulted("fromFile", out.fromFile)
        .optional("code", out.code);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, RunInput& out)
{
    out = {};
    json::ObjectReader in(value);
    // `placeholders` has to be sent even when it is 0: the default in the struct does not stand in
    // for a missing key.
    in.required("id", out.id)
        .required("startedAt", out.startedAt)
        .required("finishedAt", out.finishedAt)
        .required("outcome", out.outcome)
        .required("device", out.device)
        .required("placeholders", out.placeholders)
        .required("items", out.items)
        .optional("reasonCode", out.reasonCode)
        .optional("reason", out.reason)
        .optional("stop", out.stop);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, BeginDevice& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("model", out.model).defaulted("label", out.label);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, BeginItem& out)
{
    out = {};
    json::ObjectReader in(value);
    in.required("bundleId", out.bundleId)
        .required("name", out.name)
        .optional("appStoreId", out.appStoreId)
        .defaulted("version", out.version)
        .required("from", out.from)
        .optional("buy", out.buy)
        .optional("store", out.store)
        .optional("storeIn", out.storeIn);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, BeginInput& out)
{
    out = {};
    json::ObjectReader in(value);
    // `source` may be missing, but once given as an object it must hold its own required `model`.
    in.required("id", out.id)
        .required("startedAt", out.startedAt)
        .required("target", out.target)
        .optional("source", out.source)
        .required("placeholders", out.placeholders)
        .required("udid", out.udid)
        .optional("deviceName", out.deviceName)
        .required("items", out.items);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, Progress& out)
{
    out = {};
    json::ObjectReader in(value);
    // With no required key, {} is accepted and carries no change. As unknown keys are skipped, a
    // misspelt key also reads as no change, not as an error.
    in.optional("loginTrail", out.loginTrail)
        .optional("stage", out.stage)
        .optional("status", out.status)
        .optional("step", out.step)
        .optional("ok", out.ok)
        .optional("code", out.code)
        .optional("version", out.version)
        .optional("size", out.size)
        .optional("file", out.file)
        .optional("use", out.use)
        .optional("stop", out.stop)
        .optional("storefront", out.storefront)
        .optional("versionFrom", out.versionFrom)
        .optional("latestCode", out.latestCode)
        .optional("detail", out.detail);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, TransferQuery& out)
{
    // Also taken as an array of the values in key order, "accountFp" (the last) optional.
    if (value.is_array()) {
        // The position in the array picks the name, so this order is part of the argument format:
        // value[2] becomes "q" and value[6] "tzOffset".
        static constexpr const char* keys[] = {"from", "to", "q", "models", "before", "limit", "tzOffset", "accountFp"};
        // The bound also keeps `i` inside `keys`, which has 8 entries. With 7 values the last name
        // is never set.
        if (value.size() != 7 && value.size() != 8)
            return std::unexpected(json::ReadError{"", "expected an object or an array of 7 or 8 values"});
        json::Value named = json::Value::object();
        for (std::size_t i = 0; i < value.size(); ++i) named[keys[i]] = value[i];
        // Recurses only once, as `named` is an object. A null in the array follows the rule of its
        // key: absent for "before", a refusal for "limit".
        return read_json(named, out);
    }
    out = {};
    json::ObjectReader in(value);
    in.optional("from", out.from)
        .optional("to", out.to)
        .defaulted("q", out.q)
        .defaulted("models", out.models)
        .optional("before", out.before)
        .defaulted("limit", out.limit)
        .required("tzOffset", out.tzOffset)
        .optional("accountFp", out.accountFp);
    return in.finish();
}

} // namespace quindal::records
