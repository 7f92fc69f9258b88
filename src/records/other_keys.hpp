#pragma once
// For the quick readers on simdjson, which see an object's keys one by one and keep no map of them.

#include <algorithm>
#include <string_view>
#include <vector>

namespace quindal::records {

// The keys of one object that no record defines, which must not repeat either.
class OtherKeys {
public:
    void add(std::string_view key) { m_keys.push_back(key); }
    bool distinct()
    {
        if (m_keys.size() < 2) return true;
        std::sort(m_keys.begin(), m_keys.end());
        return std::adjacent_find(m_keys.begin(), m_keys.end()) == m_keys.end();
    }

private:
    std::vector<std::string_view> m_keys;
};

} // namespace quindal::records
