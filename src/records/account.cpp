/*
 * Turns the account answers into JSON objects whose keys come out in the order of the put calls.
 * The writer call decides how an absent value looks: put_or_null keeps the key with null, put_if
 * drops it.
 */
#include "records/account.hpp"

namespace quindal::records {

json::Json to_json(const CheckStop& stop)
{
    // The position carries the meaning: code "a" with message "b" gives ["a","b"], so the order
    // must not change.
    return json::Json::array({stop.code, stop.message});
}

json::Json to_json(const VersionCheck& check)
{
    return json::ObjectWriter()
        .put("status", check.status)
        .put_or_null("version", check.version)
        .put_or_null("stop", check.stop)
        .take();
}

json::Json to_json(const PurchaseCheck& check)
{
    return json::ObjectWriter().put("status", check.status).put_or_null("stop", check.stop).take();
}

json::Json to_json(const AccountStatus& status)
{
    // Without a storefront the object ends after "emailHash"; an absent email still appears as
    // null.
    return json::ObjectWriter()
        .put("available", status.available)
        .put_or_null("email", status.email)
        .put_or_null("dsid", status.dsid)
        .put_or_null("emailHash", status.email_hash)
        .put_if("storefront", status.storefront)
        .take();
}

json::Json to_json(const LoginStatus& status)
{
    return json::ObjectWriter()
        .put("sessionId", status.session_id)
        .put("phase", status.phase)
        .put("message", status.message)
        .put_or_null("reason", status.reason)
        .take();
}

} // namespace quindal::records
