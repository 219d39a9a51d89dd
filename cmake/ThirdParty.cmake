# CLI11 and nlohmann/json, header-only Debian packages (libcli11-dev,
# nlohmann-json3-dev). Their headers are found on the build machine and shown
# to every target, cross builds included, through a folder that holds only
# them: a cross compiler must never see the build machine's other headers.
find_path(WL_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
find_path(WL_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT WL_CLI11_INCLUDE OR NOT WL_JSON_INCLUDE)
  message(FATAL_ERROR "wlhost needs CLI11 and nlohmann/json: "
                      "apt-get install libcli11-dev nlohmann-json3-dev")
endif()
set(wl_third_party_include ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${wl_third_party_include})
file(CREATE_LINK ${WL_CLI11_INCLUDE}/CLI ${wl_third_party_include}/CLI SYMBOLIC)
file(CREATE_LINK ${WL_JSON_INCLUDE}/nlohmann ${wl_third_party_include}/nlohmann SYMBOLIC)
add_library(wl_third_party INTERFACE)
add_library(wl::third_party ALIAS wl_third_party)
target_include_directories(wl_third_party SYSTEM INTERFACE ${wl_third_party_include})

# Standalone Asio (libasio-dev, header-only) for farcuerelay's networking, shown
# to every target the same way. Windows builds link the socket libraries and
# name the oldest Windows they run on (7), which Asio's headers need to know.
find_path(WL_ASIO_INCLUDE asio.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT WL_ASIO_INCLUDE)
  message(FATAL_ERROR "farcuerelay needs standalone Asio: apt-get install libasio-dev")
endif()
set(wl_asio_include ${CMAKE_BINARY_DIR}/third_party/asio-include)
file(MAKE_DIRECTORY ${wl_asio_include})
file(CREATE_LINK ${WL_ASIO_INCLUDE}/asio.hpp ${wl_asio_include}/asio.hpp SYMBOLIC)
file(CREATE_LINK ${WL_ASIO_INCLUDE}/asio ${wl_asio_include}/asio SYMBOLIC)
add_library(wl_asio INTERFACE)
add_library(wl::asio ALIAS wl_asio)
target_include_directories(wl_asio SYSTEM INTERFACE ${wl_asio_include})
target_compile_definitions(wl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(wl_asio INTERFACE _WIN32_WINNT=0x0601)
  target_link_libraries(wl_asio INTERFACE ws2_32 mswsock)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(wl_asio INTERFACE Threads::Threads)
endif()

# Boost.Beast's HTTP parser (libboost-dev, header-only) for farcuerelay's HTTP
# side: the Debian build of cpp-httplib keeps its code in a library built for
# the build machine only, which neither 32-bit target can link.
find_path(WL_BOOST_INCLUDE boost/beast/http/parser.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(NOT WL_BOOST_INCLUDE)
  message(FATAL_ERROR "farcuerelay needs Boost.Beast: apt-get install libboost-dev")
endif()
set(wl_boost_include ${CMAKE_BINARY_DIR}/third_party/boost-include)
file(MAKE_DIRECTORY ${wl_boost_include})
file(CREATE_LINK ${WL_BOOST_INCLUDE}/boost ${wl_boost_include}/boost SYMBOLIC)
add_library(wl_beast INTERFACE)
add_library(wl::beast ALIAS wl_beast)
target_include_directories(wl_beast SYSTEM INTERFACE ${wl_boost_include})
target_compile_definitions(wl_beast INTERFACE BOOST_ALL_NO_LIB)

# utfcpp (libutfcpp-dev, header-only) under text/'s UTF-8 reader, shown to
# every target the same way: header-only, it adds nothing a program loads,
# so farcuesend keeps to the standard library and the platform at run time.
find_path(WL_UTFCPP_INCLUDE utf8.h PATHS /usr/include/utf8cpp NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT WL_UTFCPP_INCLUDE)
  message(FATAL_ERROR "text/ needs utfcpp: apt-get install libutfcpp-dev")
endif()
set(wl_utfcpp_include ${CMAKE_BINARY_DIR}/third_party/utfcpp-include)
file(MAKE_DIRECTORY ${wl_utfcpp_include})
file(CREATE_LINK ${WL_UTFCPP_INCLUDE}/utf8.h ${wl_utfcpp_include}/utf8.h SYMBOLIC)
file(CREATE_LINK ${WL_UTFCPP_INCLUDE}/utf8 ${wl_utfcpp_include}/utf8 SYMBOLIC)
add_library(wl_utfcpp INTERFACE)
add_library(wl::utfcpp ALIAS wl_utfcpp)
target_include_directories(wl_utfcpp SYSTEM INTERFACE ${wl_utfcpp_include})

# qrcode-generator (node-qrcode-generator), a JavaScript QR encoder that the
# remote page runs to show its phone link: its one file goes into the page
# when the page is built in, the same file for every target.
find_file(WL_QRCODE_JS qrcode.js PATHS /usr/share/javascript/qrcode-generator NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT WL_QRCODE_JS)
  message(FATAL_ERROR "farcuerelay's page needs qrcode-generator: "
                      "apt-get install node-qrcode-generator")
endif()
