/*
 * Turns runs, live state, sync state and the records nested in them into compact JSON and reads
 * them back. Writing goes from a to_json overload to dumped text. Reading has two routes:
 * read_json fills a record from a parsed value, while a journal line enters at Run::read_line,
 * which tries read_run_line_fast and, if that leaves the line open, has RunLineReader build the
 * Run from parse events. The event route must keep to the rules of read_json, so a new field of a
 * Run or its nested records belongs in to_json, read_json, the reader's field table and its member
 * list.
 */
#include "records/journal.hpp"

#include <limits>
#include <memory>
#include <span>
#include <unordered_set>

#include "common/json_events.hpp"
#include "records/journal_line.hpp"

namespace quindal::records {
namespace {

// Works for each record type because to_json is looked up by the type of `value` when the template
// is instantiated, which also finds the overloads defined further down.
template <class T>
std::string compact(const T& value)
{
    return json::dump(to_json(value));
}

// read_json fills its record in place and reports separately; this joins the two into one result.
// On a fault the partly filled record is dropped and only the error goes out.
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

// With no source the key is still written, as null. A Run treats the same field differently and
// leaves it out.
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
    // Puts the record back to its defaults, so that nothing from an earlier use of `out` shows
    // through where a key is absent. Each read_json below starts this way.
    out = {};
    json::ObjectReader in(value);
    // `stopped` must stay `defaulted`: to_json writes it only when true, so a step that was not
    // stopped has just the other three keys.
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
    // Only bundleId, name and status must be present. That the others may be absent is what lets
    // to_json leave many of them out. RunLineReader repeats these rules in item_fields, and the
    // two have to change together.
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
    // The keys up to `icon` are in each item, with null for an absent optional. From `from` on, a
    // key appears only when there is a value to write.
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
    // A size of 0 leaves no key, so the text cannot tell it from a size that was never set;
    // `steps` below does the same with an empty list. Both must therefore stay `defaulted` in
    // read_json.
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
    // An empty name or ios is still written, although read_json would do without either key.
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
    // Unlike in Step and LoginEvent, `at` may be missing here, which is why the event reader lists
    // it as OptU64 and not as U64.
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
    // `head` may be absent from what is read, but to_json writes it each time, so an entry that is
    // read and saved again has the key.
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
    // An object without `servers` is no fault and gives a default SyncState.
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
    // Eight keys are required. sentRev, sentAt and loginTrail may be absent, and source and stop
    // may be absent or null.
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

// Writes all thirteen keys each time: no source or stop becomes null, and an empty login trail is
// not left out as it is in a Run.
json::Json to_json(const Live& live)
{
    json::ObjectWriter out;
    out.put("id", live.id)
        .put("startedAt", live.startedAt)
        .put("rev", live.rev)
        .put("sentRev", live.sentRev)
        .put("sentAt", live.sentAt);
    // The keys come out in the order of the calls, so these helpers stand between the plain puts
    // to keep target and source ahead of placeholders.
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
    // The same rules stand in run_fields below for journal lines. A key made required in one place
    // only would let a run pass on one route and fail on the other.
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
    // These eight keys are in each run, `accounts` included, though the reader does without it.
    // Those that follow are written only when set, true, not 0 or not empty, so they must stay
    // optional or defaulted in read_json.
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
    // `running` is no part of the stored record. It is set on the finished object, so
    // serialize_file(), which uses the Run overload, does not write it.
    json::Json out = to_json(result.run);
    out["running"] = result.running;
    return out;
}

json::Read<Run> Run::deserialize(std::string_view text) { return json::read_file_text<Run>(text); }
std::string Run::serialize_file() const { return compact(*this); }

// Builds the same object as the RunResult overload above; a change to how `running` is added has
// to be made in both.
std::string Run::serialize(bool running) const
{
    json::Json out = to_json(*this);
    out["running"] = running;
    return json::dump(out);
}

// ---- Run, read from parse events --------------------------------------------------------------

namespace {

// Builds a Run from nlohmann's parse events under the rules read_file_text and the read_json
// functions above apply, stopping at the first fault: the journal only needs to know whether a
// line is readable, and a tree of maps per line costs several times the parse itself.
class RunLineReader {
public:
    using number_integer_t = json::Value::number_integer_t;
    using number_unsigned_t = json::Value::number_unsigned_t;
    using number_float_t = json::Value::number_float_t;
    using string_t = json::Value::string_t;
    using binary_t = json::Value::binary_t;

