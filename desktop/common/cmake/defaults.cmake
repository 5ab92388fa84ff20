# Build defaults shared by every tree that can be configured on its own: the
# whole project at the top, or the recognition server with only desktop/common
# beside it. Included once, right after project().
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

option(NEMBROSA_BUILD_TESTS "Build the test suites" ON)
option(NEMBROSA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Source locations in error reports and log lines are repo-relative, never machine paths.
get_filename_component(NEMBROSA_REPO_ROOT "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
add_compile_options("-ffile-prefix-map=${NEMBROSA_REPO_ROOT}/=")

if(NEMBROSA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
# ThreadSanitizer cannot be combined with the above; scripts/test.sh builds the
# threaded libraries in a tree of their own with it.
option(NEMBROSA_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(NEMBROSA_SANITIZE_THREAD)
  if(NEMBROSA_SANITIZE)
    message(FATAL_ERROR "NEMBROSA_SANITIZE and NEMBROSA_SANITIZE_THREAD exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Warnings as errors on our own code only; third-party headers come in as system headers.
add_library(nembrosa_warnings INTERFACE)
target_compile_options(nembrosa_warnings INTERFACE -Wall -Wextra -Werror)
# g++ 12's optimiser reports std::optional members as maybe-uninitialized and
# std::string concatenation as overlapping memcpy when neither is so (known
# false positives); they would fail optimised builds at random.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(nembrosa_warnings INTERFACE -Wno-maybe-uninitialized -Wno-restrict)
endif()

# Both programs and the server's libraries land in one folder, as installed:
# the program finds its server beside itself.
set(NEMBROSA_BIN_DIR "${CMAKE_BINARY_DIR}/bin")

# Libraries every tree uses, found once for all its folders.
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(NEMBROSA_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
