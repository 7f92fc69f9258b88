/*
 * Checks each GET against one exact query shape, logs it, and builds the answer from the scenario
 * with its fault applied. Requests run on the server's side while the test changes the scenario or
 * reads the logs, so one mutex guards the scenario, the hook, the version, the stop flag and both
 * logs. A request works on a copy of the scenario taken when it is accepted; only a delayed answer
 * looks at shared state again, to learn whether to give up.
 */
#include "support/lookup_service.hpp"

#include <iostream>
#include <thread>

namespace quindal::test {
namespace {

constexpr std::size_t BODY_LIMIT = 2'097'152;

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty parts are kept: "1,,2" gives "1", "" and "2", and an empty text gives one empty part.
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool all_digits(const std::string& text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

LookupService::LookupService(LookupScenario scenario) : m_scenario(std::move(scenario))
{
    m_server.routes().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    });
}

// The server stops before the lock and the condition its held answers wait on go.
LookupService::~LookupService()
{
    stop();
}

void LookupService::set_scenario(LookupScenario scenario)
{
    {
        std::lock_guard held(m_lock);
        m_scenario = std::move(scenario);
        // The counter lets a waiting answer notice a change even when the new scenario equals the
        // old one.
        ++m_version;
    }
    m_changed.notify_all();
}

void LookupService::on_query(std::function<void()> hook)
{
    std::lock_guard held(m_lock);
    m_on_query = std::move(hook);
}

void LookupService::start()
{
    m_server.start();
}

void LookupService::stop()
{
    {
        std::lock_guard held(m_lock);
        // Set and announced before the server is stopped, so a held answer is told to end its
        // wait. It is not cleared again: from then on a delayed answer gives up at once.
        m_stopping = true;
    }
    m_changed.notify_all();
    m_server.stop();
}

std::vector<LookupQuery> LookupService::queries() const
{
    std::lock_guard held(m_lock);
    return m_queries;
}

std::vector<std::string> LookupService::refused() const
{
    std::lock_guard held(m_lock);
    return m_refused;
}

void LookupService::answer(const httplib::Request& request, httplib::Response& response)
{
    const auto arrived = std::chrono::steady_clock::now();
    auto refuse = [&](const std::string& why) {
        std::lock_guard held(m_lock);
        m_refused.push_back(request.target + ": " + why);
        std::cerr << "lookup_service: refused " << request.target << ": " << why << "\n";
        response.status = 400;
        response.set_content("refused: " + why, "text/plain");
    };

    // The exact shape, in this order: /lookup?id=…&country=…&entity=software&limit=200
    const std::string& target = request.target;
    const std::string prefix = "/lookup?id=";
    if (request.path != "/lookup" || !target.starts_with(prefix)) return refuse("not the lookup path");
    auto parts = split(target.substr(prefix.size()), '&');
    if (parts.size() != 4 || !parts[1].starts_with("country=") || parts[2] != "entity=software" || parts[3] != "limit=200")
        return refuse("not the lookup query");
    // Dropping the eight characters of "country=" leaves the code. An empty id list gives one
    // empty id, which the digit check below refuses.
    LookupQuery query{arrived, target, parts[1].substr(8), split(parts[0], ',')};
    if (query.country != "ru" && query.country != "us") return refuse("unknown country");
    for (const auto& id : query.ids)
        if (!all_digits(id)) return refuse("an id that is not digits");
    if (query.ids.size() > 40) return refuse("more than 40 ids");

    LookupScenario scenario;
    std::function<void()> hook;
    {
        std::lock_guard held(m_lock);
        m_queries.push_back(query);
        scenario = m_scenario;
        hook = m_on_query;
    }
    // Called without the lock, so the hook may itself call set_scenario or queries; this answer
    // keeps the scenario copied above.
    if (hook) hook();
    std::cerr << "lookup_service: " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch()).count()
              << " " << target << "\n";

    // Works on the local copy, so a country the scenario does not name gains an empty set there
    // and yields no results.
    const auto& offered = scenario.offered[query.country];
    std::vector<std::string> elements;
    for (const auto& id : query.ids)
        if (offered.contains(id)) elements.push_back(R"({"wrapperType":"software","kind":"software","trackId":)" + id + "}");
    std::size_t count = elements.size();
    switch (scenario.fault) {
    case LookupFault::Status404:
        response.status = 404;
        return;
    case LookupFault::Status500:
        response.status = 500;
        return;
    case LookupFault::NotJson:
        response.set_content("<html>busy</html>", "text/html");
        return;
    case LookupFault::CountMismatch:
        ++count;
        break;
    case LookupFault::TrackElement:
        elements.push_back(R"({"wrapperType":"track","trackId":1})");
        ++count;
        break;
    case LookupFault::TrackIdText:
        if (!elements.empty()) elements[0] = R"({"wrapperType":"software","trackId":")" + query.ids[0] + "\"}";
        break;
    case LookupFault::Delay: {
        std::unique_lock held(m_lock);
        // Read after the hook ran, so a change made by the hook does not end the wait. The wait
        // gives true for a later change or a stop, answered 503, and false once the delay has
        // passed, which leads to the normal answer.
        const std::uint64_t version = m_version;
        if (m_changed.wait_for(held, scenario.delay, [&] { return m_version != version || m_stopping; })) {
            response.status = 503;
            return;
        }
        break;
    }
    case LookupFault::Redirect:
        response.status = 302;
        response.set_header("Location", target);
        return;
    default:
        break;
    }
    std::string body = "{\"resultCount\":" + std::to_string(count) + ",\"results\":[";
    for (std::size_t i = 0; i < elements.size(); ++i) body += (i == 0 ? "" : ",") + elements[i];
    body += "]}";
    if (scenario.fault == LookupFault::BodyAtLimit || scenario.fault == LookupFault::BodyPastLimit) {
        const std::size_t size = BODY_LIMIT + (scenario.fault == LookupFault::BodyPastLimit ? 1 : 0);
        // Spaces after the closing brace keep the JSON valid while bringing the body to 2,097,152
        // or 2,097,153 bytes.
        if (body.size() < size) body.append(size - body.size(), ' ');
        if (!scenario.content_length) {
            // The provider runs after this method has returned, so it shares ownership of the
            // body.
            auto shared = std::make_shared<std::string>(std::move(body));
            response.set_chunked_content_provider("application/json", [shared](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= shared->size()) {
                    sink.done();
                    return true;
                }
                // A body at the limit goes out in 32 pieces of 65,536 bytes; the one past it needs
                // a 33rd of one byte.
                std::size_t piece = std::min<std::size_t>(65536, shared->size() - offset);
                return sink.write(shared->data() + offset, piece);
            });
            return;
        }
    }
    response.set_content(body, "text/javascript; charset=utf-8");
}

} // namespace quindal::test