    // Declared ahead because its vectors hold Frame, which comes further down. The constructor can
    // already use its members, since function bodies inside a class are compiled as if the class
    // were complete.
    struct Lists;

    RunLineReader(Run& run, Lists& lists)
        : m_run(run), m_items(lists.items), m_steps(lists.steps), m_frames(lists.frames)
    {
        // A line that failed midway leaves its open frames behind in the shared lists. They have
        // to go, because next() knows the outermost value by there being no frame.
        m_frames.clear();
    }

    bool failed() const { return m_failed; }

    bool null()
    {
        // Each value handler takes its slot with next(), even for a value it will refuse or skip.
        // For null nothing needs storing: the optional is still empty, as its record was newly
        // made and no key can come twice.
        Slot slot = next();
        return slot.want == Want::Skip || slot.nullable || fail();
    }

    bool boolean(bool value)
    {
        Slot slot = next();
        switch (slot.want) {
        case Want::Skip: return true;
        case Want::Bool: *static_cast<bool*>(slot.target) = value; return true;
        case Want::OptBool: *static_cast<std::optional<bool>*>(slot.target) = value; return true;
        default: return fail();
        }
    }

    bool number_integer(number_integer_t value)
    {
        Slot slot = next();
        if (slot.want == Want::Skip) return true;
        // nlohmann reports a number with a minus sign here and other whole numbers to
        // number_unsigned. So -1 is a fault, while -0 arrives as 0 and is taken as 0. The test
        // must come before the cast, which would turn -1 into a huge valid number.
        if (value < 0) return fail();
        return whole(slot, static_cast<std::uint64_t>(value));
    }

    bool number_unsigned(number_unsigned_t value) { return whole(next(), value); }

    // A fraction or an exponent is never a whole number here, even 1.0.
    bool number_float(number_float_t, const string_t&) { return next().want == Want::Skip || fail(); }
    bool binary(binary_t&) { return next().want == Want::Skip || fail(); }

    bool string(string_t& value)
    {
        Slot slot = next();
        switch (slot.want) {
        case Want::Skip: return true;
        // A copy made new has just the room its text needs; assigning into a short string's
        // room may double it, and the journal keeps millions of these texts.
        case Want::Text: *static_cast<std::string*>(slot.target) = std::string(value); return true;
        case Want::OptText: static_cast<std::optional<std::string>*>(slot.target)->emplace(value); return true;
        case Want::TextElement: static_cast<std::vector<std::string>*>(slot.target)->emplace_back(value); return true;
        case Want::Id: {
            // An id that does not parse is a fault of the whole line, like a value of the wrong
            // type.
            auto id = Uuid::parse(value);
            if (!id) return fail();
            *static_cast<Uuid*>(slot.target) = *id;
            return true;
        }
        default: return fail();
        }
    }

    bool start_object(std::size_t)
    {
        // Each open object or array has one frame, skipped ones included, so the number of frames
        // is the depth. With max_depth of them open, one more is refused before anything is added.
        // start_array applies the same limit.
        if (m_frames.size() == json::max_depth) return fail();
        Slot slot = next();
        switch (slot.want) {
        case Want::Skip: return open(Kind::SkipObject, nullptr);
        case Want::Run: return open(Kind::Run, &m_run);
        case Want::Device: return open(Kind::Device, slot.target);
        // The optional gets its value as the object opens, and the frame points at that inner
        // value so the fields are written straight into it. If a required key turns out to be
        // missing, end_object fails the line and the partly filled value is not returned.
        case Want::DeviceRef: return open(Kind::DeviceRef, &static_cast<std::optional<DeviceRef>*>(slot.target)->emplace());
        case Want::Account: return open(Kind::Account, &static_cast<std::optional<Account>*>(slot.target)->emplace());
        case Want::Stop: return open(Kind::Stop, &static_cast<std::optional<Stop>*>(slot.target)->emplace());
        // Growing the list may move the items already in it. No frame points at them by then,
        // since an item's frame is popped before the next element starts. Steps and login events
        // rely on the same order.
        case Want::ItemElement: return open(Kind::Item, &m_items.emplace_back());
        case Want::StepElement: return open(Kind::Step, &m_steps.emplace_back());
        case Want::LoginElement:
            return open(Kind::LoginEvent, &static_cast<std::vector<LoginEvent>*>(slot.target)->emplace_back());
        default: return fail();
        }
    }

