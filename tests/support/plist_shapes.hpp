#pragma once
// Property lists of the shapes a hostile phone or package sends, each answered through the reader
// that meets it. The tests check the answers and their memory; the benchmark times them. Built
// without libplist, as libplist would not write most of them.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quindal::test {

// A binary app list (an array of app dictionaries "com.example.app<i>") of at least `bytes` bytes,
// and how many apps it lists.
std::string binary_app_list(std::size_t bytes, std::size_t& apps);

// An XML dictionary holding `head` (keys and values as XML), then one key given again and again
// until the text is `bytes` long.
std::string xml_repeating_key(const std::string& head, std::size_t bytes);

// An XML dictionary holding `head`, then distinct keys until the text is `bytes` long.
std::string xml_many_keys(const std::string& head, std::size_t bytes);

// A binary app list of about `bytes` bytes whose first app holds 21 levels of arrays, each
// referring twice to the next: a reader copying every reference would make 2^22 values of them,
// 8 a byte of a 500 KB list. `apps` is set to how many apps it lists.
std::string binary_doubling_app_list(std::size_t bytes, std::size_t& apps);

// An app list keyed by bundle id of `apps` apps, each with store metadata as a dictionary of
// about `metadata_nodes` values whose last key is its item id, 100000000 + its number. A binary
// one shares equal keys as the platform's writer does, or with `own_keys` gives every key an
// object of its own.
std::string app_list_with_metadata(std::size_t apps, std::size_t metadata_nodes, bool binary, bool own_keys = false);

struct HostileShape {
    std::string name;
    std::size_t input_bytes = 0;
    std::function<std::string()> answer; // the reader's answer, in one line
    std::string expected;
};

// Every shape, with what its reader answers; packages are written under `folder`.
std::vector<HostileShape> hostile_shapes(const std::filesystem::path& folder);

} // namespace quindal::test
