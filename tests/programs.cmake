# The test programs that run without GoogleTest: the suite starts them, and
# the installed tests (tests/installed) ship them. Included once, from the
# suite's folder, in a build with the suite or without it.
include_guard(GLOBAL)
set(BREVIX_TESTS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The entry point with the profile lookup failing.
add_executable(list_profiles_no_profiles ${PROJECT_SOURCE_DIR}/src/list_profiles.cpp
  ${BREVIX_TESTS_DIR}/fixtures/no_profiles.cpp)
target_link_libraries(list_profiles_no_profiles PRIVATE brevix_modules cgiparser cgi_confinement)
target_link_options(list_profiles_no_profiles PRIVATE -Wl,--wrap=_Z12get_profilesv)
brevix_program_flags(list_profiles_no_profiles)

# The entry point over a scripted CGI library, which tells each call.
add_executable(list_profiles_scripted_cgi ${PROJECT_SOURCE_DIR}/src/list_profiles.cpp
  ${BREVIX_TESTS_DIR}/fixtures/scripted_cgiparser.cpp)
target_link_libraries(list_profiles_scripted_cgi PRIVATE brevix_modules)
brevix_program_flags(list_profiles_scripted_cgi)

# The video service client, one call per argument group, in a fresh process
# (confined when asked, as a CGI is after its capture of the request).
add_executable(video_client_driver ${BREVIX_TESTS_DIR}/video_client_driver.cpp)
target_link_libraries(video_client_driver PRIVATE brevix_modules cgi_confinement)

# The system tests' web client: the expected documents, and a load round of
# many clients with every answer compared.
find_package(Threads REQUIRED)
add_executable(http_check ${BREVIX_TESTS_DIR}/http_check.cpp)
target_link_libraries(http_check PRIVATE Threads::Threads)

# The calls that the CGI's confinement refuses (or must let through), made
# inside the CGI by a preloaded library at its first formatted print, and
# the check that runs the CGI with it and makes each call beside it too.
add_library(confinement_attacks OBJECT ${BREVIX_TESTS_DIR}/fixtures/confinement_attacks.cpp)
target_link_libraries(confinement_attacks PUBLIC Threads::Threads)
add_library(confinement_preload SHARED ${BREVIX_TESTS_DIR}/fixtures/confinement_preload.cpp)
target_link_libraries(confinement_preload PRIVATE confinement_attacks PkgConfig::GLIB)
add_executable(confinement_check ${BREVIX_TESTS_DIR}/confinement_check.cpp)
target_include_directories(confinement_check PRIVATE ${BREVIX_TESTS_DIR})
target_link_libraries(confinement_check PRIVATE confinement_attacks)
