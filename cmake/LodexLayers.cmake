# The layers of the program are static libraries linked one way:
#
#   platform <- log <- link <- engine <- fileservices <- server <- app, daemon, node, tools
#
# lodex_layer(NAME SOURCES ... DEPENDS ...) adds the library lodex_<NAME>
# and, beside it, lodex_<NAME>_alone: a program that links every object of
# the library (whole archive) against the layers it names and nothing else.
# A call into a layer above, or into one it does not name, leaves a symbol
# undefined there, and the build fails.
function(lodex_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "SOURCES;DEPENDS")
  set(target lodex_${name})
  add_library(${target} STATIC ${LAYER_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${LAYER_DEPENDS})
  add_executable(${target}_alone ${PROJECT_SOURCE_DIR}/cmake/layer_alone.cc)
  target_link_libraries(${target}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
  set_target_properties(${target}_alone PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
endfunction()
