#pragma once
// The two readings of an XML list behind plist::read_xml, apart for its tests: expat's, streamed,
// which reads every list; and the tree pugixml builds, faster, for the lists it reads alike.
#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "common/plist.hpp"

namespace quindal::plist {

// Beyond its share of the list, what the tree may take in pugixml's first pages.
inline constexpr std::size_t tree_page_allowance = 256 * 1024;

namespace detail {

// Whether the list holds only what the tree reads as the streamed reading does: no NUL, no
// reference but the five named ones, no comment, CDATA section or processing instruction, and no
// DTD of declarations of its own.
bool tree_reads_alike(std::string_view bytes);

// The tree's reading: nothing where it gives the list up (not alike, refused by pugixml, or a tree
// of more than `tree_budget` bytes), for the streamed reading to decide.
std::optional<std::expected<Document, Fault>> read_xml_tree(std::string_view bytes, std::size_t tree_budget);

std::expected<Document, Fault> read_xml_streamed(std::string_view bytes);

} // namespace detail
} // namespace quindal::plist
