#pragma once
// Preparing the App Store tool's sign-in files.

namespace quindal::login_prepare {

// The sign-in preparation's managed state.
class PrepareControl {};

} // namespace quindal::login_prepare
