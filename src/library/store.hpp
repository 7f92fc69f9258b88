#pragma once
// App Store availability by country.

namespace quindal::store {

// The availability check's managed state.
class StoreControl {};

} // namespace quindal::store
