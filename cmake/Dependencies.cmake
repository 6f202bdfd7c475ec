find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED)
find_package(RocksDB CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
if(VARDEL_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()

# Asio is used with C++20 coroutines throughout; one set of defines keeps every target's Asio identical.
# Asio's own recycling of coroutine frames and handler blocks is off: it keeps a freed block per
# thread and hands it to the next allocation that fits, however much smaller, so the large frames
# and operations of a connection's start ended up holding the small frames and waits that stay for
# the connection's life. The allocator's own size classes and thread cache do that job exactly.
# Beast needs no define for std::string_view: since Boost 1.81 its string_view is
# boost::core::string_view, which converts to and from std::string_view on its own (the old switch
# only prints a deprecation message now).
add_library(vardel_asio INTERFACE)
target_link_libraries(vardel_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(vardel_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING)

# Debian ships Boost.URL 1.81 without its compiled library; it builds from its own source header.
add_library(vardel_boost_url STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_url.cpp)
target_link_libraries(vardel_boost_url PUBLIC Boost::headers)
target_compile_definitions(vardel_boost_url PUBLIC BOOST_URL_NO_LIB)
