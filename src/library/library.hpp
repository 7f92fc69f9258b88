#pragma once
// The saved-apps library.
#include <mutex>

namespace quindal::library {

// The library's managed state: one lock so two library changes never overlap.
class LibraryControl {
public:
    std::mutex lock;
};

} // namespace quindal::library
