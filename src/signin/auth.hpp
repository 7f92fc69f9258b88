#pragma once
// Apple ID sign-in.

namespace quindal::auth {

// The sign-in session's managed state.
class AuthControl {};

} // namespace quindal::auth
