# The layer check against small trees made here: a clean one passes; each case adds one
# include that breaks an edge, and the check must fail naming that file and include.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch dir> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

function(make_clean_tree root)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/src/wire/frame.h "#pragma once\n#include <vector>\n")
  file(WRITE ${root}/src/link/serial_port.h "#pragma once\n#include \"wire/frame.h\"\n")
  file(WRITE ${root}/src/link/net/socket.cpp "#include \"link/serial_port.h\"\n")
  file(WRITE ${root}/src/session/device_session.h "#include \"link/serial_port.h\"\n")
  file(WRITE ${root}/src/ops/sweep.h "#include \"session/device_session.h\"\n#include \"wire/frame.h\"\n")
  file(WRITE ${root}/src/client/unit_link.h "#include \"ops/sweep.h\"\n")
  file(WRITE ${root}/src/settings/settings_file.h "#include <string>\n")
  file(WRITE ${root}/src/res/resource.h "#pragma once\n")
  file(WRITE ${root}/src/window_logic/window_logic.h "#include \"ops/sweep.h\"\n#include \"res/resource.h\"\n#include \"settings/settings_file.h\"\n")
  file(WRITE ${root}/src/ui/main_window.h "#include <QDialog>\n#include \"ops/sweep.h\"\n#include \"settings/settings_file.h\"\n#include \"window_logic/window_logic.h\"\n")
  file(WRITE ${root}/src/ui/scan_window.cpp "#include \"client/unit_link.h\"\n#include <QThread>\n")
  file(WRITE ${root}/src/app/app.cpp "#include \"ui/main_window.h\"\n#include \"window_logic/window_logic.h\"\n#include <QObject>\n")
  file(WRITE ${root}/cli/commands.cpp "#include \"commands.h\"\n#include \"client/unit_link.h\"\n#include <nlohmann/json.hpp>\n")
  file(WRITE ${root}/cli/commands.h "#pragma once\n")
  file(WRITE ${root}/python/module.cpp "#include <pybind11/pybind11.h>\n#include \"client/unit_link.h\"\n")
  file(WRITE ${root}/tango/deze77.cpp "#include \"client/unit_link.h\"\n#include \"ops/sweep.h\"\n#include <tango.h>\n")
  file(WRITE ${root}/sim/simulator.cpp "#include \"link/serial_port.h\"\n#include \"wire/frame.h\"\n")
endfunction()

function(run_check root out_result out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

set(root ${WORK}/layers-fixture)
make_clean_tree(${root})
run_check(${root} result text)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the clean tree was refused:\n${text}")
endif()

# file | what it gets | what the check must say
set(cases
  "src/wire/frame.cpp|#include \"link/serial_port.h\"|src/wire/frame.cpp: includes \"link/serial_port.h\""
  "src/link/serial_port.cpp|#include \"session/device_session.h\"|src/link/serial_port.cpp: includes \"session/device_session.h\""
  "src/ops/sweep.cpp|#include \"client/unit_link.h\"|src/ops/sweep.cpp: includes \"client/unit_link.h\""
  "src/client/trace.cpp|#include \"cli/commands.h\"|src/client/trace.cpp: includes \"cli/commands.h\""
  "python/module2.cpp|#include \"cli/commands.h\"|python/module2.cpp: includes \"cli/commands.h\""
  "cli/other.cpp|#include \"ui/main_window.h\"|cli/other.cpp: includes \"ui/main_window.h\""
  "src/ui/dlg.cpp|#include \"app/app.h\"|src/ui/dlg.cpp: includes \"app/app.h\""
  "src/window_logic/up.cpp|#include \"ui/main_window.h\"|src/window_logic/up.cpp: includes \"ui/main_window.h\""
  "src/window_logic/port.cpp|#include \"client/unit_link.h\"|src/window_logic/port.cpp: includes \"client/unit_link.h\""
  "src/res/logic.cpp|#include \"window_logic/window_logic.h\"|src/res/logic.cpp: includes \"window_logic/window_logic.h\""
  "src/settings/x.cpp|#include \"ops/sweep.h\"|src/settings/x.cpp: includes \"ops/sweep.h\""
  "tango/x.cpp|#include \"scpi/instrument.h\"|tango/x.cpp: includes \"scpi/instrument.h\""
  "scpi/y.cpp|#include \"tango/device_rules.h\"|scpi/y.cpp: includes \"tango/device_rules.h\""
  "src/client/z.cpp|#include \"tango/device_rules.h\"|src/client/z.cpp: includes \"tango/device_rules.h\""
  "sim/model.cpp|#include \"session/device_session.h\"|sim/model.cpp: includes \"session/device_session.h\""
  "sim/ops_use.cpp|#include \"ops/sweep.h\"|sim/ops_use.cpp: includes \"ops/sweep.h\""
  "src/ops/qt.cpp|#include <QObject>|src/ops/qt.cpp: includes Qt"
  "src/window_logic/qt.cpp|#include <QString>|src/window_logic/qt.cpp: includes Qt"
  "src/res/qt.cpp|#include <QIcon>|src/res/qt.cpp: includes Qt"
  "python/bare.cpp|#include \"commands.h\"|python/bare.cpp: includes \"commands.h\", which is not in its own folder"
  "src/link/up.cpp|#include \"../session/device_session.h\"|src/link/up.cpp: includes \"../session/device_session.h\" by a relative path"
  "src/protocol/frame.h|#pragma once|src/protocol is not a layer")
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(GET parts 2 expected)
  make_clean_tree(${root})
  file(WRITE ${root}/${file} "${line}\n")
  run_check(${root} result text)
  string(FIND "${text}" "${expected}" at)
  if(result EQUAL 0)
    list(APPEND failures "${file} with '${line}': passed")
  elseif(at LESS 0)
    list(APPEND failures "${file} with '${line}': failed without saying '${expected}':\n${text}")
  endif()
endforeach()
file(REMOVE_RECURSE ${root})
if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH cases n)
message(STATUS "layer check: the clean tree passes, ${n} wrong edges refused")
