// The stand-in's journal routes: the uploads checked key by key against what the service takes,
// kept by id with a receipt count, and the two lists served from that store or a scenario.
#include <thread>

#include "common/base64.hpp"
#include "support/catalog_service.hpp"

namespace quindal::test {
namespace {

using nlohmann::json;

bool is_lower_uuid(const json& value)
{
    // The type test comes first because get<std::string>() throws on a value of another type.
    if (!value.is_string()) return false;
    const std::string text = value.get<std::string>();
    // A UUID in text is 32 hex digits and 4 dashes, 36 characters, with the dashes at 8, 13, 18
    // and 23. Upper-case digits fail below, so one id has a single spelling and can serve as a map
    // key.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Type words: s text, u unsigned integer, b bool, a array, o object; "?" adds null.
bool has_type(const json& value, std::string_view type)
{
    // With "s?" a null passes at once; anything else goes on as plain "s".
    if (type.ends_with('?')) {
        if (value.is_null()) return true;
        type.remove_suffix(1);
    }
    if (type == "s") return value.is_string();
    // Parsed JSON text gives an unsigned number for 5, but not for -5 or 5.0, so those two are
    // refused. A json built in code from a signed int is refused as well, even when it is
    // positive.
    if (type == "u") return value.is_number_unsigned();
    if (type == "b") return value.is_boolean();
    if (type == "a") return value.is_array();
    if (type == "o") return value.is_object();
    // A type word not listed above matches nothing, so a mistyped word in a Shape refuses every
    // non-null value.
    return false;
}

// Each map goes from a key to its type word. A shape written with one list has no optional keys,
// so any further key in the object is a fault.
struct Shape {
    std::map<std::string, std::string> required;
    std::map<std::string, std::string> optional = {};
};

// The object's keys are exactly the shape's required ones plus some optional ones, each of its type.
std::optional<std::string> check_shape(const json& value, const Shape& shape, const std::string& what)
{
    if (!value.is_object()) return what + " is not an object";
    // Required keys are checked first, so an object with both a missing and an unknown key is
    // reported for the missing one.
    for (const auto& [key, type] : shape.required) {
        auto found = value.find(key);
        if (found == value.end()) return what + " has no " + key;
        if (!has_type(*found, type)) return what + "." + key + " is not " + type;
    }
    // This second pass goes over the object's own keys, which is how one that the shape doesn't
    // name is found.
    for (const auto& [key, member] : value.items()) {
        if (shape.required.contains(key)) continue;
        auto optional = shape.optional.find(key);
        if (optional == shape.optional.end()) return what + " has the unknown key " + key;
        if (!has_type(member, optional->second)) return what + "." + key + " is not " + optional->second;
    }
    return std::nullopt;
}

const Shape RUN_ENTRY{{{"device_model", "s"}, {"finished_at", "u"}, {"id", "s"}, {"items", "a"}, {"outcome", "s"},
                       {"placeholders", "u"}, {"started_at", "u"}}};
const Shape RUN_ITEM{{{"app_store_id", "s?"}, {"bundle_id", "s"}, {"from_file", "b"}, {"name", "s"}, {"reason", "s?"},
                      {"status", "s"}, {"version", "s"}}};
// A "?" here still asks for the key: an attempt that ended without a stop sends "stop": null, and
// leaving the key out is a fault.
const Shape STORED_ATTEMPT{{{"app_version", "s?"}, {"finished_at", "u"}, {"id", "s"}, {"items", "a"}, {"kind", "s"},
                            {"login_trail", "a?"}, {"outcome", "s"}, {"placeholders", "u"}, {"reason", "s?"},
                            {"reason_code", "s?"}, {"rev", "u"}, {"source", "o?"}, {"stage", "s?"},
                            {"started_at", "u"}, {"stop", "o?"}, {"target", "o"}}};
// The keys that tell how an attempt ended are absent here. An entry with "outcome" but no
// "finished_at" is taken as live and then refused for the unknown key outcome.
const Shape LIVE_ATTEMPT{{{"app_version", "s"}, {"id", "s"}, {"items", "a"}, {"kind", "s"}, {"placeholders", "u"},
                          {"rev", "u"}, {"source", "o?"}, {"started_at", "u"}, {"target", "o"}}};
// The second list holds keys that may be left out but not sent as null, since none of their words
// has a "?". The contents of "steps", "buy" and "use" are checked by check_attempt, as a shape
// looks only one level deep.
const Shape ITEM_DETAIL{{{"app_store_id", "s?"}, {"bundle_id", "s"}, {"error_code", "s?"}, {"file", "b"}, {"from", "s"},
                         {"name", "s"}, {"reason", "s?"}, {"sha256", "s?"}, {"size", "u"}, {"status", "s"},
                         {"steps", "a"}, {"version", "s"}},
                        {{"buy", "o"}, {"detail", "s"}, {"latest_code", "s"}, {"store", "b"}, {"store_in", "a"},
                         {"storefront", "s"}, {"use", "o"}, {"version_from", "s"}}};
const Shape DEVICE_REF{{{"label", "s"}, {"model", "s"}}};
const Shape STEP{{{"at", "u"}, {"ok", "b"}, {"step", "s"}}, {{"stopped", "b"}}};
const Shape ACCOUNT{{{"fp", "s?"}, {"mask", "s"}}};
const Shape STOP{{{"code", "s"}}, {{"at", "u"}, {"detail", "s"}, {"phase", "s"}}};
const Shape LOGIN_EVENT{{{"at", "u"}, {"e", "s"}}};

// The caller has already made sure that the list is an array. An empty one passes, so callers that
// need entries test for that themselves. The index goes into the name, giving texts such as
// "attempts[0].items[2].steps[1].at is not u".
std::optional<std::string> check_each(const json& list, const Shape& shape, const std::string& what)
{
    for (std::size_t i = 0; i < list.size(); ++i)
        if (auto fault = check_shape(list[i], shape, what + "[" + std::to_string(i) + "]")) return fault;
    return std::nullopt;
}

std::optional<std::string> check_attempt(const json& entry, const std::string& what)
{
    // Having "finished_at" is what sets a stored attempt apart from a live one. A non-object
    // counts as live only so that check_shape gets it and answers "is not an object".
    const bool live = !entry.is_object() || !entry.contains("finished_at");
    // This must come before the reads below: operator[] on a const json needs the key to be there,
    // and the shape check proves that it is.
    if (auto fault = check_shape(entry, live ? LIVE_ATTEMPT : STORED_ATTEMPT, what)) return fault;
    if (!is_lower_uuid(entry["id"])) return what + ".id is not a lower-case UUID";
    const std::string kind = entry["kind"].get<std::string>();
    // A live attempt can only be a "run"; a finished one may also be "blocked".
    if (kind != "run" && (live || kind != "blocked")) return what + ".kind is " + kind;
    if (auto fault = check_shape(entry["target"], DEVICE_REF, what + ".target")) return fault;
    if (!entry["source"].is_null())
        if (auto fault = check_shape(entry["source"], DEVICE_REF, what + ".source")) return fault;
    // Only the stored shape has "stop" and "login_trail", so reading them from a live entry would
    // ask for keys that don't exist.
    if (!live) {
        if (!entry["stop"].is_null())
            if (auto fault = check_shape(entry["stop"], STOP, what + ".stop")) return fault;
        if (entry["login_trail"].is_array())
            if (auto fault = check_each(entry["login_trail"], LOGIN_EVENT, what + ".login_trail")) return fault;
    }
    const json& items = entry["items"];
    if (items.empty()) return what + " has no items";
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string at = what + ".items[" + std::to_string(i) + "]";
        if (auto fault = check_shape(items[i], ITEM_DETAIL, at)) return fault;
        // Both kinds share ITEM_DETAIL, where "detail" is optional, so the stricter rule for live
        // attempts needs its own test.
        if (live && items[i].contains("detail")) return at + " of a live attempt has a detail";
        if (auto fault = check_each(items[i]["steps"], STEP, at + ".steps")) return fault;
        for (const char* account : {"buy", "use"})
            if (items[i].contains(account))
                if (auto fault = check_shape(items[i][account], ACCOUNT, at + "." + account)) return fault;
    }
    return std::nullopt;
}

// The cursor carries the page number itself, so nothing has to be remembered between requests: the
// second page's cursor is the text "page 1" in base64.
std::string cursor_for(std::size_t page)
{
    return base64_encode("page " + std::to_string(page));
}

std::optional<std::size_t> page_of(const json& before)
{
    // A null cursor asks for the first page, number 0. An empty optional means something else: a
    // text that cursor_for can't have made.
    if (before.is_null()) return 0;
    auto decoded = base64_decode(before.get<std::string>());
    if (!decoded || !decoded->starts_with("page ")) return std::nullopt;
    try {
        // stoull throws when no digits follow "page " or the number is too large; both end as a
        // refused cursor.
        return static_cast<std::size_t>(std::stoull(decoded->substr(5)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// An attempt as the attempts list gives it back: the target's model flat.
json listed_attempt(json attempt)
{
    // The parameter is a copy, so the stored attempt keeps its "target" while the listed one has
    // only "target_model".
    if (attempt.contains("target") && attempt["target"].is_object())
        attempt["target_model"] = attempt["target"].value("model", "");
    attempt.erase("target");
    return attempt;
}

} // namespace

// Answers the first fault found as text, or nothing when the body is acceptable. answer_history
// reads bodies without testing them again, so a body has to pass here first.
std::optional<std::string> CatalogService::check_history_body(const std::string& route, const json& body)
{
    if (route == "runs_list" || route == "attempts_list") {
        // Two members with both names present leave no room for a third. On a body that isn't an
        // object contains() is false, so that is refused here too.
        if (body.size() != 2 || !body.contains("before") || !body.contains("limit")) return "the body is not {before, limit}";
        if (!body["before"].is_null() && !body["before"].is_string()) return "before is neither null nor a text";
        // The same 20 is the page size that answer_history counts with, so the two have to change
        // together.
        if (body["limit"] != 20) return "limit is not 20";
        return std::nullopt;
    }
    const char* key = route == "runs" ? "runs" : "attempts";
    // As with the lists, a size of one and the key's presence together rule out any other member.
    if (body.size() != 1 || !body.contains(key) || !body[key].is_array()) return std::string("the body is not {") + key + "}";
    const json& entries = body[key];
    if (entries.empty() || entries.size() > 20) return "not 1 to 20 entries";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string what = std::string(key) + "[" + std::to_string(i) + "]";
        if (route == "attempts") {
            if (auto fault = check_attempt(entries[i], what)) return fault;
            continue;
        }
        if (auto fault = check_shape(entries[i], RUN_ENTRY, what)) return fault;
        if (!is_lower_uuid(entries[i]["id"])) return what + ".id is not a lower-case UUID";
        if (entries[i]["items"].empty()) return what + " has no items";
        if (auto fault = check_each(entries[i]["items"], RUN_ITEM, what + ".items")) return fault;
    }
    return std::nullopt;
}

// Takes no lock of its own, although the getters below read the same maps under m_lock, so it has
// to be called with that lock held.
void CatalogService::answer_history(const std::string& route, const json& body, httplib::Response& res)
{
    auto answer = [&](const json& value) {
        res.status = 200;
        res.set_content(value.dump(), "application/json");
    };
    if (route == "runs") {
        // The size of each upload is kept in order of arrival, which lets a test see how entries
        // were split into batches through upload_sizes.
        m_upload_sizes["/history/runs"].push_back(body["runs"].size());
        for (const auto& entry : body["runs"]) {
            const std::string id = entry["id"].get<std::string>();
            Receipt& receipt = m_run_receipts[id];
            // The first receipt keeps the entry's text, and later ones are compared with it.
            // dump() writes keys in sorted order, so the same entry sent with its keys in another
            // order doesn't count as different.
            if (receipt.count++ == 0) {
                receipt.first = entry.dump();
                m_run_order.push_back(id);
            } else if (receipt.first != entry.dump()) {
                receipt.differed = true;
            }
            // The latest upload replaces the entry, but its place in m_run_order stays where the
            // first receipt put it.
            m_runs[id] = entry;
        }
        return answer(json::object());
    }
    if (route == "attempts") {
        m_upload_sizes["/history/attempts"].push_back(body["attempts"].size());
        json numbers = json::object();
        for (const auto& entry : body["attempts"]) {
            const std::string id = entry["id"].get<std::string>();
            const std::uint64_t rev = entry["rev"].get<std::uint64_t>();
            // One map holds two kinds of receipt: "id rev" for each revision and the bare id for
            // the attempt as a whole. A UUID has no space, so the keys can't collide.
            Receipt& receipt = m_attempt_receipts[id + " " + std::to_string(rev)];
            if (receipt.count++ == 0) receipt.first = entry.dump();
            else if (receipt.first != entry.dump()) receipt.differed = true;
            Receipt& newest = m_attempt_receipts[id];
            if (newest.count++ == 0) m_attempt_order.push_back(id);
            // An older revision arriving late is counted but not stored. After revisions 3, 2 and
            // 3, the bare id has count 3 and rev 3, "id 3" has count 2, and m_attempts holds the
            // last entry sent as revision 3.
            if (newest.count == 1 || rev >= newest.rev) {
                newest.rev = rev;
                m_attempts[id] = entry;
            }
            // Only attempts without a number get one, and only those are answered. With
            // next_number at 7, two new ids get 7 and 8; sending them again gives an empty object.
            if (!m_numbers.contains(id)) {
                m_numbers[id] = m_scenario.next_number++;
                numbers[id] = m_numbers[id];
            }
        }
        json out = json::object();
        if (!numbers.empty()) out["numbers"] = numbers;
        return answer(out);
    }
    const bool runs = route == "runs_list";
    const char* member = runs ? "runs" : "attempts";
    auto page = page_of(body["before"]);
    if (!page) {
        m_faults.push_back("POST /history/" + std::string(member) + "/list: a cursor the service never gave");
        res.status = 400;
        return res.set_content(R"({"error":"refused"})", "application/json");
    }
    ListScenario list;
    if (auto found = m_scenario.lists.find(member); found != m_scenario.lists.end()) list = found->second;
    // Pages set by the scenario are served instead of the store. Beyond the last one the list is
    // empty, unless it is endless: then page 0 comes back every time.
    if (list.pages) {
        const std::size_t k = list.endless ? 0 : *page;
        json out = k < list.pages->size() ? (*list.pages)[k] : json{{member, json::array()}};
        // Only the cursor moves on in an endless list. The test for an object leaves a
        // deliberately odd page as it is, since adding a key to an array would throw.
        if (list.endless && out.is_object()) out["next"] = cursor_for(*page + 1);
        return answer(out);
    }
    const auto& order = runs ? m_run_order : m_attempt_order;
    json entries = json::array();
    // With 45 entries, page 2 starts at 40 and gives the last five; 40 + 20 is not below 45, so it
    // has no "next". Exactly 20 entries make one page, also without "next".
    const std::size_t first = list.endless ? 0 : *page * 20;
    for (std::size_t i = first; i < order.size() && i < first + 20; ++i)
        entries.push_back(runs ? m_runs.at(order[i]) : listed_attempt(m_attempts.at(order[i])));
    json out{{member, entries}};
    if (list.endless || first + 20 < order.size()) out["next"] = cursor_for(*page + 1);
    return answer(out);
}

// The body providers below call this after the request's handler has returned, so it takes the
// lock itself. A later hangup on the same route replaces the earlier count.
void CatalogService::note_hangup(const std::string& route, std::uint64_t sent)
{
    std::lock_guard lock(m_lock);
    m_hangups[route] = sent;
}

void CatalogService::serve_faulty_body(const std::string& route, const RouteBehaviour& behaviour, httplib::Response& res)
{
    // httplib calls the provider after this function has returned, so the lambda needs its own
    // copy of the flag's pointer.
    auto stopping = m_stopping;
    res.status = 200;
    if (behaviour.trickle) {
        res.set_chunked_content_provider("application/json", [this, route, stopping](std::size_t offset, httplib::DataSink& sink) {
            // One space goes out about every second. Waiting in tenths lets a shutdown or a client
            // that has left be noticed within about 100 ms.
            for (int tenth = 0; tenth < 10; ++tenth) {
                if (stopping->load() || !sink.is_writable()) {
                    note_hangup(route, offset);
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (!sink.write(" ", 1)) {
                note_hangup(route, offset);
                return false;
            }
            return true;
        });
        return;
    }
    if (behaviour.cut_mid_body) {
        // The header promises 1000 bytes. The first call sends 500, and the second, at offset 500,
        // answers false, which ends the response halfway.
        res.set_content_provider(1000, "application/json", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= 500) return false;
            std::string half(500, ' ');
            return sink.write(half.data(), half.size());
        });
        return;
    }
    // Reached only when neither flag above is set, and oversize_bytes must then hold a value.
    const std::uint64_t size = *behaviour.oversize_bytes;
    auto provide = [this, route, size](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
            // A chunked body has no announced length, so the sink has to be told where it ends.
            // The sink of a body with a length may have no done, hence the test.
            if (sink.done) sink.done();
            return true;
        }
        // Chunks are at most 64 KiB: a size of 100000 goes out as 65536 and then 34464 bytes, so a
        // huge body never sits in memory whole.
        std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(64 << 10, size - offset)), ' ');
        if (!sink.write(chunk.data(), chunk.size())) {
            note_hangup(route, offset);
            return false;
        }
        return true;
    };
    if (behaviour.oversize == RouteBehaviour::Oversize::WithLength)
        res.set_content_provider(static_cast<std::size_t>(size), "application/json",
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                                     return provide(offset, sink);
                                 });
    else
        res.set_chunked_content_provider("application/json", provide);
}

// This and the other getters answer copies made under the lock, so a test can look at them while
// requests still come in.
std::map<std::string, Receipt> CatalogService::run_receipts() const
{
    std::lock_guard lock(m_lock);
    return m_run_receipts;
}

std::map<std::string, Receipt> CatalogService::attempt_receipts() const
{
    std::lock_guard lock(m_lock);
    return m_attempt_receipts;
}

std::vector<std::size_t> CatalogService::upload_sizes(const std::string& path) const
{
    std::lock_guard lock(m_lock);
    auto found = m_upload_sizes.find(path);
    // A path that has had no upload gives an empty list, not an error.
    return found == m_upload_sizes.end() ? std::vector<std::size_t>{} : found->second;
}

std::map<std::string, std::uint64_t> CatalogService::hangups() const
{
    std::lock_guard lock(m_lock);
    return m_hangups;
}

} // namespace quindal::test
