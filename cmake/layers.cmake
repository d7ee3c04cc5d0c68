# Each folder under src/ is one layer and one static library. A layer sees only its own folder
# and the folders of the layers it names, because its include path holds links to those folders
# and nothing else: an include that climbs to a higher layer does not compile.
#
#   orva_layer(NAME FOLDER [SOURCES file...] [DEPS layer...])
#
# SOURCES defaults to every .cpp in the folder.
function(orva_layer name folder)
    cmake_parse_arguments(LAYER "" "" "SOURCES;DEPS" ${ARGN})
    if(NOT LAYER_SOURCES)
        file(GLOB LAYER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
    endif()
    set(view ${CMAKE_BINARY_DIR}/layer-view/${name})
    file(MAKE_DIRECTORY ${view})
    if(NOT EXISTS ${view}/${folder})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${view}/${folder} SYMBOLIC)
    endif()
    add_library(${name} STATIC ${LAYER_SOURCES})
    target_include_directories(${name} PUBLIC ${view})
    target_link_libraries(${name} PUBLIC ${LAYER_DEPS})
endfunction()
