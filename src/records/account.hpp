#pragma once
// The answers of the account side: the version and purchase checks, the Apple account status and
// the sign-in status. Written only; compact objects, keys in declaration order.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal::records {

// [code, message] of a reason to stop checking.
struct CheckStop {
    std::string code;
    std::string message;

    bool operator==(const CheckStop&) const = default;
};

struct VersionCheck {
    std::string status; // "available", "unavailable", "unknown" or "stop"
    std::optional<std::string> version; // only with "available"
    std::optional<CheckStop> stop;      // only with "stop"

    bool operator==(const VersionCheck&) const = default;
};

struct PurchaseCheck {
    std::string status;
    std::optional<CheckStop> stop;

    bool operator==(const PurchaseCheck&) const = default;
};

struct AccountStatus {
    bool available = false;
    std::optional<std::string> email;
    std::optional<std::string> dsid;
    std::optional<std::string> email_hash;
    // Two lower-case letters; the only key that is left out when absent.
    std::optional<std::string> storefront;

    bool operator==(const AccountStatus&) const = default;
};

struct LoginStatus {
    std::uint64_t session_id = 0;
    std::string phase;
    std::string message;
    std::optional<std::string> reason;

    bool operator==(const LoginStatus&) const = default;
};

json::Json to_json(const CheckStop& stop);
json::Json to_json(const VersionCheck& check);
json::Json to_json(const PurchaseCheck& check);
json::Json to_json(const AccountStatus& status);
json::Json to_json(const LoginStatus& status);

} // namespace quindal::records
