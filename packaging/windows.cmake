# The Windows package, `cpack -G ZIP`: one folder holding the three
# programs, the README with the docs it links to, the licence and
# an example logoff batch file (with the CR LF line ends a batch file wants).

install(TARGETS ${programs} RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# The docs the README links to (dram's in full, the report's, ...), and its
# screenshot: on Windows there are no man pages to fall back on.
file(GLOB docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${docs} DESTINATION docs)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS logoff.bat)
file(READ logoff.bat batch)
string(REPLACE "\n" "\r\n" batch "${batch}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/LOGOFF.BAT "${batch}")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LOGOFF.BAT DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME voran)
set(CPACK_PACKAGE_VENDOR "The VORAN developers")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_STRIP_FILES ON)
include(CPack)
