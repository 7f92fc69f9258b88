/*
 * Carries out one HTTPS exchange per request and turns its outcome into a value or one of six
 * fixed errors. Both public requests go through exchange, which gets the identity, builds the
 * headers and body, sends, hands the answer's headers to the policy hook and only then sorts the
 * status. Settings and hooks are set at construction; the identity is the state that calls share.
 * Nothing is sent without a base address or an identity.
 */
#include "service/service_client.hpp"

#include <cstdlib>

#include "common/app_config.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "platform/folders.hpp"
#include "update/app_update.hpp"

namespace quindal::service {

// Any code other than the five tested here yields the identity error, so a new code needs its own
// branch or the user is told about a folder problem.
CommandError service_error(std::string_view code)
{
    if (code == "network")
        return CommandError::make("network", "Нет связи с сервером. Проверьте подключение к интернету.");
    if (code == "timeout") return CommandError::make("timeout", "Сервер не ответил вовремя. Повторите позже.");
    if (code == "refused") return CommandError::make("refused", "Сервер отклонил запрос.");
    if (code == "server") return CommandError::make("server", "Сервер временно недоступен. Повторите позже.");
    if (code == "bad_answer")
        return CommandError::make("bad_answer", "Сервер прислал некорректный ответ. Повторите позже.");
    return CommandError::make("identity", "Не удалось подготовить запрос к серверу: нет доступа к папке программы.");
}

ServiceSettings configured_service_settings()
{
    ServiceSettings settings;
    // If the configuration cannot be read, the address stays empty, configured() is false and
    // exchange answers "network" without sending.
    if (auto config = read_app_config()) settings.base_address = config->service.base_address;
#ifdef TEZMAR_TESTS
    // Only a test build can be pointed elsewhere: in the shipped program an environment variable
    // must not be able to send the computer's key to another host or replace the trust store.
    if (const char* url = std::getenv("TEZMAR_SERVICE_URL"); url != nullptr && std::string_view(url).starts_with("https://"))
        settings.base_address = url;
    if (const char* ca = std::getenv("TEZMAR_SERVICE_CA"); ca != nullptr && *ca != '\0') settings.ca_file = ca;
#endif
    while (settings.base_address.ends_with('/')) settings.base_address.pop_back();
    return settings;
}

ServiceClient::ServiceClient(ServiceSettings settings, ServiceHooks hooks)
    : m_settings(std::move(settings)), m_hooks(std::move(hooks))
{
}

ServiceClient& ServiceClient::process_wide()
{
    // Built on the first call, by one thread even when several arrive together; the configuration
    // is not read again afterwards.
    static ServiceClient client(configured_service_settings(),
                                ServiceHooks{
                                    [] { return platform::app_data_folder(); },
                                    [](const platform::HttpHeaders& headers) { app_update::apply_update_policy(headers); },
                                    [] { return std::string(app_update::update_report_status()); },
                                });
    return client;
}

std::expected<platform::HttpResponse, CommandError> ServiceClient::exchange(const ServiceRequest& request)
{
    if (!configured()) return std::unexpected(service_error("network"));
    auto own = identity();
    if (!own) return std::unexpected(own.error());

    platform::HttpRequest http;
    http.url = m_settings.base_address + request.path;
    http.ca_file = m_settings.ca_file;
    http.connect_timeout = m_settings.connect_timeout;
    // An absolute moment, taken after identity() has returned, so time spent on the identity file
    // does not use up request.timeout.
    http.deadline = std::chrono::steady_clock::now() + request.timeout;
    http.follow_redirects = false;
    http.max_body_bytes = request.answer_limit;
    http.stop = request.stop;
    http.headers.push_back({"Accept", "application/json"});
    http.headers.push_back({std::string(COMPUTER_HEADER), own->computer});
    std::string key_text = base64url_encode(own->key);
    // This wipes the copy that identity() returned; the key kept in m_identity stays intact for
    // the next request.
    crypto::cleanse(own->key);
    http.headers.push_back({"Authorization", "Bearer " + key_text});
    crypto::cleanse(key_text);
    if (request.answer == Answer::Json && m_hooks.update_status)
        http.headers.push_back({"X-Tezmar-Update", m_hooks.update_status()});
    if (request.body) {
        // Invalid UTF-8 would make dump throw; the callers' texts are checked, this only keeps it safe.
        http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        http.headers.push_back({"Content-Type", "application/json"});
    }

    auto answer = platform::https_request(http);
    // Runs before the result is looked at, so the header's key text is wiped after a failure as
    // well as after an answer.
    for (auto& header : http.headers)
        if (header.name == "Authorization") crypto::cleanse(header.value);
    if (!answer) {
        if (!answer.error().headers.empty() && m_hooks.apply_policy) m_hooks.apply_policy(answer.error().headers);
        switch (answer.error().kind) {
        case platform::HttpFailure::TimedOut:
            return std::unexpected(service_error("timeout"));
        case platform::HttpFailure::TooLarge:
            return std::unexpected(service_error("bad_answer"));
        case platform::HttpFailure::Status: // only downloads fail with a status
        case platform::HttpFailure::BadAddress:
        case platform::HttpFailure::Cancelled:
        case platform::HttpFailure::Network:
            return std::unexpected(service_error("network"));
        }
        // Reached only by a kind outside the cases above; without it the code below would read an
        // answer that does not exist.
        return std::unexpected(service_error("network"));
    }
    if (m_hooks.apply_policy) m_hooks.apply_policy(answer->headers);
    const long status = answer->status;
    if (status >= 200 && status <= 299) return std::move(*answer);
    // 404 gives "refused", while 408 and 429 fall through to "server", whose text asks to try
    // again later. A 302 also ends there, because redirects are not followed.
    if (status >= 400 && status <= 499 && status != 408 && status != 429)
        return std::unexpected(service_error("refused"));
    return std::unexpected(service_error("server"));
}

std::expected<json::Json, CommandError> ServiceClient::request_json(const ServiceRequest& request)
{
    auto answer = exchange(request);
    if (!answer) return std::unexpected(answer.error());
    auto value = json::parse(answer->body, json::Duplicates::Refuse);
    if (!value) return std::unexpected(service_error("bad_answer"));
    return std::move(*value);
}

std::expected<std::string, CommandError> ServiceClient::request_bytes(const ServiceRequest& request)
{
    auto answer = exchange(request);
    if (!answer) return std::unexpected(answer.error());
    return std::move(answer->body);
}

} // namespace quindal::service
