# orva.exe's version resource, from the project's version (windres, Windows builds only).
enable_language(RC)
configure_file(${CMAKE_SOURCE_DIR}/src/orva.rc.in ${CMAKE_BINARY_DIR}/orva.rc @ONLY)
target_sources(orva PRIVATE ${CMAKE_BINARY_DIR}/orva.rc)
