#pragma once
// How deeply a property list nests and how many nodes libplist would make of it, read from its
// bytes before libplist sees them. libplist parses and frees one nesting level per stack frame, so
// a small hostile file of a few hundred thousand nested arrays ends the whole program; and it
// builds a separate copy of a binary list's object for every reference to it, so a few hundred
// bytes whose levels each refer twice to the level below make millions of nodes and gigabytes.
// Every place that hands outside bytes to libplist asks here first. Pure, safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quindal {

// Real metadata, device answers and app lists nest under ten levels. This is far above them and
// far below what libplist's recursion needs of a worker thread's stack, sanitizers included.
inline constexpr std::size_t plist_depth_limit = 256;

// A binary app list of 3,000 apps with the ten attributes the program asks for counts 204,000
// nodes with each app's store metadata as data, as the phone gives it (2.9 KB each, counted by its
// length, see below), and 834,000 with the metadata as dictionaries; package metadata and device
// answers count a few hundred. libplist 2.2 takes about 110 bytes a node, so the limit keeps any one
// reading, however its objects are shared, under about half a gigabyte.
inline constexpr std::uint64_t plist_node_limit = 4'000'000;

// Within that limit, what one reading may make follows its input: real lists make under half a node
// per byte (app lists 0.02 to 0.4, a device answer or store metadata about 0.2), so a few kilobytes
// that expand to millions of nodes are refused at a few megabytes.
inline constexpr std::uint64_t plist_nodes_base = 16'384;
inline constexpr std::uint64_t plist_nodes_per_byte = 8;

// The nodes a reading of `input_bytes` bytes may make, the lists nested in it included.
std::uint64_t plist_node_allowance(std::uint64_t input_bytes);

// libplist 2.2 decodes an XML entity by moving the rest of its text down, so one text of n bytes
// with m entities costs m times n: 800,000 "&amp;" in 4 MB take most of a minute. The moves an
// XML list may ask for follow its size; real ones, their entities in short names, ask for almost
// none.
inline constexpr std::uint64_t xml_entity_moves_base = 64ull << 20;
inline constexpr std::uint64_t xml_entity_moves_per_byte = 64;

// The bytes libplist 2.2 would move decoding the entities of the XML `text`, or more.
std::uint64_t xml_entity_moves(std::string_view text);

struct PlistLimits {
    std::size_t depth = plist_depth_limit;
    std::uint64_t nodes = plist_node_limit;
};

class CheckedPlist;

// What one reading may still make, shared by the list and the lists nested in its data, so that
// a small blob referred to by every entry of a list is paid for at every reference. One reading,
// one thread.
class PlistBudget {
public:
    explicit PlistBudget(std::uint64_t nodes) : m_left(nodes) {}

    std::uint64_t left() const { return m_left; }
    // Whether a list was refused for making more nodes than were left: the reading as a whole is
    // past its allowance.
    bool spent() const { return m_spent; }

private:
    friend std::optional<CheckedPlist> plist_checked(std::string_view bytes, PlistBudget& budget);
    std::uint64_t m_left;
    bool m_spent = false;
};

// Whether the property list in `bytes` nests arrays and dictionaries at most `limits.depth` deep
// and makes at most `limits.nodes` nodes: binary ("bplist00") by walking its object table from the
// top object, anything else as XML by its tags. An object counts once for every reference to it, a
// dictionary's keys count, and a binary text or data counts one node more for every 64 bytes it
// holds. XML cannot share: each opening tag counts one node, and its entities must stay within
// the moves above. A binary list is read as libplist 2.2 reads it, lengths of every width
// included, and one it would refuse (an offset, length or reference out of bounds, a reference
// cycle, an object it does not know) is refused, as is anything that could hide containers from
// the count: the XML count errs towards more depth, nodes and moves, never fewer.
bool plist_within_limits(std::string_view bytes, const PlistLimits& limits = {});

// What a reader hands libplist once a property list is within the limits.
class CheckedPlist {
public:
    CheckedPlist(std::string_view input, std::uint64_t nodes, std::optional<std::string> copy)
        : m_input(input), m_nodes(nodes), m_copy(std::move(copy))
    {
    }
    // The input itself, or the private copy described at plist_checked; valid while both live.
    std::string_view bytes() const { return m_copy ? std::string_view(*m_copy) : m_input; }
    // The nodes libplist makes of these bytes, a binary text or data counted by its length.
    std::uint64_t nodes() const { return m_nodes; }

private:
    std::string_view m_input;
    std::uint64_t m_nodes;
    std::optional<std::string> m_copy;
};

// As plist_within_limits, and more for a binary list. libplist 2.2 reads an ASCII text or key only
// up to a NUL inside it, so "com.\0held.app" would name the app "com.", and finds a key holding a
// NUL when asked for what comes before the NUL. Every text holding one is noted, and the bytes
// handed out are then a private copy in which it is a UTF-16 text of a NUL and then its
// characters: libplist reads it whole, the readers refuse it as they refuse any text holding a
// NUL, and as a key it answers for nothing they ask for. The nodes are counted for that copy.
std::optional<CheckedPlist> plist_checked(std::string_view bytes, const PlistLimits& limits = {});

// The same, with the nodes taken from `budget`: what the list makes is charged to it when the
// list is within, and a list making more than is left spends it.
std::optional<CheckedPlist> plist_checked(std::string_view bytes, PlistBudget& budget);

// The same for a list read on its own, with the allowance of its size.
std::optional<CheckedPlist> plist_checked_alone(std::string_view bytes);
bool plist_within_allowance(std::string_view bytes);

} // namespace quindal
