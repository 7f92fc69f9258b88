# The back end is one static library below the shell, so that tests and the headless driver link
# exactly the code the application runs. New modules are picked up by the globs.
file(GLOB_RECURSE TEZMAR_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
  ${PROJECT_SOURCE_DIR}/src/common/*.cpp
  ${PROJECT_SOURCE_DIR}/src/records/*.cpp)
# One folder per subsystem, above platform/common/records and below main/shell.
set(TEZMAR_SUBSYSTEMS devices install appstore signin service catalog library journal sync update)
set(TEZMAR_MODULE_SOURCES "")
foreach(subsystem ${TEZMAR_SUBSYSTEMS})
  file(GLOB_RECURSE subsystem_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${subsystem}/*.cpp)
  list(APPEND TEZMAR_MODULE_SOURCES ${subsystem_sources})
endforeach()
file(GLOB TEZMAR_MAIN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/main/*.cpp)
list(FILTER TEZMAR_MAIN_SOURCES EXCLUDE REGEX "/main\\.cpp$")

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# WebKit's JavaScript engine, built without the sanitizers, releases its shared pointers through
# the instrumented standard-library copy in our executables; its objects carry no type information
# the vptr check can read, so that one check would stop the program on library code.
if(TEZMAR_SANITIZE)
  add_compile_options(-fno-sanitize=vptr)
endif()

add_library(tezmar_core STATIC ${TEZMAR_CORE_SOURCES} ${TEZMAR_MODULE_SOURCES} ${TEZMAR_MAIN_SOURCES})
target_include_directories(tezmar_core PUBLIC ${PROJECT_SOURCE_DIR}/src PRIVATE ${TEZMAR_GENERATED_DIR})
target_compile_definitions(tezmar_core PUBLIC TEZMAR_VERSION="${PROJECT_VERSION}")
# Compiled in batches of files: most sources include the same JSON and standard headers, whose
# parsing and template instantiation otherwise dominate each file's compile time (a third of the
# time on two cores). Names in a file's anonymous namespace must therefore differ from those of
# the other files of its subsystem.
set_target_properties(tezmar_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
# Only a test build lets the environment point the service client, the App Store lookups and the
# updater at loopback stand-ins, and lower the device tools' resident cap; per file, so the rest of
# the core is the same in both builds.
if(TEZMAR_TESTS)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/service/service_client.cpp
    ${PROJECT_SOURCE_DIR}/src/library/store.cpp ${PROJECT_SOURCE_DIR}/src/update/update_config.cpp
    ${PROJECT_SOURCE_DIR}/src/devices/device_tools.cpp PROPERTIES COMPILE_DEFINITIONS TEZMAR_TESTS=1)
endif()
# Full Unicode lower-casing of Apple IDs; GLib stays inside src/common/apple_id.cpp.
pkg_check_modules(TEZMAR_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(tezmar_core PRIVATE PkgConfig::TEZMAR_GLIB)
# X11 and its XCB side with XKB for the keyboard layout (platform/keyboard.cpp only).
pkg_check_modules(X11_DEPS REQUIRED IMPORTED_TARGET x11 x11-xcb xcb xcb-xkb)
target_link_libraries(tezmar_core PUBLIC nlohmann_json::nlohmann_json Threads::Threads PkgConfig::DEPS PkgConfig::X11_DEPS ${CMAKE_DL_LIBS})

# The desktop shell: the only code that includes GTK or WebKit, with the page compiled in.
pkg_check_modules(SHELL_DEPS REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
file(GLOB TEZMAR_SHELL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/shell/*.cpp)
add_library(tezmar_shell STATIC ${TEZMAR_SHELL_SOURCES} ${TEZMAR_PAGE_SOURCE})
target_link_libraries(tezmar_shell PUBLIC tezmar_core PkgConfig::SHELL_DEPS)
set_target_properties(tezmar_shell PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
# A development build loads the page from the development server and keeps the inspector.
option(TEZMAR_DEVELOPMENT "Load the page from the development server on 127.0.0.1:5174" OFF)
if(TEZMAR_DEVELOPMENT)
  target_compile_definitions(tezmar_shell PRIVATE TEZMAR_DEVELOPMENT=1)
endif()

add_executable(quindal ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
target_link_libraries(quindal PRIVATE tezmar_shell)

# The tool finder looks beside the executable; lay out links to Debian's device tools there so a
# build runs against the real ones without copying anything.
set(TEZMAR_TOOLS_DIR ${CMAKE_BINARY_DIR}/tools/x86_64/bin)
file(MAKE_DIRECTORY ${TEZMAR_TOOLS_DIR})
foreach(tool idevice_id ideviceinfo ideviceinstaller idevicescreenshot)
  if(EXISTS /usr/bin/${tool})
    file(CREATE_LINK /usr/bin/${tool} ${TEZMAR_TOOLS_DIR}/${tool} SYMBOLIC)
  endif()
endforeach()
# The device libraries are loaded only from the same folder, under their unversioned names.
foreach(library libimobiledevice-1.0.so.6 libplist-2.0.so.3)
  string(REGEX REPLACE "\\.so\\.[0-9]+$" ".so" link_name ${library})
  if(EXISTS /usr/lib/x86_64-linux-gnu/${library})
    file(CREATE_LINK /usr/lib/x86_64-linux-gnu/${library} ${TEZMAR_TOOLS_DIR}/${link_name} SYMBOLIC)
  endif()
endforeach()
