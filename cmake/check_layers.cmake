cmake_minimum_required(VERSION 3.25)
# The layers and the edges between them, checked over every source file's #include lines.
#   cmake -DROOT=<checkout> -P cmake/check_layers.cmake
# Fails, naming the file and the include, when a file uses a folder its layer may not use,
# includes a sibling header by a bare name that is not in its own folder, or sits in a folder
# under src/ that is no layer. Qt headers are allowed in the window's folders only.
#
# A layer may use the layers listed for it (and itself), nothing else:
set(DEZE_LAYERS
  "src/wire:"
  "src/link:wire"
  "src/session:link wire"
  "src/ops:session link wire"
  "src/client:ops session link wire"
  "src/settings:"
  "src/res:"
  "src/window_logic:res ops session link wire settings"
  "src/ui:window_logic client res ops session link wire settings"
  "src/app:ui window_logic client res ops session link wire settings"
  "cli:client ops session link wire"
  "python:client ops session link wire"
  "scpi:client ops session link wire"
  "tango:client ops session link wire"
  "sim:link wire")
# Folders whose files use Qt.
set(DEZE_QT_LAYERS src/app src/ui)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<checkout> -P check_layers.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(layer_names "")
foreach(entry ${DEZE_LAYERS})
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 folder)
  list(LENGTH parts n)
  set(allowed "")
  if(n GREATER 1)
    list(GET parts 1 allowed)
    string(REPLACE " " ";" allowed "${allowed}")
  endif()
  get_filename_component(short "${folder}" NAME)
  list(APPEND allowed ${short})
  set(allowed_${short} ${allowed})
  set(folder_${short} ${folder})
  list(APPEND layer_names ${short})
endforeach()

set(problems "")
set(checked 0)
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/src/*" "${ROOT}/cli/*" "${ROOT}/python/*"
     "${ROOT}/scpi/*" "${ROOT}/tango/*" "${ROOT}/sim/*")
foreach(rel ${files})
  if(NOT rel MATCHES "\\.(h|hpp|cpp|cc)$")
    continue()
  endif()
  # The file's layer: the folder of the table that holds it.
  set(layer "")
  foreach(name ${layer_names})
    if(rel MATCHES "^${folder_${name}}/")
      set(layer ${name})
    endif()
  endforeach()
  if(layer STREQUAL "")
    if(rel MATCHES "^src/")
      string(REGEX REPLACE "^(src/[^/]+)/.*" "\\1" folder "${rel}")
      list(APPEND problems "${rel}: ${folder} is not a layer")
    endif()
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  get_filename_component(dir "${ROOT}/${rel}" DIRECTORY)
  file(STRINGS "${ROOT}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line ${lines})
    if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(inc "${CMAKE_MATCH_1}")
      if(inc MATCHES "^\\.\\.?/")
        list(APPEND problems "${rel}: includes \"${inc}\" by a relative path")
      elseif(inc MATCHES "^([^/]+)/")
        set(first "${CMAKE_MATCH_1}")
        if(IS_DIRECTORY "${ROOT}/src/${first}" OR first MATCHES "^(cli|sim|python|scpi|tango)$")
          list(FIND allowed_${layer} "${first}" ok)
          if(ok LESS 0)
            string(REPLACE ";" " " may "${allowed_${layer}}")
            list(APPEND problems "${rel}: includes \"${inc}\" (${layer} may use: ${may})")
          endif()
        endif()
        # Anything else is a library's header by its folder (nlohmann/json.hpp, CLI/CLI.hpp).
      elseif(NOT EXISTS "${dir}/${inc}")
        list(APPEND problems "${rel}: includes \"${inc}\", which is not in its own folder")
      endif()
    elseif(line MATCHES "#[ \t]*include[ \t]*<(Q[A-Za-z]*)[/>]")
      list(FIND DEZE_QT_LAYERS "${folder_${layer}}" qt)
      if(qt LESS 0)
        list(APPEND problems "${rel}: includes Qt (<${CMAKE_MATCH_1}>) outside the window")
      endif()
    endif()
  endforeach()
endforeach()

if(problems)
  list(LENGTH problems count)
  string(REPLACE ";" "\n  " text "${problems}")
  message(FATAL_ERROR "${count} include(s) outside the allowed edges:\n  ${text}")
endif()
message(STATUS "layers: ${checked} files, every include on an allowed edge")