    bool start_array(std::size_t)
    {
        if (m_frames.size() == json::max_depth) return fail();
        Slot slot = next();
        switch (slot.want) {
        case Want::Skip: return open(Kind::SkipArray, nullptr);
        case Want::Texts: return open(Kind::Texts, slot.target);
        // The frame gets the inner vector, so Kind::Texts and its element cast serve both kinds of
        // text list. An empty array gives an optional holding an empty vector, which differs from
        // an absent one.
        case Want::OptTexts:
            return open(Kind::Texts, &static_cast<std::optional<std::vector<std::string>>*>(slot.target)->emplace());
        // Items and steps gather in lists of the reader's own and move once into a list of their
        // number: growing the run's list by doubling moves each item several times.
        case Want::Items: m_items.clear(); return open(Kind::Items, slot.target);
        // One working list serves all items, because end_array moves the steps into their item
        // before the next item opens. The clear drops steps that an earlier, failed line may have
        // left behind.
        case Want::Steps: m_steps.clear(); return open(Kind::Steps, slot.target);
        case Want::LoginTrail: return open(Kind::LoginTrail, slot.target);
        default: return fail();
        }
    }

    bool end_object()
    {
        const Frame& frame = m_frames.back();
        const auto fields = fields_of(frame.kind);
        // Bit i of `seen` stands for entry i of the table. In a Run, entries 0 to 5 and 7 are
        // required, so a line with all keys but `items` lacks bit 7 (value 128) and fails here. A
        // skipped object has an empty table and passes.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !(frame.seen & (1u << i))) return fail();
        m_frames.pop_back();
        return true;
    }

    bool end_array()
    {
        // Vectors grow by doubling; the journal keeps tens of thousands of them for its whole run.
        Frame& frame = m_frames.back();
        switch (frame.kind) {
        case Kind::Texts: static_cast<std::vector<std::string>*>(frame.target)->shrink_to_fit(); break;
        case Kind::Items: take(m_items, *static_cast<std::vector<Item>*>(frame.target)); break;
        case Kind::Steps: take(m_steps, *static_cast<std::vector<Step>*>(frame.target)); break;
        case Kind::LoginTrail: static_cast<std::vector<LoginEvent>*>(frame.target)->shrink_to_fit(); break;
        default: break;
        }
        // `frame` refers into m_frames, so the pop has to come after its last use.
        m_frames.pop_back();
        return true;
    }

    bool key(string_t& name)
    {
        Frame& frame = m_frames.back();
        const auto fields = fields_of(frame.kind);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != name) continue;
            // A repeated key is a fault and never overwrites the first value. take() and null()
            // depend on this, as both assume that the member still has its default value.
            if (frame.seen & (1u << i)) return fail();
            frame.seen |= 1u << i;
            // Only the slot is prepared here; the handler of the value that follows fetches it
            // through next(). A required field never accepts null, whatever its `nullable` says.
            m_pending = Slot{fields[i].want, !fields[i].required && fields[i].nullable, target_of(frame, i)};
            return true;
        }
        // Unknown keys are skipped with their values but must still be unique within their object,
        // and this holds inside skipped objects too, where each key is unknown. The set is made at
        // the first such key, so an object with known keys only does without it.
        if (!frame.others) frame.others = std::make_unique<std::unordered_set<std::string>>();
        if (!frame.others->insert(name).second) return fail();
        m_pending = Slot{};
        return true;
    }

