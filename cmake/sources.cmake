# The back end is one static library below the shell, so that tests and the headless driver link
# exactly the code the application runs. New modules are picked up by the globs.
file(GLOB_RECURSE TEZMAR_CORE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
  ${PROJECT_SOURCE_DIR}/src/common/*.cpp
  ${PROJECT_SOURCE_DIR}/src/records/*.cpp)
file(GLOB TEZMAR_MODULE_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
file(GLOB TEZMAR_MAIN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/main/*.cpp)
list(FILTER TEZMAR_MAIN_SOURCES EXCLUDE REGEX "/main\\.cpp$")

add_library(tezmar_core STATIC ${TEZMAR_CORE_SOURCES} ${TEZMAR_MODULE_SOURCES} ${TEZMAR_MAIN_SOURCES})
target_include_directories(tezmar_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(tezmar_core PUBLIC TEZMAR_VERSION="${PROJECT_VERSION}")
target_link_libraries(tezmar_core PUBLIC nlohmann_json::nlohmann_json Threads::Threads PkgConfig::DEPS ${CMAKE_DL_LIBS})
# Full Unicode lower-casing of Apple IDs; GLib stays inside src/apple_id.cpp.
pkg_check_modules(TEZMAR_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(tezmar_core PRIVATE PkgConfig::TEZMAR_GLIB)

add_executable(quindal ${PROJECT_SOURCE_DIR}/src/main/main.cpp)
target_link_libraries(quindal PRIVATE tezmar_core)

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
