# Debian's hardening (dpkg-buildflags with hardening=+all) for everything this tree builds: the
# program parses packages, device answers and service answers from outside. Executables stay PIE,
# as Debian's compiler makes them by default. -fcf-protection marks our objects for CET; an
# executable only carries the mark when every object linked in has it, and Debian 12's C library
# start files do not, so the executables themselves show none (nor do Debian's own).
set(TEZMAR_HARDENING_COMPILE_OPTIONS -fstack-protector-strong -Wformat -Werror=format-security -fcf-protection)
set(TEZMAR_HARDENING_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
# _FORTIFY_SOURCE needs the optimiser, and AddressSanitizer checks the same calls itself: its
# interceptors would be bypassed by the checked variants, so the sanitizer build leaves it out
# (the hardening_release test configures a release tree and checks what it gets, see tests/hardening/).
set(TEZMAR_FORTIFY_DEFINITION _FORTIFY_SOURCE=2)

add_compile_options(${TEZMAR_HARDENING_COMPILE_OPTIONS})
add_link_options(${TEZMAR_HARDENING_LINK_OPTIONS})
if(NOT TEZMAR_SANITIZE)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${TEZMAR_FORTIFY_DEFINITION}>)
endif()