    // Bad syntax ends in the same way as a wrong value. The position and message are dropped,
    // since the caller learns only that the line cannot be read.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

private:
    enum class Kind : std::uint8_t {
        // Skipped objects and arrays need kinds of their own: the values in an object take the
        // slot their key prepared, while those in an array have no key and next() must supply an
        // empty slot for each.
        Run, Device, DeviceRef, Item, Account, Step, Stop, LoginEvent, SkipObject,
        Texts, Items, Steps, LoginTrail, SkipArray,
    };
    // What the next value must be, and where it goes.
    enum class Want : std::uint8_t {
        Skip, Run, Text, OptText, Id, U64, OptU64, U32, Bool, OptBool, Device, DeviceRef, Account, Stop,
        Texts, OptTexts, Items, Steps, LoginTrail, TextElement, ItemElement, StepElement, LoginElement,
    };
    struct Slot {
        Want want = Want::Skip;
        bool nullable = false; // null leaves the optional value empty
        // The pointer has lost its type and `want` alone tells the handlers what to cast it to.
        // Want::U32 must therefore go with a std::uint32_t member, Want::OptText with an optional
        // string, and so on. The default slot means skip.
        void* target = nullptr;
    };
    struct Field {
        std::string_view name;
        Want want;
        bool required; // absent is a fault; null always is
        bool nullable; // for the others: null reads as absent (else null is a fault)
    };
    // The position of an entry picks both its bit in Frame::seen and its member in target_of, so
    // entries cannot be reordered in one place alone. `seen` has 32 bits, the most a table may
    // use; Run takes 20 and Item 22.
    static constexpr Field run_fields[] = {
        {"id", Want::Id, true, false},           {"startedAt", Want::U64, true, false},
        {"finishedAt", Want::U64, true, false},  {"outcome", Want::Text, true, false},
        {"device", Want::Device, true, false},   {"placeholders", Want::U32, true, false},
        {"accounts", Want::Texts, false, false}, {"items", Want::Items, true, false},
        {"restored", Want::Bool, false, false},  {"kind", Want::OptText, false, true},
        {"stage", Want::OptText, false, true},   {"reasonCode", Want::OptText, false, true},
        {"reason", Want::OptText, false, true},  {"deviceLabel", Want::OptText, false, true},
        {"source", Want::DeviceRef, false, true}, {"appVersion", Want::OptText, false, true},
        {"rev", Want::U32, false, false},        {"loginTrail", Want::LoginTrail, false, false},
        {"phoneKey", Want::OptText, false, true}, {"stop", Want::Stop, false, true},
    };
    static constexpr Field item_fields[] = {
        {"bundleId", Want::Text, true, false},      {"name", Want::Text, true, false},
        {"appStoreId", Want::OptText, false, true}, {"version", Want::Text, false, false},
        {"status", Want::Text, true, false},        {"reason", Want::OptText, false, true},
        {"account", Want::OptText, false, true},    {"fromFile", Want::Bool, false, false},
        {"icon", Want::OptText, false, true},       {"from", Want::OptText, false, true},
        {"size", Want::U64, false, false},          {"sha256", Want::OptText, false, true},
        {"buy", Want::Account, false, true},        {"use", Want::Account, false, true},
        {"errorCode", Want::OptText, false, true},  {"steps", Want::Steps, false, false},
        {"store", Want::OptBool, false, true},      {"storeIn", Want::OptTexts, false, true},
        {"storefront", Want::OptText, false, true}, {"versionFrom", Want::OptText, false, true},
        {"latestCode", Want::OptText, false, true}, {"detail", Want::OptText, false, true},
    };
    static constexpr Field device_fields[] = {
        {"model", Want::Text, true, false}, {"name", Want::Text, false, false}, {"ios", Want::Text, false, false}};
    static constexpr Field device_ref_fields[] = {{"model", Want::Text, true, false}, {"label", Want::Text, false, false}};
    static constexpr Field account_fields[] = {{"mask", Want::Text, true, false}, {"fp", Want::OptText, false, true}};
    static constexpr Field step_fields[] = {
        {"step", Want::Text, true, false}, {"at", Want::U64, true, false},
        {"ok", Want::Bool, true, false},   {"stopped", Want::Bool, false, false}};
    static constexpr Field stop_fields[] = {
        {"code", Want::Text, true, false},    {"detail", Want::OptText, false, true},
        {"phase", Want::OptText, false, true}, {"at", Want::OptU64, false, true}};
    static constexpr Field login_fields[] = {{"e", Want::Text, true, false}, {"at", Want::U64, true, false}};

