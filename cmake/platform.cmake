# The platform layer as three libraries, named for what their files need:
#   orva_platform_portable  src/platform/*.cpp        the C++ standard library alone
#   orva_platform_linux     src/platform/linux/*.cpp  Linux's own calls (termios, epoll, eventfd...)
#   orva_platform_win32     src/platform/win32/*.cpp  the Win32 calls and the logic over their seams
# The folder is the split: a file's place says what it needs. The portable files reach the
# system's half through headers they share with it (the native device, the socket watch,
# DosFiles), and the system's half uses portable pieces (the wildcard, the key parser), so the
# two link as one cycle of static libraries. orva_platform, which the layers above link, is
# that pair for the system being built.
file(GLOB PORTABLE_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
orva_layer(orva_platform_portable platform SOURCES ${PORTABLE_PLATFORM_SOURCES}
    DEPS Threads::Threads)
add_subdirectory(${CMAKE_SOURCE_DIR}/src/platform/win32 ${CMAKE_BINARY_DIR}/src/platform/win32)
if(WIN32)
    set(ORVA_SYSTEM_PLATFORM orva_platform_win32)
else()
    file(GLOB LINUX_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/linux/*.cpp)
    orva_layer(orva_platform_linux platform SOURCES ${LINUX_PLATFORM_SOURCES}
        DEPS orva_platform_portable)
    set(ORVA_SYSTEM_PLATFORM orva_platform_linux)
endif()
target_link_libraries(orva_platform_portable PUBLIC ${ORVA_SYSTEM_PLATFORM})
add_library(orva_platform INTERFACE)
target_link_libraries(orva_platform INTERFACE orva_platform_portable ${ORVA_SYSTEM_PLATFORM})
