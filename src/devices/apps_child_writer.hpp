#pragma once
// The "--read-apps" child's own writer: a libplist tree (libimobiledevice's answer) as a standard
// binary property list, in time and memory linear in the tree. libplist's plist_to_bin
// de-duplicates equal values through a hash table of fixed size, which grows faster than the list;
// here every node is one object and only dictionary keys are shared, found in a table whose every
// look-up is bounded (a key it cannot place is written once more, never searched for). Pure apart
// from the calls into libplist; safe from any thread for trees no other thread touches.
#include <cstddef>
#include <optional>
#include <string>

#include "devices/device_library.hpp"

namespace quindal {

// The libplist entry points the writer walks a tree with; all must be set. Only iterators are used
// for containers (libplist 2.2 keeps no index for a binary list's arrays, so reading by index is
// quadratic) and, but for keys, only length-aware accessors for texts and data.
struct PlistTreeApi {
    device_library::PlistGetNodeTypeFn node_type = nullptr;
    device_library::PlistNewIterFn array_new_iter = nullptr;
    device_library::PlistArrayNextItemFn array_next_item = nullptr;
    device_library::PlistNewIterFn dict_new_iter = nullptr;
    device_library::PlistDictNextItemFn dict_next_item = nullptr;
    device_library::PlistGetPtrFn string_ptr = nullptr;
    device_library::PlistGetPtrFn data_ptr = nullptr;
    device_library::PlistGetBoolFn bool_val = nullptr;
    device_library::PlistGetUintFn uint_val = nullptr;
    device_library::PlistGetUintFn uid_val = nullptr;
    device_library::PlistGetRealFn real_val = nullptr;
    device_library::PlistNewUintFn new_uint = nullptr;
    device_library::PlistSetUintFn set_uint = nullptr;
    device_library::PlistCompareFn compare = nullptr;
    device_library::PlistFreeFn free = nullptr;
    // A date's exact value: libplist's only getter of one cuts it to 32-bit seconds.
    device_library::PlistToBinFn to_bin = nullptr;
    device_library::PlistToBinFreeFn to_bin_free = nullptr;
    // Optional: libplist 2.3 and later tell a negative integer apart themselves.
    device_library::PlistIsNegativeFn is_negative = nullptr;
};

// `root` and everything below it as "bplist00" bytes: one object per node, and one per distinct
// dictionary key text that all dictionaries naming it refer to (a key whose place in the table is
// taken by others gets an object of its own), the root last; offset widths are the fewest bytes
// the objects' length needs, reference widths the fewest a key per entry would need. Texts are
// ASCII objects when every byte is below 0x80, else UTF-16 (big-endian) decoded from libplist's
// UTF-8, each invalid byte as U+FFFD; a text holding a NUL ends after it. Dates keep the exact
// double of the tree; an integer libplist marks as 16 bytes wide is written 16 bytes wide and reads
// as one that does not fit 64 signed bits. Nothing when containers nest deeper than
// plist::depth_limit, the bytes would pass `cap`, or a node is of a kind the format has no object for.
std::optional<std::string> binary_plist_of_tree(const PlistTreeApi& api, device_library::PlistObject* root,
                                                std::size_t cap);

} // namespace quindal