    static std::span<const Field> fields_of(Kind kind)
    {
        switch (kind) {
        case Kind::Run: return run_fields;
        case Kind::Device: return device_fields;
        case Kind::DeviceRef: return device_ref_fields;
        case Kind::Item: return item_fields;
        case Kind::Account: return account_fields;
        case Kind::Step: return step_fields;
        case Kind::Stop: return stop_fields;
        case Kind::LoginEvent: return login_fields;
        // With no table, each key of a skipped object counts as unknown and no key is required.
        default: return {};
        }
    }

    struct Frame {
        Kind kind;
        void* target;
        std::uint32_t seen = 0; // the known keys given so far
        std::unique_ptr<std::unordered_set<std::string>> others; // the unknown keys given so far
    };

    // The member of the frame's record that its field `i` (in the table's order) reads into.
    static void* target_of(const Frame& frame, std::size_t i)
    {
        switch (frame.kind) {
        case Kind::Run: {
            auto& r = *static_cast<Run*>(frame.target);
            void* members[] = {&r.id,     &r.startedAt,  &r.finishedAt, &r.outcome,     &r.device,
                               &r.placeholders, &r.accounts, &r.items,  &r.restored,    &r.kind,
                               &r.stage,  &r.reasonCode, &r.reason,     &r.deviceLabel, &r.source,
                               &r.appVersion, &r.rev,    &r.loginTrail, &r.phoneKey,    &r.stop};
            // This compares the number of entries, not their order or types. Entry 7 of run_fields
            // is `items`, so members[7] has to be &r.items, and a new field must go into the same
            // place in both.
            static_assert(std::size(members) == std::size(run_fields));
            return members[i];
        }
        case Kind::Item: {
            auto& t = *static_cast<Item*>(frame.target);
            void* members[] = {&t.bundleId, &t.name,      &t.appStoreId, &t.version,    &t.status,     &t.reason,
                               &t.account,  &t.fromFile,  &t.icon,       &t.from,       &t.size,       &t.sha256,
                               &t.buy,      &t.use,       &t.errorCode,  &t.steps,      &t.store,      &t.storeIn,
                               &t.storefront, &t.versionFrom, &t.latestCode, &t.detail};
            static_assert(std::size(members) == std::size(item_fields));
            return members[i];
        }
        case Kind::Device: {
            auto& d = *static_cast<Device*>(frame.target);
            // This list and the shorter ones after it must likewise follow the order of their
            // tables.
            void* members[] = {&d.model, &d.name, &d.ios};
            return members[i];
        }
        case Kind::DeviceRef: {
            auto& d = *static_cast<DeviceRef*>(frame.target);
            void* members[] = {&d.model, &d.label};
            return members[i];
        }
        case Kind::Account: {
            auto& a = *static_cast<Account*>(frame.target);
            void* members[] = {&a.mask, &a.fp};
            return members[i];
        }
        case Kind::Step: {
            auto& s = *static_cast<Step*>(frame.target);
            void* members[] = {&s.step, &s.at, &s.ok, &s.stopped};
            return members[i];
        }
        case Kind::Stop: {
            auto& s = *static_cast<Stop*>(frame.target);
            void* members[] = {&s.code, &s.detail, &s.phase, &s.at};
            return members[i];
        }
        case Kind::LoginEvent: {
            auto& e = *static_cast<LoginEvent*>(frame.target);
            void* members[] = {&e.e, &e.at};
            return members[i];
        }
        default: return nullptr;
        }
    }

