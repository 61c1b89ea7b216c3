# Runs HOST with ARGS (a ;-list) RUNS times, each a process of its own, and fails unless
# every run prints the same: one input must give the same events and audio every time,
# whatever the process's address layout and the script state's hash seed.
separate_arguments(_args NATIVE_COMMAND "${ARGS}")
set(_first "")
foreach(_run RANGE 1 ${RUNS})
  execute_process(COMMAND ${HOST} ${_args} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "run ${_run} failed (${_rc}):\n${_err}")
  endif()
  if(_run EQUAL 1)
    set(_first "${_out}")
    message(STATUS "run 1:\n${_out}")
  elseif(NOT _out STREQUAL _first)
    message(FATAL_ERROR "run ${_run} differs from run 1:\n${_out}\nrun 1:\n${_first}")
  endif()
endforeach()
