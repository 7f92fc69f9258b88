#pragma once
// The program's reader of property lists that come from outside: a phone's answers, the app lists,
// a package's Info.plist and store metadata. Binary ("bplist00") and XML lists are read into one
// read-only document, in time and memory linear in their size whatever the bytes say: a binary
// object is read once per offset and shared by every reference to it, never copied, whichever
// numbers of the offset table name it; nesting is followed with an explicit stack, never by
// recursion; a dictionary's keys are found by binary search over an order computed once per
// document, so no set of keys can make a look-up slow.
//
// Memory: reading a list of n bytes holds no more than 32 MB + 5n, the n bytes themselves
// included, whatever its shape; the reader's own part is at most 4 bytes a byte of the list:
// - A value takes 16 bytes, and a link of 1 to 4 bytes in its container (as few as the largest
//   value index needs); a dictionary's entry a third link, for its order.
// - XML: a value is 6 bytes of the list at least (<key/> where a value stands) and, while its
//   container is open, takes 4 bytes more on the open containers' stack: 24 bytes, 4 a byte. A
//   text's, key's or data's bytes go to the pool once, no more than they take in the list (data
//   is decoded as its text comes); integers, reals and dates first gather their text, at most
//   twice its bytes while it grows. A
//   key equal to one shortly before shares its node. expat is handed 64 KiB at a time, or three
//   times a token it has not read whole (whose bytes make no value), and keeps at most 4 MB besides
//   (a list that would make it keep more is refused). Finishing the document ranks every key (4
//   bytes a value) and orders the largest dictionary's entries (8 bytes each) once the stacks are
//   given back: a dictionary entry is 11 bytes of the list at least.
// - Binary: every value but the top one is an object of its own that a reference and the offset
//   table name: with references of 3 bytes or more and offsets of 3, 7 bytes of the list an object
//   at least (fewer reference bytes name no more than 65,536 objects, and 3-byte offsets no more
//   than 16 MB of objects). The reading keeps a value index per distinct offset, a bit per byte of
//   the objects with a count per 64 of them, and, where it takes no more than half the list, a
//   slot per number a reference can name: 28 bytes an object of 7, and the bits. A dictionary of
//   more entries than there are objects its references can name must repeat a key and is refused
//   before any of it is kept; and objects read once each cannot take more bytes than the objects'
//   region (from the header to the offset table) holds: a list laying objects over one another, to
//   have them read many times over, is refused.
//
// The lists it reads are the ones libplist 2.2 reads, with the same values, but for lists no
// producer writes, where it departs from libplist on purpose in the four kinds of case below. The
// full list, each departure beside what libplist makes of it, is the table of
// PlistXml.reads_malformed_lists_by_its_own_rules_where_libplist_reads_them_otherwise
// (tests/unit/plist_xml_test.cpp), with tests/unit/plist_reader_test.cpp for repeated keys and
// integers past 64 bits in both forms and the binary form's refusals.
// - What no reader can trust is refused: a dictionary that repeats a key (binary libplist keeps
//   both entries, XML the last value; real lists never repeat one); nesting past depth_limit
//   (libplist nests until its stack runs out); a binary list whose objects overlap so far that
//   reading each once takes more bytes than the objects' region holds (no writer overlaps
//   objects); an XML list whose DTD declares anything, or whose markup would have expat keep more
//   than 4 MB: tens of thousands of attributes, or a tag's name, an attribute's value or a
//   DOCTYPE's public id of megabytes (producers write a DTD of no declarations, and at most
//   "version" on <plist>). An integer that does not fit 64 signed bits is kept but has no value
//   (libplist keeps a binary one's last 8 bytes).
// - Where libplist's XML is narrower than XML, a list is read as XML reads it: led by a byte-order
//   mark (UTF-16's too), with references padded with zeros to 7 hexadecimal or 8 decimal digits or
//   more, with a double quote inside a DOCTYPE's literal in single quotes or inside a comment or
//   instruction of its subset (libplist reads an apostrophe there), with a processing instruction
//   inside a text (read as one text of what stands on both sides), with white space between the
//   subset's "]" and ">", with a literal in single quotes holding ">" or "[" (libplist takes only
//   double quotes for a literal's), or with a comment or instruction of the subset holding "]>"
//   (libplist ends the subset at the first "]>").
// - Where XML is narrower than libplist's, a list is refused as XML refuses it: an XML declaration
//   in capitals (<?XML), after the DOCTYPE or inside the document; a DOCTYPE without a name, or a
//   second one; a public id holding a character that XML allows in none (a tab, "<", ">", "[",
//   "]", "{", a byte past ASCII …); a comment holding "--"; a reference to an entity whose name
//   only starts as a known one's (&ampx;), or written "&#X"; what libplist passes over inside a
//   value (<plist> inside it, text inside <true/>, a NUL ending a key's tag name).
// - A malformed value is read by XML's rules and its own where libplist reads it otherwise: a key
//   with no value, or followed by a key instead of one, is refused (libplist reads
//   <dict><key>a</key><key>b</key></dict> as {a: "b"}); a reference inside a number or date stands
//   for its character (<integer>1&#50;</integer> is 12, in libplist 1); data or a date on both
//   sides of a comment is one text; an integer whose sign stands apart from its digits, or comes
//   twice, is 0; Base64 is read up to a group with bits under its padding or padding inside it; a
//   date past 32-bit seconds is kept (libplist clamps it), and <date/> is the Unix epoch as
//   <date></date> is; <key/> is an empty key; a NUL inside a text leaves the text whole and
//   unusable; and the top value ends the reading.
// Pure; a document is immutable and safe to read from any thread.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quindal::plist {