    // Where the value starting now goes: an object member's slot was set by its key; an array's
    // element is added to the array's vector.
    Slot next()
    {
        // The outermost value must be an object: start_object alone accepts Want::Run, so a line
        // holding just a list, a number or null is a fault.
        if (m_frames.empty()) return Slot{Want::Run, false, nullptr};
        const Frame& frame = m_frames.back();
        switch (frame.kind) {
        case Kind::Texts: return Slot{Want::TextElement, false, frame.target};
        case Kind::Items: return Slot{Want::ItemElement, false, frame.target};
        case Kind::Steps: return Slot{Want::StepElement, false, frame.target};
        case Kind::LoginTrail: return Slot{Want::LoginElement, false, frame.target};
        case Kind::SkipArray: return Slot{};
        default: {
            // Covers the records and skipped objects, whose values follow a key. The slot is
            // handed out once and then reset to skip, so it cannot direct a later value to the
            // same member.
            Slot slot = m_pending;
            m_pending = Slot{};
            return slot;
        }
        }
    }

    bool whole(Slot slot, std::uint64_t value)
    {
        switch (slot.want) {
        case Want::Skip: return true;
        case Want::U64: *static_cast<std::uint64_t*>(slot.target) = value; return true;
        case Want::OptU64: *static_cast<std::optional<std::uint64_t>*>(slot.target) = value; return true;
        case Want::U32:
            // 4294967295 still fits, while 4294967296 is refused; the cast below would otherwise
            // wrap it to 0.
            if (value > std::numeric_limits<std::uint32_t>::max()) return fail();
            *static_cast<std::uint32_t*>(slot.target) = static_cast<std::uint32_t>(value);
            return true;
        default: return fail();
        }
    }

    template <class T>
    static void take(std::vector<T>& gathered, std::vector<T>& into)
    {
        // The final number is known by now, so the room is made in one go and each element moves
        // once. `into` is empty at this point because its key cannot have come before.
        into.reserve(gathered.size());
        for (auto& element : gathered) into.push_back(std::move(element));
        // Destroys the moved-from elements but keeps the list's capacity, which the next list or
        // line uses again.
        gathered.clear();
    }

    bool open(Kind kind, void* target)
    {
        m_frames.push_back(Frame{kind, target, 0, nullptr});
        return true;
    }

    bool fail()
    {
        // Returning false makes nlohmann's parser stop at this event, and the flag keeps the fault
        // for failed(). Handlers therefore pass this result straight on.
        m_failed = true;
        return false;
    }

public:
    // The reader's working lists.
    struct Lists {
        // Only the room in these lists is meant to last. The constructor empties `frames`, and the
        // start of an items or steps array empties the other two.
        std::vector<Item> items;
        std::vector<Step> steps;
        std::vector<Frame> frames;
    };

private:
    // The reader owns neither the run nor the lists, so both must outlive it.
    Run& m_run;
    std::vector<Item>& m_items;
    std::vector<Step>& m_steps;
    std::vector<Frame>& m_frames;
    Slot m_pending;
    bool m_failed = false;
};

} // namespace

std::optional<Run> Run::read_line(std::string_view text)
{
    // Refused is final. After Unparsed the events start over on a Run of their own, so whatever
    // the fast reader had already put into this one is not carried along.
    std::optional<Run> run(std::in_place);
    switch (read_run_line_fast(text, *run)) {
    case LineRead::Taken: return run;
    case LineRead::Refused: return std::nullopt;
    case LineRead::Unparsed: break;
    }
    return read_run_line_by_events(text);
}

std::optional<Run> read_run_line_by_events(std::string_view text)
{
    auto checked = json::event_text(text, json::Bom::Refuse);
    if (!checked) return std::nullopt;
    std::optional<Run> run(std::in_place);
    // Kept from line to line, so their room is made once per thread.
    thread_local RunLineReader::Lists lists;
    // Readers on one thread share `lists`, so a second one must not start while the first is still
    // parsing. Different threads have separate lists.
    RunLineReader reader(*run, lists);
    // nlohmann's strict default also demands that nothing but whitespace follow the object, so two
    // objects on one line are a fault. On any fault the partly filled run is dropped, and the
    // caller gets no hint of which rule was broken.
    if (!json::Value::sax_parse(*checked, &reader) || reader.failed()) return std::nullopt;
    return run;
}

} // namespace quindal::records
