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
// answers count a few hundred. libplist 2.2 takes about 130 bytes a node, so the limit keeps a list
// under about half a gigabyte, however its objects are shared.
inline constexpr std::uint64_t plist_node_limit = 4'000'000;

struct PlistLimits {
    std::size_t depth = plist_depth_limit;
    std::uint64_t nodes = plist_node_limit;
};

// Whether the property list in `bytes` nests arrays and dictionaries at most `limits.depth` deep
// and, binary, makes at most `limits.nodes` nodes: binary ("bplist00") by walking its object table
// from the top object, anything else as XML by its tags. An object counts once for every reference
// to it, a dictionary's keys count, and a text or data counts one node more for every 64 bytes it
// holds. XML is counted for depth only: it cannot share, so it makes no more nodes than it has
// tags. A binary list is read as libplist 2.2 reads it, lengths of every width included, and one
// it would refuse (an offset, length or reference out of bounds, a reference cycle, an object it
// does not know) is refused, as is anything that could hide containers from the count: the XML
// count errs towards more depth, never less.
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
    // The nodes libplist makes of these bytes, a text or data counted by its length; 0 for XML.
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

} // namespace quindal
