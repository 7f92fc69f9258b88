/*
 * Pins down how JSON text becomes typed records and goes back to text. Sample is the record under
 * test: read_json fills it through ObjectReader, to_json writes it through ObjectWriter, and the
 * tests reach them with read_file_text and dump. Other tests call parse directly to compare its
 * duplicate-key and byte-order-mark modes and to probe the limits on NUL bytes and nesting depth.
 * The last test sends deeply nested arguments through a Dispatcher, to show that the nesting limit
 * also holds for commands.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/json_raw.hpp"
#include "common/uuid.hpp"
#include "main/dispatcher.hpp"
#include "support/recording_shell.hpp"

namespace quindal::json {
namespace {

// A record with one field of each kind the readers know.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::int32_t offset = 0;
    std::uint64_t at = 0;
    double size = 0;
    bool flag = false;
    std::optional<std::string> note;
    // A default other than zero lets a test tell a kept default from a field that was merely
    // zeroed.
    std::uint32_t level = 7; // defaulted
    std::vector<std::string> tags;
    std::optional<Uuid> id;
};

// The kinds of field differ in what they accept. A required key must be present and not null, an
// optional one may be null and then reads as nullopt, and a defaulted one may be absent, which
// keeps the member's initial value, but may not be null. The outcome of the whole chain is
// returned by finish.
Read<void> read_json(const Value& value, Sample& out)
{
    ObjectReader in(value);
    in.required("name", out.name)
        .required("count", out.count)
        .required("offset", out.offset)
        .required("at", out.at)
        .required("size", out.size)
        .required("flag", out.flag)
        .optional("note", out.note)
        .defaulted("level", out.level)
        .defaulted("tags", out.tags)
        .optional("id", out.id);
    return in.finish();
}

// The order of the calls is the order of the keys in the text, which a test below compares byte
// for byte. An empty note is still written, as null, whereas an empty id leaves its key out
// altogether.
Json to_json(const Sample& s)
{
    return ObjectWriter()
        .put("name", s.name)
        .put("count", s.count)
        .put("offset", s.offset)
        .put("at", s.at)
        .put("size", s.size)
        .put("flag", s.flag)
        .put_or_null("note", s.note)
        .put("level", s.level)
        .put("tags", s.tags)
        .put_if("id", s.id)
        .take();
}

// The required keys with valid values and no braces, so that a case can append its own keys before
// the object is closed.
constexpr const char* base_fields = R"("name":"a","count":1,"offset":-2,"at":3,"size":1.5,"flag":true)";

// A non-empty extra must bring its own leading comma; with("") is the smallest complete record.
std::string with(const std::string& extra)
{
    return std::string("{") + base_fields + extra + "}";
}

TEST(StrictJson, reads_a_record_with_defaults_unknown_keys_and_any_key_order)
{
    // The numbers sit at the edges of their types: the largest u64 and u32 and the smallest i32.
    // size is given as the integer 2, which a double field accepts, although an integer field
    // refuses 1.0.
    auto read = read_file_text<Sample>(
        R"({"unknown":{"deep":[1,2]},"flag":false,"size":2,"at":18446744073709551615,"offset":-2147483648,)"
        R"("count":4294967295,"name":"Имя","note":null,"id":"{0E8A4C2F-1B3D-4F5A-8B6C-7D8E9F0A1B2C}"})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->name, "Имя");
    EXPECT_EQ(read->count, 4294967295u);
    EXPECT_EQ(read->offset, -2147483648);
    EXPECT_EQ(read->at, 18446744073709551615ull);
    EXPECT_EQ(read->size, 2.0);
    EXPECT_FALSE(read->note.has_value());
    EXPECT_EQ(read->level, 7u);
    EXPECT_TRUE(read->tags.empty());
    ASSERT_TRUE(read->id.has_value());
    // The id was given in braces and upper case; its text form is lower case without braces.
    EXPECT_EQ(read->id->text(), "0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c");
}

TEST(StrictJson, refuses_each_fault_in_a_file)
{
    struct Case {
        std::string text;
        // Path of the field at fault, with an index for an array element, as in tags[1]. It is
        // empty when the fault belongs to the text as a whole, such as a repeated key or trailing
        // characters.
        const char* where;
        const char* why;
    };
    // The overflow cases lie one past the limit: 4294967296 for u32, 2147483648 for i32 and
    // 18446744073709551616 for u64.
    const Case cases[] = {
        {R"({"count":1,"offset":-2,"at":3,"size":1.5,"flag":true})", "name", "a required key is missing"},
        {with(R"(,"name":"b")"), "", "a key given twice"},
        {R"({"name":"a","count":1,"offset":-2,"at":3,"size":1.5,"flag":true,"x":{"k":1,"k":2}})", "",
         "a key given twice inside a skipped value"},
        {R"({"name":"a","count":1.0,"offset":-2,"at":3,"size":1.5,"flag":true})", "count",
         "an integer written with a fraction"},
        {R"({"name":"a","count":1e3,"offset":-2,"at":3,"size":1.5,"flag":true})", "count",
         "an integer written with an exponent"},
        {R"({"name":"a","count":4294967296,"offset":-2,"at":3,"size":1.5,"flag":true})", "count", "u32 overflow"},
        {R"({"name":"a","count":-1,"offset":-2,"at":3,"size":1.5,"flag":true})", "count", "negative unsigned"},
        {R"({"name":"a","count":1,"offset":2147483648,"at":3,"size":1.5,"flag":true})", "offset", "i32 overflow"},
        {R"({"name":"a","count":1,"offset":-2,"at":18446744073709551616,"size":1.5,"flag":true})", "at",
         "u64 overflow"},
        {R"({"name":null,"count":1,"offset":-2,"at":3,"size":1.5,"flag":true})", "name", "null where not optional"},
        {R"({"name":"a","count":"1","offset":-2,"at":3,"size":1.5,"flag":true})", "count", "a number as a string"},
        {R"({"name":"a","count":1,"offset":-2,"at":3,"size":"1","flag":true})", "size", "a float as a string"},
        {R"({"name":"a","count":1,"offset":-2,"at":3,"size":1.5,"flag":1})", "flag", "a number for a boolean"},
        {R"({"Name":"a","count":1,"offset":-2,"at":3,"size":1.5,"flag":true})", "name",
         "keys are matched case-sensitively"},
        {with(R"(,"level":null)"), "level", "null for a defaulted field"},
        {with(R"(,"tags":["a",2])"), "tags[1]", "a wrong element in an array"},
        {with(R"(,"id":"not-a-uuid")"), "id", "a UUID that does not parse"},
        {"\xEF\xBB\xBF" + with(""), "", "a byte-order mark"},
        {R"({"name":"a\xff","count":1,"offset":-2,"at":3,"size":1.5,"flag":true})", "", "invalid UTF-8"},
        {"[1,2]", "", "not an object"},
        {with("") + " x", "", "trailing garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_file_text<Sample>(c.text);
        // A fatal check, because the next line reads error(), which a successful result does not
        // have. The first text wrongly accepted therefore ends the whole test.
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().where, c.where) << read.error().text();
    }
}

TEST(StrictJson, command_arguments_keep_the_last_of_a_key_given_twice)
{
    // The same text is parsed in both modes, so only the Duplicates argument can account for the
    // different outcomes.
    auto parsed = parse(R"({"a":1,"a":2})", Duplicates::KeepLast);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["a"], 2);
    EXPECT_FALSE(parse(R"({"a":1,"a":2})", Duplicates::Refuse).has_value());
}

TEST(StrictJson, a_byte_order_mark_is_skipped_only_where_allowed)
{
    EXPECT_TRUE(parse("\xEF\xBB\xBF{}", Duplicates::Refuse, Bom::Skip).has_value());
    EXPECT_FALSE(parse("\xEF\xBB\xBF{}", Duplicates::Refuse, Bom::Refuse).has_value());
}

// A written text carried as a value comes back as it is; taken as an rvalue, its own buffer is
// handed on, so a library's answer of tens of megabytes is not copied again.
TEST(StrictJson, a_raw_text_dumps_as_it_is_and_hands_its_buffer_on)
{
    const std::string text = R"({"apps":[{"name":"Банк"}],"x":"\u0000"})";
    const json::Json held = json::raw_text(text);
    EXPECT_EQ(json::dump(held), text);
    EXPECT_EQ(json::dump(held), text) << "dumping a held value leaves it whole";

    json::Json moved = json::raw_text(text);
    // The address is taken before the move, to be compared with that of the result. This works
    // only because the text, at some 40 bytes, is too long for the storage common libraries keep
    // inside std::string itself; a shorter one would change address even when moved.
    const char* bytes = moved.begin().value().get_ref<const std::string&>().data();
    const std::string dumped = json::dump(std::move(moved));
    EXPECT_EQ(dumped, text);
    EXPECT_EQ(dumped.data(), bytes) << "the text was copied";

    // Values of other shapes are written as JSON, taken or not.
    json::Json other = json::Json::object();
    // A key spelled "raw text" must not make an ordinary object pass for a carried text; it keeps
    // its braces and quotes.
    other["raw text"] = "a";
    EXPECT_EQ(json::dump(std::move(other)), R"({"raw text":"a"})");
    EXPECT_EQ(json::dump(json::Json::array({1, "b"})), R"([1,"b"])");
}

TEST(StrictJson, writes_compact_in_declaration_order_with_text_as_it_is)
{
    Sample s;
    s.name = "Привет \"q\" \\ \x01 😀";
    s.count = 2;
    s.offset = -180;
    s.at = 1700000000000;
    s.size = 100;
    s.flag = true;
    s.tags = {"x"};
    EXPECT_EQ(dump(to_json(s)),
              R"({"name":"Привет \"q\" \\ \u0001 😀","count":2,"offset":-180,"at":1700000000000,"size":100.0,)"
              R"("flag":true,"note":null,"level":7,"tags":["x"]})");
}

TEST(StrictJson, written_records_read_back_the_same)
{
    Sample s;
    s.name = "n";
    s.size = -7.5;
    s.note = "a note";
    // The id is parsed here from 32 digits without hyphens, another spelling that Uuid::parse
    // takes.
    s.id = Uuid::parse("0e8a4c2f1b3d4f5a8b6c7d8e9f0a1b2c");
    auto back = read_file_text<Sample>(dump(to_json(s)));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Sample has no equality operator, so the two records are compared through their written form.
    EXPECT_EQ(dump(to_json(*back)), dump(to_json(s)));
}

TEST(StrictJson, texts_that_are_not_utf8_are_written_with_a_replacement_instead_of_failing)
{
    Json value = Json::object();
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose three bytes EF BF BD
    // appear in the expected text.
    value["t"] = std::string("ok\xff");
    EXPECT_EQ(dump(value), "{\"t\":\"ok\xEF\xBF\xBD\"}");
}

TEST(StrictJson, numbers_that_are_not_finite_are_written_as_null)
{
    // JSON has no notation for infinity. The finite values below must come out in short form, 0.1
    // rather than a long run of digits, though 0.1 has no exact binary value.
    EXPECT_EQ(dump(write_value(std::numeric_limits<double>::infinity())), "null");
    EXPECT_EQ(dump(write_value(-7.5)), "-7.5");
    EXPECT_EQ(dump(write_value(0.1)), "0.1");
}

// A depth of 2 gives [[]]. The innermost array is empty and counts as a level.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// A depth of 2 gives {"a":{"a":1}}. The number inside adds no level, so 512 objects are still
// within the cap.
std::string nested_objects(std::size_t depth)
{
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += "{\"a\":";
    return out + "1" + std::string(depth, '}');
}

// A raw NUL ended the text early, and nesting was unbounded though copying and writing recurse.
TEST(StrictJson, refuses_a_raw_nul_byte_and_nesting_past_the_cap_in_files_and_arguments)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        const char* fault;
        const char* why;
    };
    // The s suffix on the second text is essential: without it the string would be built from a
    // char pointer and end at the NUL, leaving a valid object. The last text is 20,002 levels
    // deep, as the object and the entries array add two.
    const Case cases[] = {
        {R"({"a":1})" + std::string(4096, '\0'), "NUL", "a record followed by the zeros a crash leaves in a file"},
        {"{\"busy\":true}\0{\"busy\":false}"s, "NUL", "a second object behind a NUL"},
        {nested_arrays(513), "nested deeper than 512", "arrays one level past the cap"},
        {nested_objects(513), "nested deeper than 512", "objects one level past the cap"},
        {R"({"entries":[)" + nested_arrays(20000) + "]}", "nested deeper than 512", "a 40 KB argument 20,000 deep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both limits must hold whichever way repeated keys are treated.
        for (auto duplicates : {Duplicates::Refuse, Duplicates::KeepLast}) {
            auto parsed = parse(c.text, duplicates);
            EXPECT_FALSE(parsed.has_value());
            // The check above does not stop the test, so error() is read only when parsing did
            // fail.
            if (!parsed) {
                EXPECT_NE(parsed.error().fault.find(c.fault), std::string::npos) << parsed.error().text();
            }
        }
    }
}

TEST(StrictJson, takes_nesting_up_to_the_cap_and_an_escaped_nul_in_a_text)
{
    for (auto duplicates : {Duplicates::Refuse, Duplicates::KeepLast}) {
        EXPECT_TRUE(parse(nested_arrays(512), duplicates).has_value());
        auto objects = parse(nested_objects(512), duplicates);
        ASSERT_TRUE(objects.has_value()) << objects.error().text();
        // Writing has to cope with the full permitted depth too, not just parsing.
        EXPECT_EQ(dump(*objects), nested_objects(512));
        auto text = parse(R"({"t":"a\u0000b"})", duplicates);
        ASSERT_TRUE(text.has_value()) << text.error().text();
        // The escape is plain text to the NUL check and becomes a real NUL byte only when decoded.
        // The explicit length 3 is needed because a string built from the pointer alone would stop
        // after "a".
        EXPECT_EQ((*text)["t"].get<std::string>(), std::string("a\0b", 3));
    }
}

TEST(StrictJson, keys_given_twice_are_refused_or_the_last_kept_at_any_depth)
{
    const std::string text = R"({"a":{"b":1,"b":2},"l":[{},{"k":1},{"k":[1],"k":{"x":true}}],"a":{"c":3}})";
    auto refused = parse(text, Duplicates::Refuse);
    ASSERT_FALSE(refused.has_value());
    // The repeated "b" is met inside the first "a", before the second "a" is reached, so it is the
    // key named.
    EXPECT_EQ(refused.error().fault, R"(the key "b" is given twice)");

    auto kept = parse(text, Duplicates::KeepLast);
    ASSERT_TRUE(kept.has_value()) << kept.error().text();
    // The later "a" replaces the earlier object whole instead of merging with it, yet keeps the
    // first one's place ahead of "l".
    EXPECT_EQ(dump(*kept), R"({"a":{"c":3},"l":[{},{"k":1},{"k":{"x":true}}]})");

    // The same key in sibling objects is no repeat.
    EXPECT_TRUE(parse(R"([{"k":1},{"k":2},{"k":{"k":3}}])", Duplicates::Refuse).has_value());
}

// A sync command copying a 20,000-deep argument overflowed the calling thread's stack.
TEST(StrictJson, a_command_given_an_argument_nested_past_the_cap_answers_an_error)
{
    quindal::test::RecordingShell app;
    AppStates states;
    Dispatcher dispatcher{app, states};
    // Runs one command and returns its answer, or nullopt if the callback was not called. The
    // callback writes to a local by reference, so it must be called before invoke returns. The
    // check inside is an EXPECT because ASSERT expands to a bare return, which does not compile in
    // a lambda that returns a value.
    auto run = [&](const std::string& body) {
        std::optional<Answer> answer;
        EXPECT_TRUE(dispatcher.invoke("test_log_write", body, [&](Answer outcome) { answer = std::move(outcome); }));
        return answer;
    };
    auto deep = run(R"({"entries":[)" + nested_arrays(20000) + "]}");
    ASSERT_TRUE(deep.has_value());
    // The outer optional says that an answer came, the inner result that it is an error.
    EXPECT_FALSE(deep->has_value());
    // 500 arrays inside the entries array and its object make 502 levels, just under the cap of
    // 512, so the command must still succeed.
    auto shallow = run(R"({"entries":[)" + nested_arrays(500) + "]}");
    ASSERT_TRUE(shallow.has_value());
    EXPECT_TRUE(shallow->has_value()) << dump(shallow->error());
}

} // namespace
} // namespace quindal::json
