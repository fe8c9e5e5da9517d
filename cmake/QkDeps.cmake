# Imported targets for the Debian packages the project builds on.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(OATH REQUIRED IMPORTED_TARGET liboath)
# The ASCII (IDNA) form of a machine name for the enrolment request's DNS name.
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)

# Asio is header-only on Debian and ships neither a .pc file nor a CMake package.
if(NOT TARGET qk::asio)
  add_library(qk_asio INTERFACE)
  add_library(qk::asio ALIAS qk_asio)
  target_compile_definitions(qk_asio INTERFACE ASIO_STANDALONE)
  target_link_libraries(qk_asio INTERFACE Threads::Threads)
  # Asio only enables co_await under clang with libc++; libstdc++ 12 has what it needs.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_definitions(qk_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
  endif()
endif()

if(QK_WITH_X11)
  find_package(X11 REQUIRED)
endif()
