# Debian's packages for a cross build. nlohmann-json is headers only, but its
# CMake config names /usr/include, which a cross build must not search (the
# Linux C library's headers are there): a copy of the config in the build tree
# names a directory that holds the JSON headers alone. GoogleTest is built
# from the sources Debian ships (tests/CMakeLists.txt).
set(cross_stage ${CMAKE_BINARY_DIR}/cross-packages)
file(MAKE_DIRECTORY ${cross_stage}/include ${cross_stage}/share/cmake)
file(COPY /usr/share/cmake/nlohmann_json DESTINATION ${cross_stage}/share/cmake)
file(CREATE_LINK /usr/include/nlohmann ${cross_stage}/include/nlohmann SYMBOLIC)
set(nlohmann_json_DIR ${cross_stage}/share/cmake/nlohmann_json CACHE PATH "nlohmann-json's config, for the cross build")
