# The layer check as tests, in every build (native and Windows): the source tree itself,
# and the check against small trees that break one edge each.
add_test(NAME layers
         COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
add_test(NAME layers_check_refuses_wrong_edges
         COMMAND ${CMAKE_COMMAND} -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR} -P ${PROJECT_SOURCE_DIR}/tests/layers/check_layers_test.cmake)
set_tests_properties(layers layers_check_refuses_wrong_edges PROPERTIES LABELS layers TIMEOUT 60)
