# Every dependency comes from a Debian package (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TBB REQUIRED)
find_package(roaring REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
if(NUVRAKV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Standalone Asio is header-only. It picks its allocator for coroutine frames
# from a library macro that a file including Asio first has not seen yet, so
# two files could free each other's frames with the wrong function; one
# choice for every file. Each thread keeps up to 16 freed coroutine frames
# for reuse (Asio's default is 2): one command nests about a dozen, and each
# beyond the kept ones was a malloc and a free.
add_library(asio INTERFACE)
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
                                          ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(asio INTERFACE Threads::Threads)