// Real metadata, device answers and app lists nest under ten levels.
inline constexpr std::size_t depth_limit = 256;

enum class Kind : std::uint8_t { Dict, Array, Text, Data, Integer, Real, Boolean, Date, Uid };

enum class Fault : std::uint8_t {
    Malformed,   // not a property list of either form, or one libplist refuses
    TooDeep,     // arrays and dictionaries nested past depth_limit
    RepeatedKey, // a dictionary names one key twice
};

namespace detail {
struct Store;
}

// One value of a document: a light view, valid while its document lives. A default one (and what
// a look-up that finds nothing gives) is empty: every accessor then answers nothing.
class Value {
public:
    Value() = default;

    explicit operator bool() const { return m_store != nullptr; }
    std::optional<Kind> kind() const;
    bool is(Kind kind) const { return this->kind() == kind; }

    // A text without a NUL inside; a text holding one is unusable like a value of another kind.
    std::optional<std::string_view> text() const;
    // A text's bytes, NULs and all, for a reader that cleans them out itself.
    std::optional<std::string_view> text_bytes() const;
    std::optional<std::string_view> data() const;
    // Nothing for an integer that does not fit 64 signed bits.
    std::optional<std::int64_t> integer() const;
    std::optional<bool> boolean() const;
    std::optional<double> real() const;
    // Seconds since 2001-01-01T00:00:00Z.
    std::optional<double> date() const;
    std::optional<std::uint64_t> uid() const;

    // The elements of an array or the entries of a dictionary; 0 for anything else.
    std::size_t size() const;
    // An array's element; empty past its end or for anything else.
    Value element(std::size_t index) const;
    // A dictionary's value under `key`, compared byte for byte; empty when it has none.
    Value operator[](std::string_view key) const;
    Value operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    // A dictionary's entries in the order the list gives them: the key as text (nothing when it
    // holds a NUL) and the value.
    std::optional<std::string_view> key_at(std::size_t index) const;
    Value value_at(std::size_t index) const;

    // Equal for the same object of the same document: a binary object shared by many references
    // is one value.
    bool same_as(const Value& other) const { return m_store == other.m_store && m_index == other.m_index; }
    std::uint32_t identity() const { return m_index; }

private:
    friend class Document;
    Value(const detail::Store* store, std::uint32_t index) : m_store(store), m_index(index) {}

    const detail::Store* m_store = nullptr;
    std::uint32_t m_index = 0;
};

// A list once read. Movable; its values stay valid through a move.
class Document {
public:
    explicit Document(std::unique_ptr<const detail::Store> store);
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    Value root() const;

private:
    std::unique_ptr<const detail::Store> m_store;
};

// A list in either form: binary when it starts with "bplist00" (is_binary), XML otherwise.
std::expected<Document, Fault> read(std::string_view bytes);
// Only a binary list can name one value from two places: an object is shared by every reference
// to it. In an XML list every value is an element of its own (only keys may share a node).
bool is_binary(std::string_view bytes);
std::expected<Document, Fault> read_binary(std::string_view bytes);
std::expected<Document, Fault> read_xml(std::string_view bytes);
// As read, but a binary list's data and one-byte texts are not copied: the document refers to them
// where they stand in `bytes`, which must outlive it and every value taken from it. For a caller
// holding the list for as long as it reads it; a large list of data then costs no second copy.
std::expected<Document, Fault> read_in_place(std::string_view bytes);

// The text of a value, for the readers of records: a text without a NUL inside, nothing for any
// other value.
std::optional<std::string> text_of(const Value& value);

} // namespace quindal::plist
